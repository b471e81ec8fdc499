// The encrypted stream's records as a reader takes them, after an attacker on the path has
// changed bytes: each record either opens to exactly what was sealed at its place, or is
// refused; and bytes that were never sealed never open.
//
// Input: one byte; its low bit picks the mode.
//   - 0: the records are sealed from the input's first part (RS-separated plaintexts, at most
//     eight), then changed by the second part, read as (offset: 2 bytes, big-endian; xor: 1
//     byte) triples, and cut to the length in the first two bytes of the third part if given.
//   - 1: the rest of the input is the stream as it arrives.

#include <algorithm>

#include "e2e/record.h"
#include "fuzz_input.h"

using namespace dorv;
using namespace dorv::e2e;
using dorv::fuzz::require;

namespace {

constexpr size_t kMaxRecords = 8;

Aead keyed() {
  std::array<uint8_t, 32> key{};
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i * 7 + 1);
  auto aead = gcm(key);
  require(aead.ok());
  return std::move(*aead);
}

struct Sealed {
  std::vector<std::string> plain;
  std::vector<size_t> start;  // where each record starts in `bytes`
  Bytes bytes;
};

Sealed seal(const std::vector<std::string_view>& plaintexts) {
  Aead writer = keyed();
  Sealed s;
  for (std::string_view p : plaintexts) {
    if (p.size() > kMaxRecordPlaintext) break;
    s.start.push_back(s.bytes.size());
    s.plain.emplace_back(p);
    size_t at = s.bytes.size();
    s.bytes.resize(at + kRecordHeaderSize + p.size() + Aead::kTagSize);
    require(!sealRecord(writer, s.plain.size() - 1, asBytes(p), s.bytes.data() + at));
  }
  return s;
}

// Reads records as the stream's reader does, in order, until one is refused or the bytes end;
// calls `opened(index, start, plaintext)` for each record that authenticates.
template <class Opened>
void readRecords(Bytes stream, Opened opened) {
  Aead reader = keyed();
  size_t at = 0;
  for (uint64_t counter = 0; stream.size() - at >= kRecordHeaderSize; ++counter) {
    uint32_t len = sealedLength(stream.data() + at);
    if (len == 0 || stream.size() - at - kRecordHeaderSize < len) return;
    uint8_t* sealed = stream.data() + at + kRecordHeaderSize;
    if (!reader.open(counter, ByteView(stream.data() + at, kRecordHeaderSize), ByteView(sealed, len), sealed)) return;
    opened(counter, at, std::string_view(reinterpret_cast<char*>(sealed), len - Aead::kTagSize));
    at += kRecordHeaderSize + len;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  if (data[0] & 1) {
    Bytes stream(data + 1, data + size);
    readRecords(std::move(stream), [](uint64_t, size_t, std::string_view) { fuzz::violated(); });
    return 0;
  }
  auto part = fuzz::parts(data + 1, size - 1, 3);
  auto plaintexts = fuzz::parts(reinterpret_cast<const uint8_t*>(part[0].data()), part[0].size(), kMaxRecords);
  const Sealed original = seal(plaintexts);
  Bytes changed = original.bytes;
  for (std::string_view edits = part[1]; edits.size() >= 3 && !changed.empty(); edits.remove_prefix(3)) {
    size_t offset = (size_t(uint8_t(edits[0])) << 8 | uint8_t(edits[1])) % changed.size();
    changed[offset] ^= uint8_t(edits[2]);
  }
  if (part[2].size() >= 2) changed.resize(std::min(changed.size(), size_t(uint8_t(part[2][0])) << 8 | uint8_t(part[2][1])));

  readRecords(changed, [&](uint64_t index, size_t start, std::string_view plain) {
    require(index < original.plain.size() && start == original.start[index] && plain == original.plain[index]);
    size_t end = start + kRecordHeaderSize + plain.size() + Aead::kTagSize;
    require(std::equal(changed.begin() + start, changed.begin() + end, original.bytes.begin() + start));
  });
  return 0;
}
