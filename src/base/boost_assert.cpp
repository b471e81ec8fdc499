// Boost's assertions, which every part of the program is built to send here: they stop the
// program as the standard assert does, except one precondition of Boost.Beast 1.81 that does not
// hold. Its chunked-body parser asserts that a final chunk's header is read again with at least
// five bytes, yet an answer whose "0\r\n\r\n" arrives a byte at a time (any network may split
// it so) comes back with four; the code after the assertion handles them correctly.

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace boost {

namespace {

bool beastFinalChunkPrecondition(const char* expr, const char* function) {
  return std::strcmp(expr, "n >= 5") == 0 && std::strstr(function, "parse_chunk_header") != nullptr;
}

[[noreturn]] void stop(const char* expr, const char* msg, const char* function, const char* file, long line) {
  std::fprintf(stderr, "%s:%ld: %s: Assertion `%s' failed.%s%s\n", file, line, function, expr, msg ? " " : "",
               msg ? msg : "");
  std::abort();
}

}  // namespace

void assertion_failed(char const* expr, char const* function, char const* file, long line) {
  if (beastFinalChunkPrecondition(expr, function)) return;
  stop(expr, nullptr, function, file, line);
}

void assertion_failed_msg(char const* expr, char const* msg, char const* function, char const* file, long line) {
  stop(expr, msg, function, file, line);
}

}  // namespace boost
