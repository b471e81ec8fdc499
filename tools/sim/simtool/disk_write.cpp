// `simtool disk-write SOCKET FIRST_LBA RECORDS ACKLOG`: a program writing to an imported disk
// without pause, through the block socket of its virtual port. It overwrites the numbered
// records of a region generation after generation and appends every acknowledged write to
// ACKLOG, so a copy of the log taken at any moment tells what the disk had accepted by then.
// Runs until SIGTERM or SIGINT (exit 0) or until a write fails, as when the disk is detached
// (exit 1).

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>

#include "sim/simtool/commands.h"
#include "sim/usbip/block_control.h"
#include "sim/usbip/disk_records.h"

namespace dorv::simtool {

namespace {

constexpr uint64_t kRecordsPerWrite = 16;

volatile sig_atomic_t writerStopped = 0;

void onWriterStop(int) { writerStopped = 1; }

bool parseCount(const std::string& text, uint64_t& out) {
  try {
    size_t used = 0;
    out = std::stoull(text, &used);
    return used == text.size();
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

int diskWrite(const std::vector<std::string>& args) {
  uint64_t firstLba = 0, records = 0;
  if (args.size() != 4 || !parseCount(args[1], firstLba) || !parseCount(args[2], records) ||
      records == 0) {
    std::fputs("usage: simtool disk-write SOCKET FIRST_LBA RECORDS ACKLOG\n", stderr);
    return 2;
  }
  auto fail = [](const std::string& what, const Error& e) {
    std::fprintf(stderr, "disk-write: %s: %s\n", what.c_str(), e.message().c_str());
    return 1;
  };
  auto client = usbipsim::BlockClient::connect(args[0], std::chrono::seconds(30));
  if (!client) return fail("connect", client.error());
  auto capacity = client->info();
  if (!capacity) return fail("info", capacity.error());
  const uint32_t blockSize = capacity->blockSize;
  if (blockSize == 0 || usbipsim::kRecordSize % blockSize != 0) {
    return fail("info", errorf("block size {} does not divide a record", blockSize));
  }
  const uint64_t blocksPerRecord = usbipsim::kRecordSize / blockSize;
  if (firstLba + records * blocksPerRecord > capacity->blocks) {
    return fail("region", errorf("{} records from block {} do not fit {} blocks", records, firstLba,
                                 capacity->blocks));
  }
  std::ofstream log(args[3], std::ios::trunc);
  if (!log) return fail(args[3], Error::make("cannot write"));
  log << usbipsim::regionLine(firstLba * blockSize, records) << std::flush;

  struct sigaction stop {};
  stop.sa_handler = onWriterStop;
  ::sigaction(SIGTERM, &stop, nullptr);
  ::sigaction(SIGINT, &stop, nullptr);

  usbipsim::Acked acked;
  uint64_t writes = 0;
  auto report = [&] {
    std::printf("%llu writes acknowledged, generation %llu up to record %llu\n",
                static_cast<unsigned long long>(writes),
                static_cast<unsigned long long>(acked.generation),
                static_cast<unsigned long long>(acked.next));
  };
  for (uint64_t generation = 1; !writerStopped; ++generation) {
    for (uint64_t index = 0; index < records && !writerStopped; index += kRecordsPerWrite) {
      const uint64_t count = std::min(kRecordsPerWrite, records - index);
      Bytes batch;
      for (uint64_t i = index; i < index + count; ++i) {
        Bytes record = usbipsim::makeRecord(i, generation);
        batch.insert(batch.end(), record.begin(), record.end());
      }
      if (Error e = client->write(firstLba + index * blocksPerRecord, batch, blockSize)) {
        report();
        return fail("write", e);
      }
      acked = {generation, index + count};
      ++writes;
      log << usbipsim::ackedLine(acked) << std::flush;
    }
  }
  report();
  return 0;
}

}  // namespace dorv::simtool
