/*
 * Picks the newest release in a folder for a platform and answers with a signed manifest. latest
 * chooses by file name alone, then takes the SHA-256 from digestOf, which hashes a file only when
 * its size or modification time differs from the cached ones. The hashing thread gets just a
 * copied path; the maps of digests and running hashes have no lock and are touched only by the
 * coroutines that wait for it.
 */
#include "server/core/releases.h"

#include "proto/version_order.h"
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <filesystem>
#include <fstream>

#include "base/crypto.h"
#include "base/strings.h"
#include "server/core/store.h"

namespace dorv::server {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kReleasePrefix = "dorv-agent";

struct ReleaseName {
  std::string version, os, arch;
};

// "dorv-agent_0.7.0_windows_amd64.exe" → {0.7.0, windows, amd64}.
std::optional<ReleaseName> parseReleaseName(const std::string& name) {
  auto parts = split(name, '_');
  if (parts.size() != 4 || parts[0] != kReleasePrefix) return std::nullopt;
  // Cut at the first dot, so amd64.exe and amd64.tar.gz both give amd64; without a dot the whole
  // part stays.
  std::string arch = parts[3].substr(0, parts[3].find('.'));
  if (parts[1].empty() || parts[2].empty() || arch.empty()) return std::nullopt;
  return ReleaseName{parts[1], parts[2], arch};
}

Result<std::string> hashFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return errorf("releases: opening {}", path);
  Sha256 hash;
  std::vector<char> buf(1 << 20);
  while (in) {
    // The last read usually comes up short and fails the stream, so gcount tells how much to hash:
    // 2.5 MiB goes in as 1, 1 and 0.5 MiB.
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    hash.update(asBytes(std::string_view(buf.data(), static_cast<size_t>(in.gcount()))));
  }
  if (in.bad()) return errorf("releases: reading {}", path);
  return hexEncode(hash.finish());
}

}  // namespace

Releases::Releases(std::string folder, std::unique_ptr<ReleaseKey> key)
    : folder_(std::move(folder)), key_(std::move(key)) {}

Result<std::string> Releases::file(const std::string& name) const {
  // Only a plain name of a regular file directly in the folder: no separators, no dot files
  // ("." and ".." included), no links leading elsewhere.
  if (name.empty() || name[0] == '.' || name.find_first_of("/\\") != std::string::npos ||
      name.find('\0') != std::string::npos) {
    return kNotFound;
  }
  std::error_code ec;
  fs::path path = fs::path(folder_) / name;
  // symlink_status looks at the link itself, so a link is not a regular file here even if it
  // points to one.
  if (!fs::is_regular_file(fs::symlink_status(path, ec))) return kNotFound;
  return path.string();
}

Task<Result<std::string>> Releases::digestOf(std::string name) {
  auto path = file(name);
  if (!path) co_return path.error();
  for (;;) {
    std::error_code ec;
    // Size and time are taken before hashing: a file changed meanwhile no longer matches its
    // cached entry and is hashed again on the next request.
    Digest now{fs::file_size(*path, ec), 0, {}};
    auto modified = fs::last_write_time(*path, ec);
    if (ec) co_return errorf("releases: {}: {}", name, ec.message());
    now.modified = modified.time_since_epoch().count();
    auto known = digests_.find(name);
    if (known != digests_.end() && known->second.size == now.size &&
        known->second.modified == now.modified) {
      co_return known->second.sha256;
    }
    if (auto busy = hashing_.find(name); busy != hashing_.end()) {
      auto done = busy->second;
      // Cancelling the timer is the wake-up; as_tuple returns that as an error code instead of
      // throwing. The loop then checks the file afresh, and if the hash failed, one waiter starts
      // its own.
      co_await done->async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    auto done = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor,
                                                     timing::Clock::time_point::max());
    hashing_[name] = done;
    // A named local, because the coroutine reads target through the lambda object, which must
    // outlive it.
    auto hash = [target = *path]() -> Task<std::optional<Result<std::string>>> {
      co_return hashFile(target);
    };
    auto digest = co_await asio::co_spawn(hasher_, hash(), asio::use_awaitable);
    hashing_.erase(name);
    done->cancel();
    if (!digest->ok()) co_return digest->error();
    now.sha256 = **digest;
    digests_[name] = now;
    co_return now.sha256;
  }
}

Task<Result<proto::Manifest>> Releases::latest(std::string os, std::string arch,
                                               std::string publicUrl) {
  std::string best;
  std::string bestVersion;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder_, ec)) {
    std::string name = entry.path().filename().string();
    auto release = parseReleaseName(name);
    if (!release || release->os != os || release->arch != arch) continue;
    // Of equal numbers the final release wins over a pre-release ("0.7.0" over "0.7.0-rc1").
    bool final = release->version.find('-') == std::string::npos;
    bool bestFinal = bestVersion.find('-') == std::string::npos;
    if (best.empty() || proto::newer(release->version, bestVersion) ||
        (!proto::newer(bestVersion, release->version) && final && !bestFinal)) {
      best = name;
      bestVersion = release->version;
    }
  }
  // A folder that cannot be opened is an error of its own, not kNotFound.
  if (ec) co_return errorf("releases: {}: {}", folder_, ec.message());
  if (best.empty()) co_return kNotFound;
  auto digest = co_await digestOf(best);
  if (!digest) co_return digest.error();
  proto::Manifest m;
  m.Version = bestVersion;
  m.OS = os;
  m.Arch = arch;
  m.URL = publicUrl + "/dl/" + best;
  m.SHA256 = *digest;
  auto sig = key_->sign(m.Signed());
  if (!sig) co_return sig.error();
  m.Sig = *sig;
  co_return m;
}

}  // namespace dorv::server
