/*
 * Turns a failed call into what the user sees and what the process returns. A status of 0 marks a
 * transport failure and selects the branch that reads `err`; other statuses are described by
 * number and code. notSent and netReason both work on the error's chain of causes.
 */
#include "app/account_api/api_error.h"

#include <fmt/core.h>

#include "app/account_api/say.h"
#include "base/context.h"
#include "base/strings.h"
#include "net/stream.h"

namespace dorv::app {

namespace {

// Goes from the outermost error to the root cause, so a wrapper in front does not hide the message
// looked for.
bool anyInChain(const Error& err, bool (*test)(const std::string&)) {
  for (Error e = err; e; e = e.cause()) {
    if (test(e.message())) return true;
  }
  return false;
}

}  // namespace

std::string ApiError::text() const {
  if (status >= 300 && status < 400) {
    return fmt::format(fmt::runtime(say(
                           "HTTP {}: the server redirects the request (not followed: the token is not sent elsewhere)",
                           "HTTP {}: сервер перенаправляет запрос (не выполняется: токен не уходит на другой адрес)")),
                       status);
  }
  // Trimming drops the space left by an empty code: 404 without a code gives "HTTP 404".
  if (status != 0) return std::string(trimSpace(fmt::format("HTTP {} {}", status, code)));
  return say("server unreachable: ", "сервер недоступен: ") + netReason(err);
}

bool notSent(const Error& err) {
  return anyInChain(err, [](const std::string& text) {
    return startsWith(text, "dial tcp") || startsWith(text, "tls handshake") ||
           text.find("TLS handshake timeout") != std::string::npos;
  });
}

std::string netReason(const Error& err) {
  // Tested before unwrapping, so a time-out reads the same whatever message it carries.
  if (err.is(kDeadlineExceeded) || err.is(net::kTimeout)) return say("timed out", "превышено время ожидания");
  // The request wrapper ("GET https://…: cause") names the URL; the cause is what went wrong.
  Error cause = err.cause();
  // Removes one layer only; an error without a cause is shown whole.
  return cause ? cause.message() : err.message();
}

int exitCodeOfStatus(int status) {
  if (status == 401 || status == 403) return 3;
  if (status == 404) return 4;
  // Status 0 is grouped with redirects and server errors; a 400, for example, matches no group and
  // ends as 1.
  if (status == 0 || (status >= 300 && status < 400) || status >= 500) return 5;
  if (status == 402 || status == 409 || status == 429) return 6;
  return 1;
}

ExitError toExitError(const ApiError& e) { return {exitCodeOfStatus(e.status), e.text()}; }

}  // namespace dorv::app
