// Built when the USB/IP device simulator (tools/sim/usbip) is not in the tree.

#include <cstdio>

#include "sim/simtool/commands.h"

namespace dorv::simtool {

namespace {
int unavailable(const char* what) {
  std::fprintf(stderr, "simtool %s: the USB/IP device simulator is not available yet\n", what);
  return 1;
}
}  // namespace

int usbipdServer(const std::vector<std::string>&) { return unavailable("usbipd-server"); }
int usbipWorker(const std::vector<std::string>&) { return unavailable("usbip-worker"); }
int diskRead(const std::vector<std::string>&) { return unavailable("disk-read"); }
int diskWrite(const std::vector<std::string>&) { return unavailable("disk-write"); }
int diskCheck(const std::vector<std::string>&) { return unavailable("disk-check"); }

}  // namespace dorv::simtool
