#pragma once

// JSON records without a JSON library in the header. A record lists its fields once:
//
//   struct Relay {
//     std::string Name, URL, Ticket;
//     template <class V> void fields(V& v) {
//       v("name", Name); v("url", URL); v("ticket", Ticket, json::omit);
//     }
//   };
//
// and json::encode / json::decode apply the system's rules: keys are matched without regard to
// letter case, unknown keys are ignored, missing keys leave the zero value; "omit" fields are
// left out when empty (empty text, zero, false, absent record, empty list or map, a pair of
// zeros); other fields are always written, an empty list or map as null; keys come out in field
// order, or sorted when asked.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace dorv::json {

enum class Omit : bool { no = false, yes = true };
inline constexpr Omit omit = Omit::yes;

template <class R>
concept Record = requires(R& r) { r.fields(std::declval<class Reader&>()); };

// Decodes one JSON object into records. The first type mismatch is kept as the error; decoding
// goes on so the other fields still get their values.
class Reader {
 public:
  explicit Reader(const void* node) : node_(node) {}

  void operator()(std::string_view key, std::string& out, Omit = Omit::no);
  void operator()(std::string_view key, bool& out, Omit = Omit::no);
  void operator()(std::string_view key, int64_t& out, Omit = Omit::no);
  void operator()(std::string_view key, int& out, Omit = Omit::no);
  void operator()(std::string_view key, double& out, Omit = Omit::no);
  void operator()(std::string_view key, std::vector<std::string>& out, Omit = Omit::no);
  void operator()(std::string_view key, std::vector<int64_t>& out, Omit = Omit::no);
  void operator()(std::string_view key, std::array<int64_t, 2>& out, Omit = Omit::no);
  void operator()(std::string_view key, std::map<std::string, std::string>& out, Omit = Omit::no);
  void operator()(std::string_view key, std::map<std::string, int64_t>& out, Omit = Omit::no);

  template <Record R>
  void operator()(std::string_view key, R& out, Omit = Omit::no) {
    if (const void* child = objectAt(key)) readRecord(child, out);
  }
  template <Record R>
  void operator()(std::string_view key, std::optional<R>& out, Omit = Omit::no) {
    if (const void* child = objectAt(key)) {
      R r{};
      readRecord(child, r);
      out = std::move(r);
    }
  }
  template <Record R>
  void operator()(std::string_view key, std::vector<R>& out, Omit = Omit::no) {
    out.clear();
    size_t n = arraySize(key);
    for (size_t i = 0; i < n; ++i) {
      R r{};
      if (const void* child = arrayObjectAt(key, i)) readRecord(child, r);
      out.push_back(std::move(r));
    }
  }

  template <Record R>
  void readRecord(const void* node, R& out) {
    Reader sub(node);
    out.fields(sub);
    if (!error_) error_ = sub.error_;
  }

  const Error& error() const { return error_; }

 private:
  const void* find(std::string_view key) const;  // nullptr when missing or null
  const void* objectAt(std::string_view key);
  size_t arraySize(std::string_view key);
  const void* arrayObjectAt(std::string_view key, size_t i);
  void mismatch(std::string_view key, std::string_view want);

  const void* node_;
  Error error_;
};

// Encodes one record as a JSON object.
class Writer {
 public:
  explicit Writer(void* node) : node_(node) {}

  void operator()(std::string_view key, const std::string& v, Omit o = Omit::no);
  void operator()(std::string_view key, const bool& v, Omit o = Omit::no);
  void operator()(std::string_view key, const int64_t& v, Omit o = Omit::no);
  void operator()(std::string_view key, const int& v, Omit o = Omit::no);
  void operator()(std::string_view key, const double& v, Omit o = Omit::no);
  void operator()(std::string_view key, const std::vector<std::string>& v, Omit o = Omit::no);
  void operator()(std::string_view key, const std::vector<int64_t>& v, Omit o = Omit::no);
  void operator()(std::string_view key, const std::array<int64_t, 2>& v, Omit o = Omit::no);
  void operator()(std::string_view key, const std::map<std::string, std::string>& v, Omit o = Omit::no);
  void operator()(std::string_view key, const std::map<std::string, int64_t>& v, Omit o = Omit::no);

  template <Record R>
  void operator()(std::string_view key, const R& v, Omit = Omit::no) {
    writeRecord(objectAt(key), v);
  }
  template <Record R>
  void operator()(std::string_view key, const std::optional<R>& v, Omit o = Omit::no) {
    if (v) {
      writeRecord(objectAt(key), *v);
    } else if (o == Omit::no) {
      putNull(key);
    }
  }
  template <Record R>
  void operator()(std::string_view key, const std::vector<R>& v, Omit o = Omit::no) {
    if (v.empty()) {
      if (o == Omit::no) putNull(key);
      return;
    }
    for (const R& r : v) writeRecord(appendObject(key), r);
  }

  template <Record R>
  static void writeRecord(void* node, const R& v) {
    Writer sub(node);
    const_cast<R&>(v).fields(sub);  // fields() only reads through a Writer
  }

 private:
  void* objectAt(std::string_view key);
  void* appendObject(std::string_view key);
  void putNull(std::string_view key);

  void* node_;
};

struct Style {
  int indent = -1;          // -1: compact; n: pretty with n spaces
  bool sortedKeys = false;  // keys in byte order instead of field order
};

// Parses `text` as one JSON object into `out`. Syntax errors and type mismatches are errors.
Error decodeInto(std::string_view text, void (*apply)(Reader&, void*), void* out);
std::string encodeWith(void (*apply)(Writer&, const void*), const void* in, Style style);

template <Record R>
Error decode(std::string_view text, R& out) {
  return decodeInto(
      text, [](Reader& r, void* o) { static_cast<R*>(o)->fields(r); }, &out);
}

template <Record R>
std::string encode(const R& in, Style style = {}) {
  return encodeWith(
      [](Writer& w, const void* i) { const_cast<R*>(static_cast<const R*>(i))->fields(w); }, &in,
      style);
}

// True when `text` is exactly one JSON value (any type), with nothing but white space around it.
bool valid(std::string_view text);

// The text after a UTF-8 byte-order mark, when the text is longer than two bytes and has one.
std::string_view skipBOM(std::string_view text);

}  // namespace dorv::json
