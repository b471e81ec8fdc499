#pragma once

// How an account API call failed, and the exit code and text the command line gives it.

#include <string>

#include "base/error.h"

namespace dorv::app {

struct ApiError {
  int status = 0;    // the HTTP status; 0 when no answer came
  std::string code;  // the "error" member of the server's JSON error body
  Error err;         // the transport failure when status is 0

  std::string text() const;
};

// True when the failure proves the request never left this computer (dialing, name resolution,
// the TLS handshake), so it may be sent to another address even when it is not idempotent.
bool notSent(const Error& err);

// The transport failure without its request wrapper (no URL shown); "timed out" for a time-out.
std::string netReason(const Error& err);

// A failure the command line ends with: its exit code and message.
struct ExitError {
  int code = 0;
  std::string message;
  explicit operator bool() const { return code != 0; }
};

// The exit code of an HTTP status: 3 refused token, 4 not found, 5 unreachable or redirected,
// 6 refused right now, 1 anything else.
int exitCodeOfStatus(int status);

ExitError toExitError(const ApiError& e);

}  // namespace dorv::app
