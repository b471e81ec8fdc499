#pragma once

// A file session's LAN path between two agents, built from the agent's own pieces: on the
// exporter's side the LAN listener (TLS 1.3, session hello) handing each connection to the file
// service of one folder, offered as volume "E"; on the importer's side copy jobs whose
// connections are dialled with the pinned certificate and the session's key and counted as LAN
// bytes, as a file import makes them. Each side runs on an I/O thread of its own, as the two
// agents would.

#include <memory>
#include <string>

#include "base/result.h"

namespace dorv::bench {

class LanFileRig {
 public:
  static Result<std::unique_ptr<LanFileRig>> start(std::string volume);
  ~LanFileRig();

  // Copies remote path `remote` (such as "E/big.bin") into the folder `downloads` with a copy
  // job on the importer's side; the job's error.
  Error copy(const std::string& remote, const std::string& downloads);

  struct Impl;

 private:
  explicit LanFileRig(std::unique_ptr<Impl> impl);

  std::unique_ptr<Impl> impl_;
};

}  // namespace dorv::bench
