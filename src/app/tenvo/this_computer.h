#pragma once

// The commands about this computer: they read the agent's local files and the state of its
// service, and never use the personal token.

#include <functional>
#include <iosfwd>
#include <map>
#include <string>

#include "app/account_api/api_error.h"
#include "base/json.h"

namespace dorv::app {

struct StatusInfo {
  std::string Version, Server, Service, Computer, Account, Error;
  bool Paired = false, Online = false;
  std::map<std::string, std::string> Components;
  template <class V>
  void fields(V& v) {
    v("version", Version);
    v("server", Server);
    v("service", Service);
    v("paired", Paired);
    v("online", Online);
    v("computer", Computer, json::omit);
    v("account", Account, json::omit);
    v("error", Error, json::omit);
    v("components", Components, json::omit);
  }
};

// From agent.json, machine.json, components.json and the service state; what cannot be read
// stays empty.
StatusInfo localStatus();
void printStatusText(std::ostream& out, const StatusInfo& status);

// "login" without a token: explains an existing connection, or watches the machine file the
// service keeps and shows each new pair code until the computer has an id. `waitSecond` paces
// the watch.
ExitError loginThisComputer(std::ostream& out, const std::function<void()>& waitSecond);

// "logout": asks the server to remove this computer when the agent has a machine token.
ExitError logoutThisComputer(std::ostream& out);

ExitError uninstallThisComputer();

}  // namespace dorv::app
