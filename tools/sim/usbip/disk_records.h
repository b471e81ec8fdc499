#pragma once

// Numbered, self-describing records for showing what a disk kept after a detach: each carries
// its own number and generation and a checksum of itself, so a record that is missing, old,
// misplaced or torn (half of one write, half of another) is told apart from a good one.
//
// A writer overwrites records 0..n-1 in order, generation after generation, and notes each
// acknowledged write as the point it reached: "generation g up to record i" means records
// below i hold generation g and the rest generation g-1 (0: never written).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"

namespace dorv::usbipsim {

inline constexpr uint32_t kRecordSize = 4096;

Bytes makeRecord(uint64_t index, uint64_t generation);

struct Acked {
  uint64_t generation = 0;
  uint64_t next = 0;  // records below it have `generation`, the rest the one before
  uint64_t generationOf(uint64_t index) const {
    if (generation == 0) return 0;
    return index < next ? generation : generation - 1;
  }
};

// What is wrong with the records laid out from the start of `region`, one line each; empty
// when every record holds at least its acknowledged generation and none is torn or misplaced.
std::vector<std::string> checkRecords(ByteView region, uint64_t records, const Acked& acked);

// The writer's acknowledgement log: a line "region <byte offset> <records>", then one line
// "acked <generation> <next>" per acknowledged write.
std::string regionLine(uint64_t byteOffset, uint64_t records);
std::string ackedLine(const Acked& acked);
struct AckLog {
  uint64_t byteOffset = 0;
  uint64_t records = 0;
  Acked last;  // the last whole "acked" line; nothing acknowledged when there is none
};
// A line cut short (the log copied while it was being written) is left out.
Result<AckLog> parseAckLog(std::string_view text);

}  // namespace dorv::usbipsim
