// A 1 GiB file copied by a copy job over a file session's LAN path (TLS 1.3, 4 MiB blocks on
// four connections, every block's digest checked, written in place, its time kept) next to a
// plain TCP copy of the same file between the same two loopback ends (read, send, receive,
// write) and next to rsync over SSH (aes256-gcm) from an sshd on loopback. One run, the three
// interleaved round by round so that whatever else the machine does falls on all alike. File
// sessions carry no E2E layer: they rely on the LAN path's TLS.
//
// Targets: the copy job at least 0.7 of the plain copy's rate and at least 1.2 times rsync's
// (medians of the per-round ratios). Exits 1 when one is missed.
// Beside the rates, the CPU time each copy took per GiB (both ends together), which says what
// a copy costs whatever else the machine does.
//
//   bench_files [rounds]      DORV_FILES_BENCH_MIB sets the file's size (default 1024)

#include <fmt/format.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

#include "lan_file_rig.h"
#include "plain_copy.h"
#include "rsync_over_ssh.h"

namespace dorv::bench {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr double kPlainTarget = 0.7;
constexpr double kRsyncTarget = 1.2;

int64_t fileBytes() {
  const char* mib = std::getenv("DORV_FILES_BENCH_MIB");
  return (mib ? std::atoll(mib) : 1024) << 20;
}

// Bytes that do not repeat within a block, so nothing along the way gets them cheaper.
void makeSource(const fs::path& file, int64_t size) {
  fs::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary);
  std::vector<char> chunk(1 << 20);
  for (int64_t done = 0; done < size; done += static_cast<int64_t>(chunk.size())) {
    for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>((static_cast<size_t>(done) + i) * 2654435761u >> 13);
    out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
  }
}

bool sameBytes(const fs::path& a, const fs::path& b) {
  std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
  std::vector<char> p(1 << 20), q(1 << 20);
  while (x && y) {
    x.read(p.data(), static_cast<std::streamsize>(p.size()));
    y.read(q.data(), static_cast<std::streamsize>(q.size()));
    if (x.gcount() != y.gcount() || !std::equal(p.begin(), p.begin() + x.gcount(), q.begin())) return false;
  }
  return x.eof() && y.eof();
}

// CPU seconds this process has used, all threads.
double cpuSeconds() {
  rusage use{};
  ::getrusage(RUSAGE_SELF, &use);
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return secs(use.ru_utime) + secs(use.ru_stime);
}

double median(std::vector<double> v) {
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
  return v[v.size() / 2];
}

int run(int rounds) {
  const int64_t size = fileBytes();
  const double mib = static_cast<double>(size) / (1 << 20);
  const fs::path dir = fs::temp_directory_path() / ("files-bench-" + std::to_string(::getpid()));
  const fs::path source = dir / "vol/big.bin", downloads = dir / "downloads", plain = dir / "plain.bin",
                 rsynced = dir / "rsync.bin";
  makeSource(source, size);
  auto rig = LanFileRig::start((dir / "vol").string());
  if (!rig) {
    fmt::print(stderr, "LAN path: {}\n", rig.error().message());
    return 2;
  }
  auto rsync = RsyncOverSsh::start();
  if (!rsync) {
    fmt::print(stderr, "rsync over SSH: {}\n", rsync.error().message());
    return 2;
  }

  const double gib = static_cast<double>(size) / (1 << 30);
  std::vector<double> plainRates, jobRates, rsyncRates, ratios, rsyncRatios, plainCpu, jobCpu, rsyncCpu;
  for (int r = 0; r < rounds; ++r) {
    // Each copy frees its last round's file just before it writes the new one, so that each
    // finds the memory those pages held in the same state: this machine's host takes freed
    // pages back within seconds, and the first touch of a page it took back costs a fault.
    fs::remove(rsynced);
    auto synced = (*rsync)->copy(source, rsynced);
    if (!synced) {
      fmt::print(stderr, "rsync over SSH: {}\n", synced.error().message());
      return 2;
    }
    const double rsyncSecs = synced->seconds;
    rsyncCpu.push_back(synced->cpu / gib);
    fs::remove(plain);
    double cpu = cpuSeconds();
    const double plainSecs = plainCopySeconds(source, plain);
    plainCpu.push_back((cpuSeconds() - cpu) / gib);
    fs::remove_all(downloads);
    cpu = cpuSeconds();
    const auto started = Clock::now();
    Error err = (*rig)->copy("E/big.bin", downloads.string());
    const double jobSecs = std::chrono::duration<double>(Clock::now() - started).count();
    jobCpu.push_back((cpuSeconds() - cpu) / gib);
    if (err) {
      fmt::print(stderr, "copy job: {}\n", err.message());
      return 2;
    }
    plainRates.push_back(mib / plainSecs);
    jobRates.push_back(mib / jobSecs);
    rsyncRates.push_back(mib / rsyncSecs);
    ratios.push_back(plainSecs / jobSecs);
    rsyncRatios.push_back(rsyncSecs / jobSecs);
    fmt::print("round {}: plain {:.0f} MiB/s ({:.2f} CPU s/GiB), copy job {:.0f} MiB/s ({:.2f} CPU s/GiB), rsync {:.0f} MiB/s ({:.2f} CPU s/GiB)\n",
               r + 1, plainRates.back(), plainCpu.back(), jobRates.back(), jobCpu.back(), rsyncRates.back(), rsyncCpu.back());
  }
  const bool intact = sameBytes(source, downloads / "big.bin") && sameBytes(source, rsynced);
  rig->reset();
  fs::remove_all(dir);
  if (!intact) {
    fmt::print(stderr, "a copy differs from the source\n");
    return 2;
  }

  const double ratio = median(ratios), rsyncRatio = median(rsyncRatios);
  const bool nearPlain = ratio >= kPlainTarget, beatsRsync = rsyncRatio >= kRsyncTarget;
  fmt::print("{} rounds of {:.0f} MiB, interleaved\n", rounds, mib);
  fmt::print("plain TCP copy:           {:.0f} MiB/s, {:.2f} CPU s/GiB (medians)\n", median(plainRates), median(plainCpu));
  fmt::print("copy job, LAN path (TLS): {:.0f} MiB/s, {:.2f} CPU s/GiB (medians)\n", median(jobRates), median(jobCpu));
  fmt::print("rsync over SSH:           {:.0f} MiB/s, {:.2f} CPU s/GiB (medians)\n", median(rsyncRates), median(rsyncCpu));
  fmt::print("copy job / plain copy:    {:.2f} (target >= {:.1f}) {}\n", ratio, kPlainTarget, nearPlain ? "ok" : "MISSED");
  fmt::print("copy job / rsync over SSH: {:.2f} (target >= {:.1f}) {}\n", rsyncRatio, kRsyncTarget,
             beatsRsync ? "ok" : "MISSED");
  return nearPlain && beatsRsync ? 0 : 1;
}

}  // namespace
}  // namespace dorv::bench

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  return dorv::bench::run(rounds > 0 ? rounds : 5);
}
