#pragma once

#include "base/error.h"

namespace dorv::agent {

// The server refused the machine token (HTTP 401, 403 or 503 on the control channel).
extern const Error kRefused;  // "REFUSED: machine token not accepted"
// The server answered HTTP 410: the computer is no longer in an account.
extern const Error kMachineRevoked;  // "MACHINE_REVOKED: this computer was removed from its account"

}  // namespace dorv::agent
