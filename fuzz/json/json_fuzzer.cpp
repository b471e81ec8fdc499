// The JSON rules every record follows (base/json.h), on one record with a field of every kind,
// each plain and "omit":
//   - text that decodes encodes to a form that decodes to the same record (encode, decode,
//     encode gives the same bytes, in every style);
//   - an "omit" field is in the encoding exactly when its value is not empty; a plain field
//     always is;
//   - keys match without letter case, and unknown keys change nothing.

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/strings.h"
#include "fuzz_input.h"
#include "json/everything.h"

using namespace dorv;
using dorv::fuzz::Everything;
using dorv::fuzz::require;
using Node = nlohmann::json;

namespace {

template <class T>
bool isEmpty(const T& v) {
  if constexpr (std::is_same_v<T, std::array<int64_t, 2>>) {
    return v[0] == 0 && v[1] == 0;
  } else if constexpr (requires { v.empty(); }) {
    return v.empty();
  } else if constexpr (requires { v.has_value(); }) {
    return !v.has_value();
  } else if constexpr (requires { v == T{}; }) {
    return v == T{};
  } else {
    return false;  // a record: written whether or not it is empty
  }
}

// Checks each field's presence in an encoding against the record it came from.
struct PresenceCheck {
  const Node& encoded;
  template <class T>
  void operator()(std::string_view key, const T& v, json::Omit omit = json::Omit::no) {
    bool present = encoded.contains(std::string(key));
    if (omit == json::omit) {
      require(present == !isEmpty(v));
    } else {
      require(present);
    }
  }
};

// The encoding with its keys in upper case and an unknown key added.
std::string refolded(const Node& encoded) {
  Node out = Node::object();
  for (auto it = encoded.begin(); it != encoded.end(); ++it) out[toUpper(it.key())] = it.value();
  out["Unknown_Key"] = Node::array({1, "x", Node::object({{"s", "not this"}})});
  return out.dump();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)json::valid(text);
  text = json::skipBOM(text);

  Everything first;
  if (json::decode(text, first)) return 0;
  const std::string encoded = json::encode(first);

  Everything second;
  require(!json::decode(encoded, second));
  require(json::encode(second) == encoded);
  for (json::Style style : {json::Style{2, false}, json::Style{-1, true}}) {
    Everything styled;
    require(!json::decode(json::encode(second, style), styled) && json::encode(styled) == encoded);
  }

  const Node tree = Node::parse(encoded);
  PresenceCheck check{tree};
  second.fields(check);

  Everything folded;
  require(!json::decode(refolded(tree), folded));
  require(json::encode(folded) == encoded);
  return 0;
}
