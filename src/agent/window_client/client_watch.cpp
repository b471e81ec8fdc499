#include "agent/window_client/client_watch.h"

#include <mutex>

#include "base/files.h"
#include "proto/build_settings.h"

namespace dorv::agent {

namespace {

std::mutex watchMu;
std::string watchedPath;        // (watchMu)
std::string_view watchedBytes;  // (watchMu) the program's own embedded copy, which lives as long

}  // namespace

std::string ClientState(const std::string& path, std::string_view embedded) {
  if (path.empty() || embedded.empty()) return {};
  auto installed = readFile(path);
  if (!installed) return {};
  // Equal bytes are equal digests, without hashing megabytes at every hello.
  return *installed == embedded ? std::string(proto::kVersion) : "old";
}

void WatchClient(std::string path, std::string_view embedded) {
  std::lock_guard lock(watchMu);
  watchedPath = std::move(path);
  watchedBytes = embedded;
}

std::string clientState() {
  std::string path;
  std::string_view bytes;
  {
    std::lock_guard lock(watchMu);
    path = watchedPath;
    bytes = watchedBytes;
  }
  return ClientState(path, bytes);
}

}  // namespace dorv::agent
