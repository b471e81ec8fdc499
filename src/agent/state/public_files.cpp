#include "agent/state/public_files.h"

#include <filesystem>
#include <fstream>

#include "agent/state/data_files.h"
#include "agent/state/e2e_key.h"
#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "base/paths.h"
#include "e2e/keys.h"

namespace dorv::agent {
namespace {

// The keys of a text map as JSON fields; json's omit rule drops the empty values.
struct TextMap {
  std::map<std::string, std::string> values;
  template <class V>
  void fields(V& v) {
    for (auto& [key, value] : values) v(key, value, json::omit);
  }
};

// Written in place rather than through a rename so the file keeps the access list it inherits
// from the data folder, which lets signed-in users read it.
Error writeShared(const std::string& path, std::string_view bytes) {
  namespace fs = std::filesystem;
  std::ofstream out(toPath(path), std::ios::binary | std::ios::trunc);
  if (!out) return errorf("open {}: cannot create the file", path);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) return errorf("write {}: failed", path);
  std::error_code ec;
  fs::permissions(toPath(path),
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                      fs::perms::others_read,
                  ec);
  if (ec) return errorf("chmod {}: {}", path, ec.message());
  return {};
}

}  // namespace

void writePublic(const std::map<std::string, std::string>& values) {
  std::string path = machineFilePath();
  if (path.empty()) return;
  std::string text = json::encode(TextMap{values}, {.sortedKeys = true});
  if (auto old = readFile(path); old.ok() && *old == text) return;
  if (Error err = writeShared(path, text)) log::warn("machine file", {{"err", err}});
}

void writeMachineFile(std::string_view server, std::string_view machine, std::string_view name,
                      std::string_view account) {
  (void)account;  // readable by every user of the computer, so the account stays out
  if (machine.empty()) return;
  writePublic({{"machine", std::string(machine)},
               {"server", std::string(server)},
               {"name", std::string(name)},
               {"e2e", e2e::Fingerprint(e2ePub())}});
}

void writeRequestFile(std::string_view body) {
  std::string path = dataFile("request.json");
  if (path.empty() || body.size() > kMaxRequestBytes || !json::valid(body)) return;
  if (Error err = writeShared(path, body)) log::warn("request file", {{"err", err}});
}

}  // namespace dorv::agent
