#pragma once

// mDNS neighbours as a subsystem: for the life of the agent it announces this run's neighbour
// id and LAN port on every LAN interface, asks once per (re)opened socket who else is there,
// and keeps the neighbour table that puts a peer's mDNS address first in a LAN dial. It says
// goodbye when the agent stops.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent/control/subsystem.h"
#include "agent/mdns/mdns_ifaces.h"
#include "agent/mdns/neighbour_table.h"
#include "platform/net_info.h"

namespace dorv::agent {

struct MdnsOptions {
  std::string id;          // this run's neighbour id
  uint16_t lanPort = 0;    // announced
  // This computer's interfaces (blocking), and the ranges of its LANs.
  std::function<Result<std::vector<plat::NetInterface>>()> interfaces;
  std::vector<plat::IfAddr> ranges;

  // The neighbour id, the platform's interfaces and ranges.
  static MdnsOptions native(uint16_t lanPort);
};

class Neighbours final : public Subsystem {
 public:
  Neighbours(asio::any_io_executor executor, MdnsOptions options);
  ~Neighbours() override;

  Task<void> run(Context ctx) override;

  // The dial list of a LAN offer, the peer's mDNS address first.
  std::vector<std::string> neighborFirst(const proto::Lan& lan) const { return table_.neighborFirst(lan); }
  const mdns::NeighbourTable& table() const { return table_; }

  struct Socket;

 private:
  Task<void> mdnsLoop(Context ctx);
  Task<void> mdnsRead(std::shared_ptr<Socket> socket);
  Task<std::vector<plat::NetInterface>> readInterfaces(bool& failed);
  Task<bool> senderIsLocal(const std::string& ip);

  asio::any_io_executor strand_;  // every socket is used from here alone
  const MdnsOptions options_;
  mdns::NeighbourTable table_;
  std::vector<mdns::Net> nets_;  // (strand) the local networks
  std::optional<timing::TimePoint> netsAt_;  // (strand)
  TaskGroup tasks_;  // on the strand: the loop and the readers
};

}  // namespace dorv::agent
