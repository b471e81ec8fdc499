#pragma once

// What the public machine file tells a console user about this computer.

#include <string>

namespace dorv::app {

struct MachineInfo {
  std::string machine, server, name, account, pairCode;
  template <class V>
  void fields(V& v) {
    v("machine", machine);
    v("server", server);
    v("name", name);
    v("account", account);
    v("pair_code", pairCode);
  }
};

// The machine file, or the empty record when it cannot be read.
MachineInfo readMachine();

// "computer “NAME” in the account ACCOUNT", or without the account; the host name when the
// file has no name.
std::string who(const MachineInfo& info, bool russian);

}  // namespace dorv::app
