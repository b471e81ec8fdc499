/*
 * Keeps the log's path in one mutex-guarded string for the whole process, and reads the end of
 * whichever file `logTail` is given.
 */
#include "agent/diag/log_tail.h"

#include <fstream>
#include <mutex>

namespace dorv::agent {

namespace {
std::mutex mu;
std::string path_;  // (mu)
}  // namespace

void setLogFilePath(std::string path) {
  std::lock_guard lock(mu);
  path_ = std::move(path);
}

std::string logFilePath() {
  std::lock_guard lock(mu);
  return path_;
}

Result<std::string> logTail(const std::string& path, size_t limit) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return Error::make("open " + path);
  const auto size = static_cast<size_t>(in.tellg());
  // A file of 300000 bytes with the default limit is read from offset 37856.
  const size_t start = size > limit ? size - limit : 0;
  in.seekg(static_cast<std::streamoff>(start));
  std::string out(size - start, '\0');
  in.read(out.data(), static_cast<std::streamsize>(out.size()));
  // Drops the zero filling if fewer bytes were read than asked for.
  out.resize(static_cast<size_t>(in.gcount()));
  return out;
}

}  // namespace dorv::agent
