#pragma once

// machine.json as its readers see it: the window program and the console. The agent leaves the
// account out (every user may read the file); a reader still takes it from a file that has it.

#include <string>

namespace dorv::proto {

struct MachineFile {
  std::string machine, server, name, account, pairCode, e2e;
  template <class V>
  void fields(V& v) {
    v("machine", machine);
    v("server", server);
    v("name", name);
    v("account", account);
    v("pair_code", pairCode);
    v("e2e", e2e);
  }
};

}  // namespace dorv::proto
