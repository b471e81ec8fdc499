// `simtool disk-check IMAGE ACKLOG`: compares a disk image with what `disk-write` had been
// told was written (ACKLOG, or a copy of it taken at some moment): every acknowledged record
// must be on the image in at least that generation, and no record may be torn or misplaced.

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "sim/simtool/commands.h"
#include "sim/usbip/disk_records.h"

namespace dorv::simtool {

namespace {
constexpr size_t kShownProblems = 10;
}  // namespace

int diskCheck(const std::vector<std::string>& args) {
  if (args.size() != 2) {
    std::fputs("usage: simtool disk-check IMAGE ACKLOG\n", stderr);
    return 2;
  }
  auto fail = [](const std::string& what, const Error& e) {
    std::fprintf(stderr, "disk-check: %s: %s\n", what.c_str(), e.message().c_str());
    return 1;
  };
  std::ifstream logFile(args[1]);
  if (!logFile) return fail(args[1], Error::make("cannot read"));
  std::stringstream logText;
  logText << logFile.rdbuf();
  auto log = usbipsim::parseAckLog(logText.str());
  if (!log) return fail(args[1], log.error());

  std::ifstream image(args[0], std::ios::binary);
  if (!image) return fail(args[0], Error::make("cannot read"));
  Bytes region(log->records * usbipsim::kRecordSize);
  image.seekg(static_cast<std::streamoff>(log->byteOffset));
  image.read(reinterpret_cast<char*>(region.data()), static_cast<std::streamsize>(region.size()));
  region.resize(static_cast<size_t>(std::max<std::streamsize>(image.gcount(), 0)));

  const auto wrong = usbipsim::checkRecords(region, log->records, log->last);
  for (size_t i = 0; i < wrong.size() && i < kShownProblems; ++i)
    std::fprintf(stderr, "%s\n", wrong[i].c_str());
  if (!wrong.empty()) {
    std::fprintf(stderr, "disk-check: %zu of %llu records wrong\n", wrong.size(),
                 static_cast<unsigned long long>(log->records));
    return 1;
  }
  std::printf(
      "ok: %llu records, generation %llu acknowledged up to record %llu, all on the image\n",
      static_cast<unsigned long long>(log->records),
      static_cast<unsigned long long>(log->last.generation),
      static_cast<unsigned long long>(log->last.next));
  return 0;
}

}  // namespace dorv::simtool
