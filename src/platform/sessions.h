#pragma once

// J. User sessions: the console session, who a process belongs to, and starting a program as
// the user signed in to a session.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "platform/processes.h"

namespace dorv::plat {

class Sessions {
 public:
  virtual ~Sessions() = default;

  // Absent when no session is attached to the console.
  virtual std::optional<uint32_t> consoleSession() = 0;
  virtual Result<uint32_t> sessionOfProcess(uint32_t pid) = 0;
  // Whether the process's token is a member of the Administrators group.
  virtual Result<bool> processInAdmins(uint32_t pid) = 0;
  // Starts `path` as the session's user on its interactive desktop. A session without a signed-
  // in user fails with "no user in session %d: <cause>".
  virtual Result<std::unique_ptr<ProcessHandle>> launchInSession(uint32_t session, const std::string& path,
                                                                 const std::vector<std::string>& args) = 0;
};

}  // namespace dorv::plat
