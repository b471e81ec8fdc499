#pragma once

// Agent updates from the server's side: the newest release of the folder is offered to every
// online computer that runs an older build, when it says hello and when a newer release
// appears; an administrator can force one, and an account can switch automatic updates off
// per computer. The sessions of an agent that restarts into a new build are made again once
// it is back, and a release a computer had to roll back is not offered to it again.

#include <map>
#include <set>
#include <string>
#include <vector>

#include "server/core/hub.h"
#include "server/core/releases.h"

namespace dorv::server {

class Updates {
 public:
  Updates(Hub& hub, Releases& releases);
  Updates(const Updates&) = delete;
  Updates& operator=(const Updates&) = delete;

  // Hears the hub's hellos and hand-overs from now on.
  void attach();
  // Until `ctx` ends: every `every`, offers a release newer than the one last seen, and the
  // updates administrators forced meanwhile.
  Task<void> watch(Context ctx, timing::Duration every);

  // Account actions: "install now" on one computer, and its automatic-update switch.
  Task<Hub::Answer> force(const Account& account, std::string machine);
  Task<Hub::Answer> setAutoUpdate(const Account& account, std::string machine, bool on);

 private:
  struct Running {
    std::string version, os, arch;
  };
  struct HandedSession {
    std::string account, busid, exporter, importer;
  };

  Task<void> onHello(std::string machine, proto::Info info, bool first);
  // Notes the sessions to make again, and has the importers of its devices flush them.
  Task<void> onRestarting(std::string machine);
  // Offers the newest release to the computer when it runs an older one; false when nothing
  // was offered.
  Task<bool> offer(std::string machine, bool force);
  Task<void> offerForced();
  Task<void> restoreSessions(std::string machine);
  std::optional<Hub::Answer> refusal(const Account& account, const std::string& machine);

  Hub& hub_;
  Releases& releases_;
  std::map<std::string, Running> running_;                     // by machine, from its last hello
  std::map<std::string, std::string> installing_;              // machine -> version it restarts into
  std::map<std::string, std::set<std::string>> rolledBack_;    // machine -> versions it rolled back
  std::map<std::string, std::vector<HandedSession>> handed_;   // machine -> sessions to make again
  std::map<std::string, std::string> newestSeen_;              // "os/arch" -> newest release version
};

}  // namespace dorv::server
