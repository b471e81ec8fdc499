// The files on disk that the agent, the tray program and the command line read back, torn or
// written by someone else: components.json, shares.json and machine.json. A file either reads
// as records whose text reads back as the same records, or is refused.
//
// Input: one byte choosing the file, then its bytes.

#include "agent/sharing/shares_file.h"
#include "app/console/machine_info.h"
#include "compstate/components_file.h"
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
  switch (data[0] % 3) {
    case 0: checkComponents(bytes); break;
    case 1: checkShares(bytes); break;
    case 2: {
      app::MachineInfo machine;
      checkRecord(bytes, machine);
      break;
    }
  }
  return 0;
}
