#pragma once

// The text of shares.json, apart from the store so that its decoding can be tried on its own.

#include <map>
#include <string>
#include <vector>

#include "base/json.h"

namespace dorv::agent {

// The file, keys in this order; map keys come out sorted.
struct SharesFile {
  std::vector<std::string> Devices;
  std::vector<std::string> Ports;
  std::map<std::string, std::string> Unsharing;
  std::vector<std::string> Special;

  template <class V>
  void fields(V& v) {
    v("devices", Devices);
    v("ports", Ports);
    v("unsharing", Unsharing, json::omit);
    v("special", Special, json::omit);
  }
};

}  // namespace dorv::agent
