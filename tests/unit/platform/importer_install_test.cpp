// The importer's install script as the fake PowerShell runs it: what it leaves on the world.

#include <gtest/gtest.h>

#include <filesystem>

#include "base/files.h"
#include "support/sim_world.h"

namespace dorv::plat {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Paths with forward slashes are relative to the simulated world, and pc.fsPath turns them into
// real ones. Names with backslashes are device or registry names and are passed on unchanged.
const std::string kPs = "Windows/System32/WindowsPowerShell/v1.0/powershell.exe";
const std::string kHub = "USB\\ROOT_HUB30\\5&aa&0&0";
// Built from kHub, so it must stay below it: globals in one file are initialised in the order of
// their definitions.
const std::string kHubKey = "SYSTEM\\CurrentControlSet\\Enum\\" + kHub;
const std::string kStore = "Windows/System32/DriverStore/FileRepository";

void put(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  // A failed ASSERT leaves put alone; the calling helper or test carries on.
  ASSERT_FALSE(writeAtomic(file.string(), text));
}

// The unpacked importer package with its install script, as the agent leaves it.
std::string makePackage(const testing::SimWorld& pc, const std::string& filterSys = "driver image") {
  fs::path pkg = pc.fsPath("ProgramData/DORV/usbip-1809");
  // Just the parameter line is written, because the fake PowerShell supplies the effects of the
  // script.
  put(pkg / "install.ps1", "param($pkg, $prog, $log, $mode)\n");
  for (const char* f : {"usbip.exe", "libusbip.dll", "devnode.exe", "resources.dll"}) put(pkg / "bin" / f, f);
  // The content matters. Plain text passes as a driver image, while "signature: HashMismatch"
  // makes the simulated signature check fail.
  put(pkg / "drv" / "usbip2_filter.sys", filterSys);
  put(pkg / "drv" / "usbip2_ude.inf", "[Version]\nDriverVer = 05/01/2024,0.9.8.2\n");
  put(pkg / "drv" / "usbip2_filter.inf", "[Version]\nDriverVer = 05/01/2024,0.9.8.2\n");
  return pkg.string();
}

RunOutcome runInstall(testing::SimWorld& pc, const std::string& pkg, const std::string& mode,
                      const std::string& script = "install.ps1") {
  RunRequest request;
  request.program = pc.fsPath(kPs);
  // The four values after the script path are positional and must keep the order of its param
  // line: package, program folder, log, mode.
  request.args = {"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-File", pkg + "/" + script,
                  pkg, pc.fsPath("Program Files/USBip"), pc.fsPath("ProgramData/DORV/usbip-install.log"), mode};
  request.timeout = std::chrono::seconds(10);
  return pc.host().runner->run(request, Context::background());
}

std::vector<std::string> hubFilters(testing::SimWorld& pc) {
  auto v = pc.host().registry->get(Hive::LocalMachine, kHubKey, "UpperFilters");
  // A failed read and an absent value both become an empty list, so an empty result does not tell
  // them apart.
  return v && *v ? (*v)->multi : std::vector<std::string>();
}

TEST(ImporterInstall, ScopedBindsTheFilterToTheEmulatedHubOnly) {
  testing::SimWorld pc;
  std::string pkg = makePackage(pc);
  // Left behind by an uninstalled stock product: the service exists, disabled; the hub's list
  // has an empty entry and the filter in other letters.
  pc.editState("services.json", [](json& s) {
    s["usbip2_filter"] = {{"type", "kernel"}, {"start", 4}, {"state", 1}, {"binary", "\\old\\usbip2_filter.sys"}};
  });
  ASSERT_FALSE(pc.host().registry->set(Hive::LocalMachine, kHubKey, "UpperFilters", RegValue::ofMulti({"", "other", "USBIP2_FILTER"})));

  auto r = runInstall(pc, pkg, "scoped");
  ASSERT_EQ(r.exitCode, 0) << r.out;
  // The output lists the filter first, ahead of the hub driver and the emulated controller's
  // driver.
  EXPECT_NE(r.out.find("stack: \\Driver\\usbip2_filter | \\Driver\\USBHUB3 | \\Driver\\usbip2_ude"), std::string::npos) << r.out;

  // The list was "", "other", "USBIP2_FILTER". The empty entry is gone, "other" is kept, and the
  // filter appears once in its normal spelling, so the match ignores case.
  EXPECT_EQ(hubFilters(pc), (std::vector<std::string>{"other", "usbip2_filter"}));
  auto cfg = pc.host().services->config("usbip2_filter");
  ASSERT_TRUE(cfg);
  // The leftover service was disabled and pointed at \old. The install must repair both settings
  // of the existing service, not merely find it present.
  EXPECT_EQ(cfg->start, StartType::Demand);
  EXPECT_EQ(cfg->binaryPath, "\\SystemRoot\\System32\\drivers\\usbip2_filter.sys");
  EXPECT_EQ(pc.host().services->query("usbip2_filter")->state, ServiceState::Running);
  auto verbose = pc.host().registry->get(Hive::LocalMachine, "SYSTEM\\CurrentControlSet\\Services\\usbip2_filter\\Parameters", "VerboseOn");
  ASSERT_TRUE(verbose && *verbose);
  EXPECT_EQ((*verbose)->dword, 1u);

  EXPECT_EQ(*readFile(pc.fsPath("Windows/System32/drivers/usbip2_filter.sys")), "driver image");
  // Scoped mode puts the driver in System32\drivers and leaves the driver store untouched. The
  // 1809 mode below does the opposite.
  EXPECT_FALSE(fs::exists(pc.fsPath(kStore)));
  EXPECT_TRUE(fs::exists(pc.fsPath("Program Files/USBip/libusbip.dll")));
  EXPECT_FALSE(fs::is_symlink(pc.fsPath("Program Files/USBip/usbip.exe")));
  // This version is the part after the comma in the DriverVer line that makePackage wrote.
  EXPECT_EQ(pc.state("devtree.json")["nodes"]["ROOT\\USB\\0000"]["driver_version"], "0.9.8.2");
  // Only the emulated hub got the filter.
  EXPECT_EQ(pc.state("devtree.json")["nodes"]["USB\\ROOT_HUB30\\4&2f1c&0&0"]["stack"][0], "\\Driver\\USBHUB3");
  auto log = readFile(pc.fsPath("ProgramData/DORV/usbip-install.log"));
  ASSERT_TRUE(log);
  EXPECT_NE(log->find("transcript start"), std::string::npos);
  EXPECT_NE(log->find("sc config usbip2_filter"), std::string::npos) << *log;
}

TEST(ImporterInstall, For1809CreatesTheControllerAndStagesTheFilter) {
  // This world starts without the importer, so the controller node checked below must come from
  // the install itself.
  testing::SimWorld pc({.build = 17763, .importer = false});
  std::string pkg = makePackage(pc);
  auto r = runInstall(pc, pkg, "1809");
  ASSERT_EQ(r.exitCode, 0) << r.out;

  auto nodes = pc.state("devtree.json")["nodes"];
  ASSERT_TRUE(nodes.contains("ROOT\\USB\\0000"));
  EXPECT_EQ(nodes["ROOT\\USB\\0000"]["hardware_ids"][0], "ROOT\\USBIP_WIN2\\UDE");
  EXPECT_EQ(nodes[kHub]["stack"][0], "\\Driver\\usbip2_filter");
  std::vector<fs::path> staged;
  // The name of the staged folder is not known beforehand. It is found by listing the store, and
  // the expected service path is then built from it.
  for (const auto& e : fs::directory_iterator(pc.fsPath(kStore))) staged.push_back(e.path());
  ASSERT_EQ(staged.size(), 1u);
  EXPECT_TRUE(fs::exists(staged[0] / "usbip2_filter.sys"));
  auto cfg = pc.host().services->config("usbip2_filter");
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->type, ServiceType::KernelDriver);
  EXPECT_EQ(cfg->binaryPath,
            "\\SystemRoot\\System32\\DriverStore\\FileRepository\\" + staged[0].filename().string() + "\\usbip2_filter.sys");
  // No filter list was set beforehand, so the filter is the sole entry.
  EXPECT_EQ(hubFilters(pc), std::vector<std::string>{"usbip2_filter"});
}

// The scoped checks run before anything changes; a failure leaves the world as it was.
TEST(ImporterInstall, ScopedRefusals) {
  // Each case spoils one precondition: filterSys sets the driver's content, stockStaged puts a
  // stock package in the store, and error is the text expected in both the output and the log.
  struct Case {
    const char* name;
    std::string filterSys;
    bool stockStaged;
    const char* error;
  };
  for (const Case& c : {Case{"stock package staged", "driver image", true, "stock usbip2_filter.inf is staged"},
                        Case{"bad signature", "signature: HashMismatch\n", false, "usbip2_filter.sys signature: HashMismatch"}}) {
    SCOPED_TRACE(c.name);
    testing::SimWorld pc;
    std::string pkg = makePackage(pc, c.filterSys);
    // Placed before the run, so the script finds a stock package already in the store. The folder
    // name follows the store's pattern of INF name, architecture and hash.
    if (c.stockStaged) put(fs::path(pc.fsPath(kStore)) / "usbip2_filter.inf_amd64_0123456789abcdef" / "usbip2_filter.sys", "stock");
    // A snapshot from before the run; comparing it afterwards shows that no service was added or
    // changed.
    auto services = pc.state("services.json");
    auto r = runInstall(pc, pkg, "scoped");
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.out.find(c.error), std::string::npos) << r.out;
    EXPECT_EQ(pc.state("services.json"), services);
    EXPECT_FALSE(fs::exists(pc.fsPath("Program Files/USBip/libusbip.dll")));
    EXPECT_TRUE(hubFilters(pc).empty());
    // The log is the one thing a refused install does leave behind, and it must give the reason.
    auto log = readFile(pc.fsPath("ProgramData/DORV/usbip-install.log"));
    ASSERT_TRUE(log);
    EXPECT_NE(log->find(c.error), std::string::npos);
  }
}

TEST(ImporterInstall, AnotherScriptFileIsRefused) {
  testing::SimWorld pc;
  std::string pkg = makePackage(pc);
  // This script exists but is not the install script, while missing.ps1 does not exist at all. The
  // fake must refuse both with the same message and not report a success it did not act out.
  put(fs::path(pkg) / "other.ps1", "");
  for (const char* script : {"other.ps1", "missing.ps1"}) {
    auto r = runInstall(pc, pkg, "scoped", script);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.out.find("simtool: unrecognised PowerShell script"), std::string::npos) << r.out;
  }
}

}  // namespace
}  // namespace dorv::plat
