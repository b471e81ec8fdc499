#include "agent/state/public_files.h"

#include "agent/state/data_files.h"
#include "agent/state/e2e_key.h"
#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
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

}  // namespace

void writePublic(const std::map<std::string, std::string>& values) {
  std::string path = machineFilePath();
  if (path.empty()) return;
  std::string text = json::encode(TextMap{values}, {.sortedKeys = true});
  if (auto old = readFile(path); old.ok() && *old == text) return;
  if (Error err = writeReadable(path, text)) log::warn("machine file", {{"err", err}});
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
  if (Error err = writeReadable(path, body)) log::warn("request file", {{"err", err}});
}

}  // namespace dorv::agent
