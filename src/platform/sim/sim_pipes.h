#pragma once

#include "platform/local_pipe.h"
#include "platform/sim/world.h"

namespace dorv::plat::sim {

// Named pipes as Unix sockets at <world>/pipes/<name>. A client's process id comes from
// SO_PEERCRED. A missing socket file reads as "not found", a refused connection (a socket
// nobody accepts on) as "busy". The access list is recorded in state/acl.json, not enforced.
class SimPipes : public LocalPipes {
 public:
  explicit SimPipes(World world) : world_(std::move(world)) {}

  Result<std::unique_ptr<PipeServer>> listen(std::string_view name, std::string_view sddl) override;
  Result<std::string> readAll(std::string_view name, int tries, std::chrono::milliseconds gap) override;

  // The socket path of a pipe name; "\\.\pipe\" in front of the name is optional.
  std::string socketPath(std::string_view name) const;

 private:
  World world_;
};

}  // namespace dorv::plat::sim
