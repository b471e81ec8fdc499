// What the USB/IP tools print: the `usbipd state` document, `usbip attach` and `usbip port`
// output and version lines, and the code page decoding of console output that is not UTF-8.
//
// Input: one byte choosing the reader, then the tool's output.

#include <algorithm>

#include "agent/tools/tool_output.h"
#include "agent/tools/usbipd_state.h"
#include "base/strings.h"
#include "fuzz_input.h"
#include "platform/sim/code_page.h"

using namespace dorv;
using namespace dorv::agent::tools;
using dorv::fuzz::require;

namespace {

void checkState(std::string_view document) {
  auto entries = parseState(document);
  if (!entries) return;
  auto devices = devicesOf(*entries);
  auto bound = persistedIdsOf(*entries);
  auto bindings = bindingsOf(*entries);
  size_t plugged = std::count_if(entries->begin(), entries->end(), [](auto& e) { return e.busId.has_value(); });
  size_t persisted = std::count_if(entries->begin(), entries->end(), [](auto& e) { return e.persistedGuid.has_value(); });
  require(devices.size() == plugged && bindings.size() == persisted && bound.size() <= persisted);
}

void checkAttach(std::string_view output) {
  if (auto port = attachedPort(output)) require(*port >= 0);
  (void)portListed(output, 1, 3240, "1-4");
  std::string version = versionText(output, true);
  require(version.find('+') == std::string::npos && trimSpace(version) == version);
  (void)versionText(output, false);
}

// Console output in the agent's order: UTF-8 stays as it is, anything else is decoded from the
// OEM code page, and what comes out is UTF-8 either way.
void checkDecoding(std::string_view bytes) {
  if (isValidUtf8(bytes)) return;
  for (int codePage : {437, 850, 866, 932}) require(isValidUtf8(plat::sim::decodeCodePage(bytes, codePage)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0: checkState(text); break;
    case 1: checkAttach(text); break;
    case 2: checkDecoding(text); break;
  }
  return 0;
}
