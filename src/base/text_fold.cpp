#include "base/text_fold.h"

#include "base/strings.h"

namespace dorv {

namespace {

// Upper and lower case alternate in these blocks, the upper case letter first.
bool alternatesFromEven(char32_t c) {
  return (c >= 0x0100 && c <= 0x012F) || (c >= 0x0132 && c <= 0x0137) || (c >= 0x014A && c <= 0x0177) ||
         (c >= 0x01DE && c <= 0x01EF) || (c >= 0x01F8 && c <= 0x021F) || (c >= 0x0222 && c <= 0x0233) ||
         (c >= 0x03D8 && c <= 0x03EF) || (c >= 0x0460 && c <= 0x0481) || (c >= 0x048A && c <= 0x04BF) ||
         (c >= 0x04D0 && c <= 0x052F) || (c >= 0x1E00 && c <= 0x1E95) || (c >= 0x1EA0 && c <= 0x1EFF);
}

bool alternatesFromOdd(char32_t c) {
  return (c >= 0x0139 && c <= 0x0148) || (c >= 0x0179 && c <= 0x017E) || (c >= 0x01CD && c <= 0x01DC) ||
         (c >= 0x04C1 && c <= 0x04CE);
}

// The simple case folding of Unicode for the scripts computer names are written in.
char32_t foldLetter(char32_t c) {
  if (c < 0x80) return c >= 'A' && c <= 'Z' ? c + 32 : c;
  if ((c >= 0x00C0 && c <= 0x00DE && c != 0x00D7)) return c + 32;
  if (alternatesFromEven(c)) return c % 2 == 0 ? c + 1 : c;
  if (alternatesFromOdd(c)) return c % 2 == 1 ? c + 1 : c;
  if (c >= 0x0391 && c <= 0x03AB && c != 0x03A2) return c + 32;  // Greek capitals
  if (c >= 0x0400 && c <= 0x040F) return c + 80;                 // Cyrillic Ѐ…Џ
  if (c >= 0x0410 && c <= 0x042F) return c + 32;                 // Cyrillic А…Я
  switch (c) {
    case 0x00B5: return 0x03BC;  // micro sign
    case 0x0130: return 0x0069;  // Turkish dotted capital I
    case 0x0178: return 0x00FF;
    case 0x017F: return 0x0073;  // long s
    case 0x0386: return 0x03AC;
    case 0x0388: return 0x03AD;
    case 0x0389: return 0x03AE;
    case 0x038A: return 0x03AF;
    case 0x038C: return 0x03CC;
    case 0x038E: return 0x03CD;
    case 0x038F: return 0x03CE;
    case 0x03C2: return 0x03C3;  // final sigma
    case 0x04C0: return 0x04CF;
    case 0x1E9E: return 0x00DF;  // capital sharp s
    default: return c;
  }
}

char32_t decode(std::string_view s, size_t at, size_t length) {
  auto byte = [&](size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[at + k])); };
  switch (length) {
    case 1: return byte(0);
    case 2: return (byte(0) & 0x1F) << 6 | (byte(1) & 0x3F);
    case 3: return (byte(0) & 0x0F) << 12 | (byte(1) & 0x3F) << 6 | (byte(2) & 0x3F);
    default: return (byte(0) & 0x07) << 18 | (byte(1) & 0x3F) << 12 | (byte(2) & 0x3F) << 6 | (byte(3) & 0x3F);
  }
}

void encode(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | c >> 6);
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | c >> 12);
    out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | c >> 18);
    out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

}  // namespace

std::string foldText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t length = utf8SequenceLength(s, i);
    if (length == 0) {
      out += s[i++];
      continue;
    }
    encode(out, foldLetter(decode(s, i, length)));
    i += length;
  }
  return out;
}

bool equalFoldText(std::string_view a, std::string_view b) { return foldText(a) == foldText(b); }

}  // namespace dorv
