#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "sim_exporter.h"

namespace dorv::usbipsim {
namespace {

constexpr const char* kUsbipTool = "/usr/sbin/usbip";

// Runs a command line, returning its exit status and everything it printed.
std::pair<int, std::string> run(const std::string& command) {
  std::string output;
  std::FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (!p) return {-1, "popen failed"};
  char buf[4096];
  size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) output.append(buf, n);
  return {::pclose(p), output};
}

// Debian's usbip tool, a client written elsewhere, lists the simulated exporter's bound
// devices: bus id, VID:PID, sysfs path, device class and each interface's class triple.
TEST(UsbipListConformance, DebianUsbipListsTheBoundDevices) {
  if (!std::filesystem::exists(kUsbipTool)) GTEST_SKIP() << "usbip is not installed (Debian package usbip)";
  auto dir = testing::testDir("usbipsim-list-");
  std::pair<int, std::string> listed;
  {
    testing::SimExporter exporter(dir);
    ASSERT_NE(exporter.port(), 0) << exporter.startError().message();
    listed = run(fmt::format("timeout 10 {} --tcp-port {} list -r 127.0.0.1", kUsbipTool, exporter.port()));
  }
  std::filesystem::remove_all(dir);
  auto& [status, output] = listed;
  EXPECT_EQ(status, 0) << output;
  for (const char* line : {"1-1:", "(0781:5567)", "/sys/devices/platform/dorv-sim/usb1/1-1",
                           "(Defined at Interface level) (00/00/00)", "0 - Mass Storage / SCSI / Bulk-Only (08/06/50)",
                           "1-3:", "(1209:0001)", "(ff/00/00)"}) {
    EXPECT_NE(output.find(line), std::string::npos) << line << " not in:\n" << output;
  }
}

}  // namespace
}  // namespace dorv::usbipsim
