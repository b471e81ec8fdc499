#pragma once

// Agent releases offered from a folder. A release is a file named
// "dorv-agent_<version>_<os>_<arch>" with any extension ("dorv-agent_0.7.0_windows_amd64.exe");
// its manifest is made on request and signed with the server's release key.

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "base/async.h"
#include "base/result.h"
#include "proto/records.h"
#include "server/core/release_key.h"

namespace dorv::server {

class Releases {
 public:
  Releases(std::string folder, std::unique_ptr<ReleaseKey> key);

  // The newest release for the platform, its `url` under `publicUrl` + "/dl/"; kNotFound
  // when the folder has none.
  Task<Result<proto::Manifest>> latest(std::string os, std::string arch, std::string publicUrl);
  // The path of the file `name` in the folder; kNotFound for anything else, names that would
  // leave the folder included.
  Result<std::string> file(const std::string& name) const;

 private:
  struct Digest {
    uintmax_t size = 0;
    int64_t modified = 0;
    std::string sha256;
  };
  Task<Result<std::string>> digestOf(std::string name);

  std::string folder_;
  std::unique_ptr<ReleaseKey> key_;
  std::map<std::string, Digest> digests_;  // releases are large: hash each version once
  // Hashing a release of many megabytes would stall every connection of the server: it runs
  // on a thread of its own, and requests that ask meanwhile wait for that one result.
  asio::thread_pool hasher_{1};
  std::map<std::string, std::shared_ptr<asio::steady_timer>> hashing_;  // woken when done
};

}  // namespace dorv::server
