/*
 * Builds and reads DNS packets as raw big-endian bytes. The builders append to one buffer: the
 * header, then a question or records, with names written by mdnsName. mdnsParse walks a received
 * packet with a Reader, whose overrun flag sticks, so it can read several fields and test the flag
 * once before using them. Names go through readName, which follows compression pointers and
 * reports where the walk resumes. Malformed input rejects the whole packet, while well-formed
 * records of other kinds are skipped.
 */
#include "agent/mdns/mdns_wire.h"

#include <optional>

#include "base/strings.h"

namespace dorv::agent::mdns {

const Error kMalformed = Error::make("mdns: malformed");

namespace {

constexpr uint16_t kTypePtr = 12, kTypeSrv = 33, kTypeAny = 255;
constexpr uint16_t kClassIn = 1, kClassInFlush = 0x8001;
constexpr size_t kMaxLabels = 33, kMaxPointers = 17;
constexpr std::string_view kInstanceSuffix = "._dorv._tcp.local";
constexpr size_t kIdLength = 16;

void put16(std::vector<uint8_t>& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}
void put32(std::vector<uint8_t>& b, uint32_t v) {
  put16(b, static_cast<uint16_t>(v >> 16));
  put16(b, static_cast<uint16_t>(v));
}

void header(std::vector<uint8_t>& b, uint16_t flags, uint16_t questions, uint16_t answers) {
  put16(b, 0);
  put16(b, flags);
  put16(b, questions);
  put16(b, answers);
  put16(b, 0);
  put16(b, 0);
}

// A record whose data is made by `data`; RDLENGTH is filled in afterwards.
template <class F>
void record(std::vector<uint8_t>& b, std::string_view name, uint16_t type, uint16_t cls, uint32_t ttl, F data) {
  mdnsName(b, name);
  put16(b, type);
  put16(b, cls);
  put32(b, ttl);
  // The data length is unknown until data has run, so two zero bytes hold its place and are
  // overwritten below; subtracting 2 leaves the field itself out of the count.
  const size_t lengthAt = b.size();
  put16(b, 0);
  data(b);
  const size_t n = b.size() - lengthAt - 2;
  b[lengthAt] = static_cast<uint8_t>(n >> 8);
  b[lengthAt + 1] = static_cast<uint8_t>(n);
}

// Reads big-endian numbers, remembering whether any read ran past the end.
struct Reader {
  ByteView p;
  size_t at = 0;
  bool overrun = false;

  // Comparing the remainder, rather than at + n, avoids overflow, and at <= p.size() keeps the
  // unsigned subtraction from wrapping.
  bool has(size_t n) const { return !overrun && at <= p.size() && p.size() - at >= n; }
  uint16_t u16() {
    if (!has(2)) return fail();
    uint16_t v = static_cast<uint16_t>(p[at] << 8 | p[at + 1]);
    at += 2;
    return v;
  }
  uint32_t u32() {
    // The high half needs its own statement, because C++ does not fix which operand of | is
    // evaluated first.
    uint32_t hi = u16();
    return hi << 16 | u16();
  }
  void skip(size_t n) {
    if (!has(n)) fail();
    else at += n;
  }
  std::optional<std::string> name() {
    if (overrun) return std::nullopt;
    auto n = readName(p, at);
    if (!n) {
      fail();
      return std::nullopt;
    }
    at = n->next;
    return n->text;
  }
  uint16_t fail() {
    overrun = true;
    return 0;
  }
};

bool isIdHex(std::string_view s) {
  if (s.size() != kIdLength) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

// "_dorv._tcp.local" becomes 5 "_dorv" 4 "_tcp" 5 "local" 0. A trailing dot adds no empty label,
// since the loop ends once start reaches the end.
void mdnsName(std::vector<uint8_t>& buf, std::string_view name) {
  size_t start = 0;
  while (start < name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string_view::npos) dot = name.size();
    const auto label = name.substr(start, dot - start);
    buf.push_back(static_cast<uint8_t>(label.size()));
    buf.insert(buf.end(), label.begin(), label.end());
    start = dot + 1;
  }
  buf.push_back(0);
}

std::vector<uint8_t> mdnsQuery() {
  std::vector<uint8_t> b;
  header(b, 0, 1, 0);
  mdnsName(b, kService);
  put16(b, kTypePtr);
  put16(b, kClassIn);
  return b;
}

std::vector<uint8_t> mdnsAnnounce(std::string_view id, uint16_t port, uint32_t ttl) {
  const std::string instance = std::string(id) + "." + std::string(kService);
  std::vector<uint8_t> b;
  header(b, 0x8400, 0, 2);
  record(b, kService, kTypePtr, kClassIn, ttl, [&](auto& out) { mdnsName(out, instance); });
  record(b, instance, kTypeSrv, kClassInFlush, ttl, [&](auto& out) {
    put16(out, 0);
    put16(out, 0);
    put16(out, port);
    mdnsName(out, std::string(id) + ".local");
  });
  return b;
}

Result<Name> readName(ByteView packet, size_t offset) {
  std::string text;
  size_t labels = 0, pointers = 0;
  std::optional<size_t> next;
  size_t at = offset;
  while (true) {
    if (at >= packet.size()) return kMalformed;
    const uint8_t len = packet[at];
    if (len == 0) {
      if (!next) next = at + 1;
      break;
    }
    if (len >= 192) {
      // A pointer may lead back to itself; the cap on jumps ends such a loop.
      if (at + 1 >= packet.size() || ++pointers > kMaxPointers) return kMalformed;
      // In the original position the name ends after its first pointer, so next is set once and
      // later jumps leave it alone.
      if (!next) next = at + 2;
      // The low 14 bits are an offset from the packet's start: bytes 0xc0 0x0c lead to 12.
      at = static_cast<size_t>(len & 0x3f) << 8 | packet[at + 1];
      continue;
    }
    if (len > 63 || ++labels > kMaxLabels) return kMalformed;
    if (packet.size() - at - 1 < len) return kMalformed;
    if (!text.empty()) text += '.';
    text.append(reinterpret_cast<const char*>(packet.data() + at + 1), len);
    at += 1 + len;
  }
  return Name{toLower(text), *next};
}

Result<Parsed> mdnsParse(ByteView packet) {
  if (packet.size() < 12) return kMalformed;
  Reader r{packet, 2};
  const bool query = (packet[2] & 0x80) == 0;
  r.u16();  // flags
  const uint16_t questions = r.u16();
  const size_t records = size_t{r.u16()} + r.u16() + r.u16();
  Parsed out;
  for (uint16_t i = 0; i < questions; ++i) {
    auto name = r.name();
    const uint16_t type = r.u16();
    r.u16();  // class
    if (r.overrun) return kMalformed;
    if (query && *name == kService && (type == kTypePtr || type == kTypeAny)) out.queryForUs = true;
  }
  if (query) return out;
  for (size_t i = 0; i < records; ++i) {
    auto name = r.name();
    const uint16_t type = r.u16();
    r.u16();  // class
    const uint32_t ttl = r.u32();
    const uint16_t length = r.u16();
    const size_t dataAt = r.at;
    r.skip(length);
    // After an overrun the name may be empty and the numbers zero, so this test must come before
    // they are used.
    if (r.overrun) return kMalformed;
    // An SRV record's data starts with priority, weight and port, two bytes each; more than 5
    // bytes makes dataAt + 5 readable.
    if (type != kTypeSrv || length <= 5 || name->size() <= kIdLength ||
        !endsWith(*name, kInstanceSuffix)) {
      continue;
    }
    const std::string id = name->substr(0, name->size() - kInstanceSuffix.size());
    if (!isIdHex(id)) continue;
    const int port = packet[dataAt + 4] << 8 | packet[dataAt + 5];
    out.records.push_back({id, port, ttl});
  }
  return out;
}

}  // namespace dorv::agent::mdns
