#include "platform/sim/sim_net_info.h"

#include "platform/sim/json_util.h"

namespace dorv::plat::sim {

Result<std::vector<NetInterface>> SimNetInfo::interfaces() {
  auto doc = world_.read("netifs.json", json::object());
  if (!doc) return doc.error();
  std::vector<NetInterface> out;
  const json* list = findFold(*doc, "interfaces");
  if (!list || !list->is_array()) return out;
  for (const auto& i : *list) {
    NetInterface n{valueOr(i, "index", 0),
                   valueOr<std::string>(i, "name", ""),
                   valueOr(i, "up", true),
                   valueOr(i, "loopback", false),
                   valueOr(i, "multicast", true),
                   valueOr(i, "p2p", false),
                   {}};
    if (const json* addrs = findFold(i, "addrs"); addrs && addrs->is_array()) {
      for (const auto& a : *addrs) n.addrs.push_back({valueOr<std::string>(a, "ip", ""), valueOr(a, "prefix", 0)});
    }
    out.push_back(std::move(n));
  }
  return out;
}

Result<std::optional<std::vector<Adapter>>> SimNetInfo::adapters() {
  auto doc = world_.read("netifs.json", json::object());
  if (!doc) return doc.error();
  const json* list = findFold(*doc, "adapters");
  if (list && list->is_null()) return std::optional<std::vector<Adapter>>();
  std::vector<Adapter> out;
  if (list && list->is_array()) {
    for (const auto& a : *list) {
      std::string name = valueOr<std::string>(a, "name", "");
      out.push_back({valueOr<uint32_t>(a, "v4Index", 0), valueOr<uint32_t>(a, "v6Index", 0),
                     valueOr<uint32_t>(a, "ifType", 6), name, valueOr<std::string>(a, "friendly", name),
                     valueOr<std::string>(a, "description", "")});
    }
  }
  return std::optional(out);
}

}  // namespace dorv::plat::sim
