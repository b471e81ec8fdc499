/*
 * Implements the session queries and the launch into a user's session on Win32, without keeping
 * state.
 */
#pragma once

#include "platform/sessions.h"

namespace dorv::plat::win32 {

class WinSessions : public Sessions {
 public:
  // Gives nullopt while no session is attached to the console.
  std::optional<uint32_t> consoleSession() override;
  Result<uint32_t> sessionOfProcess(uint32_t pid) override;
  Result<bool> processInAdmins(uint32_t pid) override;
  Result<std::unique_ptr<ProcessHandle>> launchInSession(uint32_t session, const std::string& path,
                                                         const std::vector<std::string>& args) override;
};

}  // namespace dorv::plat::win32
