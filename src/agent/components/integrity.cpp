#include "agent/components/integrity.h"

#include <filesystem>
#include <mutex>
#include <tuple>
#include <vector>

#include "agent/update/download.h"
#include "base/paths.h"

namespace dorv::agent {

namespace {

namespace fs = std::filesystem;

using Key = std::tuple<std::string, uintmax_t, int64_t>;  // full path, size, modified (ns)

std::mutex cacheMu;
std::map<Key, std::string> cache;  // (cacheMu) never pruned: a few files per component

std::string cachedSHA256(const std::string& path, uintmax_t size, int64_t modified) {
  const Key key{path, size, modified};
  {
    std::lock_guard lock(cacheMu);
    if (auto known = cache.find(key); known != cache.end()) return known->second;
  }
  // Hashed without the lock so that a large file does not hold up other callers. Two threads may
  // hash the same file at once; both then store a digest under the same key.
  std::string digest = fileSHA256(path);
  std::lock_guard lock(cacheMu);
  cache[key] = digest;
  return digest;
}

}  // namespace

std::string integrity(const std::string& dir, const std::map<std::string, std::string>& pins) {
  std::vector<std::string> differ;
  for (const auto& [name, pin] : pins) {
    const std::string path = joinPath(dir, name);
    std::error_code ec;
    const auto size = fs::file_size(toPath(path), ec);
    if (ec) continue;
    const auto modified = fs::last_write_time(toPath(path), ec);
    if (ec) continue;
    // Serves only to tell versions of a file apart, so the clock's epoch does not matter.
    const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(modified.time_since_epoch()).count();
    if (cachedSHA256(path, size, ns) != pin) differ.push_back(name);
  }
  std::string out;
  for (const auto& name : differ) out += (out.empty() ? "" : ", ") + name;
  return out;
}

}  // namespace dorv::agent
