// `simtool disk-read SOCKET FILE`: copies a whole imported disk, through the block socket of
// its virtual port, into a file, as a program reading the raw drive on the importing computer
// would.

#include <chrono>
#include <cstdio>
#include <fstream>

#include "sim/simtool/commands.h"
#include "sim/usbip/block_control.h"

namespace dorv::simtool {

namespace {
constexpr uint32_t kChunkBytes = 4u << 20;
}  // namespace

int diskRead(const std::vector<std::string>& args) {
  if (args.size() != 2) {
    std::fputs("usage: simtool disk-read SOCKET FILE\n", stderr);
    return 2;
  }
  auto fail = [](const std::string& what, const Error& e) {
    std::fprintf(stderr, "disk-read: %s: %s\n", what.c_str(), e.message().c_str());
    return 1;
  };
  auto client = usbipsim::BlockClient::connect(args[0], std::chrono::seconds(30));
  if (!client) return fail("connect", client.error());
  auto capacity = client->info();
  if (!capacity) return fail("info", capacity.error());
  std::ofstream out(args[1], std::ios::binary | std::ios::trunc);
  if (!out) return fail(args[1], Error::make("cannot write"));
  const uint32_t perChunk = kChunkBytes / capacity->blockSize;
  const auto started = std::chrono::steady_clock::now();
  for (uint64_t lba = 0; lba < capacity->blocks;) {
    const auto n = static_cast<uint32_t>(std::min<uint64_t>(perChunk, capacity->blocks - lba));
    auto data = client->read(lba, n);
    if (!data) return fail("read", data.error());
    out.write(reinterpret_cast<const char*>(data->data()), static_cast<std::streamsize>(data->size()));
    lba += n;
  }
  out.close();
  if (!out) return fail(args[1], Error::make("write failed"));
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  std::printf("%llu %lld\n", static_cast<unsigned long long>(capacity->blocks * capacity->blockSize),
              static_cast<long long>(ms));
  return 0;
}

}  // namespace dorv::simtool
