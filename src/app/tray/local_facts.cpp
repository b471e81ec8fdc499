#include "app/tray/local_facts.h"

#include "base/files.h"
#include "base/json.h"
#include "base/paths.h"
#include "compstate/screen.h"
#include "platform/host.h"

namespace dorv::tray {

namespace {

constexpr const char* kAgentService = "DORVAgent";

std::string envOrEmpty(const char* name) { return plat::host().env->getenv(name).value_or(""); }

std::string readOrEmpty(const std::string& path) { return readFile(path).valueOr(""); }

}  // namespace

std::string dataDir() { return joinPath(envOrEmpty("ProgramData"), "DORV"); }

std::string dataFile(const std::string& name) { return joinPath(dataDir(), name); }

std::string userDir() { return joinPath(envOrEmpty("LOCALAPPDATA"), "DORV"); }

std::string agentState() {
  auto status = plat::host().services->query(kAgentService);
  if (!status) return status.error().is(plat::kScmUnavailable) ? "unknown" : "missing";
  return status->state == plat::ServiceState::Running ? "running" : "stopped";
}

bool uiRussian() {
  const auto languages = plat::host().sysInfo->userPreferredUiLanguages();
  return !languages.empty() && (languages[0].starts_with("ru") || languages[0].starts_with("be"));
}

std::string readComponentsText() { return readOrEmpty(dataFile("components.json")); }

compstate::Components readComponents() { return compstate::readComponents(dataDir()).components; }

proto::MachineFile readMachineFile() {
  proto::MachineFile file;
  if (json::decode(json::skipBOM(readOrEmpty(dataFile("machine.json"))), file)) return {};
  return file;
}

std::string readRequestText() { return readOrEmpty(dataFile("request.json")); }

}  // namespace dorv::tray
