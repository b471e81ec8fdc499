// The files on disk that the agent, the tray program and the command line read back, torn or
// written by someone else: components.json, shares.json and machine.json. A file either reads
// as records whose text reads back as the same records, or is refused. And components.json is
// written whatever bytes its texts carry (an error message holds what a tool printed), in a
// form that reads back.
//
// Input: one byte choosing the file, then its bytes; for the written components.json, its
// texts separated by RS (fuzz_input.h).

#include "agent/sharing/shares_file.h"
#include "app/console/machine_info.h"
#include "compstate/components_file.h"
#include "base/strings.h"
#include "fuzz_input.h"

using namespace dorv;
using dorv::fuzz::require;

namespace {

void checkComponents(std::string_view bytes) {
  auto file = compstate::decode(bytes);
  compstate::Parsed picture = compstate::Parse(bytes);
  if (!file) return;
  require(picture.components == file->components && picture.stamp == file->stamp);
  auto again = compstate::decode(compstate::encode(*file));
  require(again.ok() && *again == *file);
}

void checkComponentsWritten(const uint8_t* data, size_t size) {
  auto part = fuzz::parts(data, size, 4);
  compstate::File file;
  file.stamp = part[0];
  compstate::CompState& c = file.components[std::string(part[1])];
  c.state = "broken";
  c.error = part[2];
  c.prev = part[3];
  auto back = compstate::decode(compstate::encode(file));
  require(back.ok() && back->components.size() == 1);
  if (isValidUtf8(part[0]) && isValidUtf8(part[1]) && isValidUtf8(part[2]) && isValidUtf8(part[3])) {
    require(*back == file);
  }
}

template <class R>
void checkRecord(std::string_view bytes, R& first) {
  if (json::decode(bytes, first)) return;
  const std::string encoded = json::encode(first);
  R second;
  require(!json::decode(encoded, second) && json::encode(second) == encoded);
}

void checkShares(std::string_view bytes) {
  agent::SharesFile file;
  checkRecord(bytes, file);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0: checkComponents(bytes); break;
    case 1: checkShares(bytes); break;
    case 2: {
      app::MachineInfo machine;
      checkRecord(bytes, machine);
      break;
    }
    case 3: checkComponentsWritten(data + 1, size - 1); break;
  }
  return 0;
}
