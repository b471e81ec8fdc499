/*
 * Writes a text log of USB/IP traffic, one line per submit, return or unlink, to a file for each
 * connection. open() creates the object that owns the file, and the destructor closes it. Every
 * line starts with the time since started_, so lines can be compared within one trace.
 */
#include "sim/usbip/urb_trace.h"

#include <fmt/core.h>

#include <chrono>

#include "base/log.h"

namespace dorv::usbipsim {

namespace {

const char* dirName(uint32_t direction) { return direction == kDirIn ? "in" : "out"; }

}  // namespace

std::unique_ptr<UrbTrace> UrbTrace::open(const std::string& dir, std::string_view side,
                                         std::string_view busid, uint64_t connection) {
  // An empty directory turns tracing off. Callers must expect null both here and when the file
  // cannot be opened, which is logged but not treated as fatal.
  if (dir.empty()) return nullptr;
  std::string path = fmt::format("{}/{}-{}-{}.trace", dir, side, busid, connection);
  // An existing file of the same name is truncated; "e" keeps the descriptor from passing to
  // programs started with exec.
  std::FILE* f = std::fopen(path.c_str(), "we");
  if (!f) {
    log::warn("usbip trace: cannot open", {{"path", path}});
    return nullptr;
  }
  return std::unique_ptr<UrbTrace>(new UrbTrace(f, std::move(path)));
}

UrbTrace::~UrbTrace() { std::fclose(f_); }

double UrbTrace::elapsed() const {
  // In seconds; 1.5 ms is printed as +0.001500.
  return std::chrono::duration<double>(timing::Clock::now() - started_).count();
}

void UrbTrace::submit(uint32_t seq, uint32_t endpoint, uint32_t direction, int32_t length) {
  fmt::print(f_, "+{:.6f} submit seq={} ep={} dir={} len={}\n", elapsed(), seq, endpoint,
             dirName(direction), length);
}

void UrbTrace::returned(uint32_t seq, uint32_t endpoint, uint32_t direction, int32_t length,
                        int32_t status) {
  fmt::print(f_, "+{:.6f} return seq={} ep={} dir={} len={} status={}\n", elapsed(), seq, endpoint,
             dirName(direction), length, status);
}

void UrbTrace::unlink(uint32_t seq, uint32_t target, int32_t status) {
  fmt::print(f_, "+{:.6f} unlink seq={} target={} status={}\n", elapsed(), seq, target, status);
}

}  // namespace dorv::usbipsim
