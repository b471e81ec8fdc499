/*
 * Builds test records, checks a disk region against what was acknowledged, and writes and parses
 * the log of acknowledgements. A writer logs the region once and then its progress; later the
 * parsed log supplies the `records` and `acked` that checkRecords compares with the bytes found.
 * Any record holding its acknowledged generation or a newer one passes.
 */
#include "sim/usbip/disk_records.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#include "base/crypto.h"
#include "base/strings.h"

namespace dorv::usbipsim {

namespace {

constexpr char kMagic[8] = {'D', 'O', 'R', 'V', 'R', 'E', 'C', '1'};
constexpr size_t kIndexAt = 8;
constexpr size_t kGenerationAt = 16;
constexpr size_t kBodyAt = 24;
// The checksum fills the end of the record, so the filling runs from kBodyAt up to here.
constexpr size_t kSumAt = kRecordSize - sizeof(Sha256Digest);

// memcpy allows unaligned addresses and keeps the host's byte order, so records are checked on a
// machine of the same order.
uint64_t load64(const uint8_t* p) {
  uint64_t v = 0;
  std::memcpy(&v, p, 8);
  return v;
}

void store64(uint8_t* p, uint64_t v) { std::memcpy(p, &v, 8); }

// The whole text must be one number: "12x", "-1", an empty field and a value beyond 64 bits all
// fail.
bool parseField(std::string_view text, uint64_t& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

Bytes makeRecord(uint64_t index, uint64_t generation) {
  Bytes r(kRecordSize);
  std::memcpy(r.data(), kMagic, sizeof kMagic);
  store64(&r[kIndexAt], index);
  store64(&r[kGenerationAt], generation);
  // A filling that differs between records and generations, so a tear shows in the sum.
  uint64_t x = (index + 1) * 0x9e3779b97f4a7c15ull ^ generation;
  // Each step mixes x by shifts and stores it, so the filling depends on index and generation
  // alone and can be made again.
  for (size_t at = kBodyAt; at + 8 <= kSumAt; at += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    store64(&r[at], x);
  }
  // The sum covers magic, index, generation and filling, but not itself.
  const Sha256Digest sum = sha256(ByteView(r).first(kSumAt));
  std::copy(sum.begin(), sum.end(), r.begin() + kSumAt);
  return r;
}

std::vector<std::string> checkRecords(ByteView region, uint64_t records, const Acked& acked) {
  std::vector<std::string> wrong;
  for (uint64_t i = 0; i < records; ++i) {
    // With generation 3 acknowledged up to 5, record 4 must hold at least 3 and record 5 at least
    // 2.
    const uint64_t want = acked.generationOf(i);
    if ((i + 1) * kRecordSize > region.size()) {
      wrong.push_back(fmt::format("record {}: past the end of the image", i));
      continue;
    }
    ByteView r = region.subspan(i * kRecordSize, kRecordSize);
    // Without the magic nothing was ever written here, which is only wrong if a write was
    // acknowledged.
    if (!std::equal(std::begin(kMagic), std::end(kMagic), r.begin())) {
      if (want > 0)
        wrong.push_back(fmt::format("record {}: missing, generation {} was acknowledged", i, want));
      continue;
    }
    // The sum is checked before index and generation are read, as a torn record's fields mean
    // nothing.
    const Sha256Digest sum = sha256(r.first(kSumAt));
    if (!std::equal(sum.begin(), sum.end(), r.begin() + kSumAt)) {
      wrong.push_back(fmt::format("record {}: torn", i));
      continue;
    }
    const uint64_t index = load64(&r[kIndexAt]);
    const uint64_t generation = load64(&r[kGenerationAt]);
    // A generation above `want` is accepted, because a write can reach the disk before its
    // acknowledgement is logged.
    if (index != i) {
      wrong.push_back(fmt::format("record {}: holds record {}", i, index));
    } else if (generation < want) {
      wrong.push_back(
          fmt::format("record {}: generation {}, but {} was acknowledged", i, generation, want));
    }
  }
  return wrong;
}

std::string regionLine(uint64_t byteOffset, uint64_t records) {
  return fmt::format("region {} {}\n", byteOffset, records);
}

std::string ackedLine(const Acked& acked) {
  return fmt::format("acked {} {}\n", acked.generation, acked.next);
}

Result<AckLog> parseAckLog(std::string_view text) {
  AckLog log;
  bool region = false;
  while (true) {
    const size_t end = text.find('\n');
    if (end == std::string_view::npos) break;
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 1);
    const auto words = split(line, ' ');
    uint64_t a = 0, b = 0;
    if (words.size() != 3 || !parseField(words[1], a) || !parseField(words[2], b)) {
      return errorf("ack log: bad line {}", quote(line));
    }
    // The region line must come first and only once, while each later acked line replaces the one
    // before.
    if (words[0] == "region" && !region) {
      log.byteOffset = a;
      log.records = b;
      region = true;
    } else if (words[0] == "acked" && region) {
      log.last = Acked{a, b};
    } else {
      return errorf("ack log: unexpected line {}", quote(line));
    }
  }
  if (!region) return Error::make("ack log: no region line");
  return log;
}

}  // namespace dorv::usbipsim
