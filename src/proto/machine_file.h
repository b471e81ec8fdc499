#pragma once

// machine.json as its readers see it: the window program and the console.

#include <string>

namespace dorv::proto {

struct MachineFile {
  std::string machine, server, name, pairCode, e2e;
  template <class V>
  void fields(V& v) {
    v("machine", machine);
    v("server", server);
    v("name", name);
    v("pair_code", pairCode);
    v("e2e", e2e);
  }
};

}  // namespace dorv::proto
