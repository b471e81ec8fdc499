#pragma once

// Agent releases offered from a folder. A release is a file named
// "dorv-agent_<version>_<os>_<arch>" with any extension ("dorv-agent_0.7.0_windows_amd64.exe");
// its manifest is made on request and signed with the server's release key.

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "base/result.h"
#include "proto/records.h"
#include "server/core/release_key.h"

namespace dorv::server {

class Releases {
 public:
  Releases(std::string folder, std::unique_ptr<ReleaseKey> key);

  // The newest release for the platform, its `url` under `publicUrl` + "/dl/"; kNotFound
  // when the folder has none.
  Result<proto::Manifest> latest(const std::string& os, const std::string& arch,
                                 const std::string& publicUrl);
  // The path of the file `name` in the folder; kNotFound for anything else, names that would
  // leave the folder included.
  Result<std::string> file(const std::string& name) const;

 private:
  struct Digest {
    uintmax_t size = 0;
    int64_t modified = 0;
    std::string sha256;
  };
  Result<std::string> digestOf(const std::string& name);

  std::string folder_;
  std::unique_ptr<ReleaseKey> key_;
  std::map<std::string, Digest> digests_;  // releases are large: hash each version once
};

// Release version order: major.minor.patch, anything after a '-' ignored, a part that is not a
// number counts as 0.
bool versionNewer(const std::string& a, const std::string& b);

}  // namespace dorv::server
