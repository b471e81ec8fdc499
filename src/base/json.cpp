#include "base/json.h"

#include <nlohmann/json.hpp>

#include <limits>

#include "base/json_text.h"
#include "base/strings.h"

namespace dorv::json {

using Node = nlohmann::json;
using OrderedNode = nlohmann::ordered_json;

namespace {

const Node& in(const void* p) { return *static_cast<const Node*>(p); }
OrderedNode& out(void* p) { return *static_cast<OrderedNode*>(p); }

// Writes v only on success, so a rejected number leaves the old value. Numbers parsed as floating
// point are refused even when whole: 3.0 is a mismatch for an integer field.
template <class Int>
bool readInteger(const Node& n, Int& v) {
  // is_number_integer() is also true for unsigned nodes, which is how the library stores
  // non-negative literals. Those go to the branch below, because reading 9223372036854775808 as
  // int64_t would turn it negative.
  if (n.is_number_integer() && !n.is_number_unsigned()) {
    auto i = n.get<int64_t>();
    if (i < std::numeric_limits<Int>::min() || i > std::numeric_limits<Int>::max()) return false;
    v = static_cast<Int>(i);
    return true;
  }
  if (n.is_number_unsigned()) {
    auto u = n.get<uint64_t>();
    // The limit is widened to uint64_t so the comparison has no sign trouble. For a 32-bit int,
    // 3000000000 exceeds 2147483647 and is refused rather than wrapped.
    if (u > static_cast<uint64_t>(std::numeric_limits<Int>::max())) return false;
    v = static_cast<Int>(u);
    return true;
  }
  return false;
}

}  // namespace

// An exact key wins; otherwise the first key that equalFold accepts is taken. Node keeps keys in
// byte order, so looking up "name" among "Name" and "NAME" finds "NAME".
const void* Reader::find(std::string_view key) const {
  const Node& n = in(node_);
  if (!n.is_object()) return nullptr;
  const Node* match = nullptr;
  auto exact = n.find(std::string(key));
  if (exact != n.end()) {
    match = &*exact;
  } else {
    for (auto it = n.begin(); it != n.end(); ++it) {
      if (equalFold(it.key(), key)) {
        match = &it.value();
        break;
      }
    }
  }
  // Null counts as missing. An exact key holding null ends the search too: a differently cased key
  // with a real value is not tried.
  return match && !match->is_null() ? match : nullptr;
}

// Call this only after find(key) returned a node, because the result is dereferenced here
// unchecked to name the type that was found.
void Reader::mismatch(std::string_view key, std::string_view want) {
  if (!error_) {
    error_ = Error::make(fmt::format("json: cannot unmarshal {} into field {} of type {}",
                                     in(find(key)).type_name(), quote(key), want));
  }
}

void Reader::operator()(std::string_view key, std::string& v, Omit) {
  const void* f = find(key);
  if (!f) return;
  if (in(f).is_string()) {
    v = in(f).get<std::string>();
  } else {
    mismatch(key, "string");
  }
}

void Reader::operator()(std::string_view key, bool& v, Omit) {
  const void* f = find(key);
  if (!f) return;
  if (in(f).is_boolean()) {
    v = in(f).get<bool>();
  } else {
    mismatch(key, "bool");
  }
}

void Reader::operator()(std::string_view key, int64_t& v, Omit) {
  const void* f = find(key);
  if (f && !readInteger(in(f), v)) mismatch(key, "int64");
}

void Reader::operator()(std::string_view key, int& v, Omit) {
  const void* f = find(key);
  if (f && !readInteger(in(f), v)) mismatch(key, "int");
}

void Reader::operator()(std::string_view key, double& v, Omit) {
  const void* f = find(key);
  if (!f) return;
  // Integers pass this test too, so 3 is read as 3.0.
  if (in(f).is_number()) {
    v = in(f).get<double>();
  } else {
    mismatch(key, "float64");
  }
}

void Reader::operator()(std::string_view key, std::vector<std::string>& v, Omit) {
  const void* f = find(key);
  if (!f) return;
  if (!in(f).is_array()) return mismatch(key, "[]string");
  // Clearing waits until the node is known to be an array, so a wrong type keeps the old contents.
  // A bad element stops the loop but keeps those before it: ["a", 1, "b"] leaves just "a" and
  // records the error.
  v.clear();
  for (const auto& e : in(f)) {
    if (!e.is_string()) return mismatch(key, "[]string");
    v.push_back(e.get<std::string>());
  }
}

void Reader::operator()(std::string_view key, std::vector<int64_t>& v, Omit) {
  const void* f = find(key);
  if (!f) return;
  if (!in(f).is_array()) return mismatch(key, "[]int64");
  v.clear();
  for (const auto& e : in(f)) {
    int64_t i = 0;
    if (!readInteger(e, i)) return mismatch(key, "[]int64");
    v.push_back(i);
  }
}

void Reader::operator()(std::string_view key, std::array<int64_t, 2>& v, Omit) {
  const void* f = find(key);
  if (!f) return;
  if (!in(f).is_array()) return mismatch(key, "[2]int64");
  // Zeroing first makes a short array well defined: [7] gives {7, 0}.
  v = {0, 0};
  size_t i = 0;
  for (const auto& e : in(f)) {
    if (i >= 2) break;  // extra elements are dropped, as for a fixed-size array
    if (!readInteger(e, v[i])) return mismatch(key, "[2]int64");
    ++i;
  }
}

void Reader::operator()(std::string_view key, std::map<std::string, std::string>& v, Omit) {
  const void* f = find(key);
  if (!f) return;
  if (!in(f).is_object()) return mismatch(key, "map[string]string");
  v.clear();
  for (auto it = in(f).begin(); it != in(f).end(); ++it) {
    if (!it.value().is_string()) return mismatch(key, "map[string]string");
    v[it.key()] = it.value().get<std::string>();
  }
}

void Reader::operator()(std::string_view key, std::map<std::string, int64_t>& v, Omit) {
  const void* f = find(key);
  if (!f) return;
  if (!in(f).is_object()) return mismatch(key, "map[string]int64");
  v.clear();
  for (auto it = in(f).begin(); it != in(f).end(); ++it) {
    int64_t i = 0;
    if (!readInteger(it.value(), i)) return mismatch(key, "map[string]int64");
    v[it.key()] = i;
  }
}

// A null return covers missing, null and wrongly typed values alike; the last of these also
// records an error. The record overloads then leave their target as it was.
const void* Reader::objectAt(std::string_view key) {
  const void* f = find(key);
  if (!f) return nullptr;
  if (!in(f).is_object()) {
    mismatch(key, "object");
    return nullptr;
  }
  return f;
}

size_t Reader::arraySize(std::string_view key) {
  const void* f = find(key);
  if (!f) return 0;
  if (!in(f).is_array()) {
    mismatch(key, "array");
    return 0;
  }
  return in(f).size();
}

// Needs i below the size arraySize gave for the same key, as neither the lookup nor the index is
// checked. For a null return the vector overload still appends a default record, so later elements
// keep their positions.
const void* Reader::arrayObjectAt(std::string_view key, size_t i) {
  const Node& e = in(find(key))[i];
  if (e.is_null()) return nullptr;
  if (!e.is_object()) {
    mismatch(key, "array of objects");
    return nullptr;
  }
  return &e;
}

// operator[] on an ordered node appends a new key at the end, which is what makes the output
// follow the order of the fields() calls.
void Writer::operator()(std::string_view key, const std::string& v, Omit o) {
  if (o == Omit::no || !v.empty()) out(node_)[std::string(key)] = v;
}

void Writer::operator()(std::string_view key, const bool& v, Omit o) {
  if (o == Omit::no || v) out(node_)[std::string(key)] = v;
}

void Writer::operator()(std::string_view key, const int64_t& v, Omit o) {
  if (o == Omit::no || v != 0) out(node_)[std::string(key)] = v;
}

void Writer::operator()(std::string_view key, const int& v, Omit o) {
  if (o == Omit::no || v != 0) out(node_)[std::string(key)] = v;
}

void Writer::operator()(std::string_view key, const double& v, Omit o) {
  if (o == Omit::no || v != 0) out(node_)[std::string(key)] = v;
}

void Writer::operator()(std::string_view key, const std::vector<std::string>& v, Omit o) {
  if (v.empty()) {
    if (o == Omit::no) putNull(key);
    return;
  }
  out(node_)[std::string(key)] = v;
}

void Writer::operator()(std::string_view key, const std::vector<int64_t>& v, Omit o) {
  if (v.empty()) {
    if (o == Omit::no) putNull(key);
    return;
  }
  out(node_)[std::string(key)] = v;
}

void Writer::operator()(std::string_view key, const std::array<int64_t, 2>& v, Omit o) {
  // A pair of counters is "empty" when both are zero.
  if (o == Omit::yes && v[0] == 0 && v[1] == 0) return;
  out(node_)[std::string(key)] = OrderedNode::array({v[0], v[1]});
}

void Writer::operator()(std::string_view key, const std::map<std::string, std::string>& v,
                        Omit o) {
  if (v.empty()) {
    if (o == Omit::no) putNull(key);
    return;
  }
  OrderedNode obj = OrderedNode::object();
  // The source map iterates in key order, so these inner keys come out sorted even in an ordered
  // node.
  for (const auto& [k, val] : v) obj[k] = val;
  out(node_)[std::string(key)] = std::move(obj);
}

void Writer::operator()(std::string_view key, const std::map<std::string, int64_t>& v, Omit o) {
  if (v.empty()) {
    if (o == Omit::no) putNull(key);
    return;
  }
  OrderedNode obj = OrderedNode::object();
  for (const auto& [k, val] : v) obj[k] = val;
  out(node_)[std::string(key)] = std::move(obj);
}

// The pointer leads into the parent's storage, which is a vector for ordered_json. Adding another
// key to the parent may move it, so the child must be written completely first, as writeRecord
// does.
void* Writer::objectAt(std::string_view key) {
  OrderedNode& slot = out(node_)[std::string(key)];
  slot = OrderedNode::object();
  return &slot;
}

void* Writer::appendObject(std::string_view key) {
  OrderedNode& arr = out(node_)[std::string(key)];
  // A key used for the first time holds null, which becomes an array here; later calls append to
  // it. Each append may move earlier elements, so only the newest pointer may be used.
  if (!arr.is_array()) arr = OrderedNode::array();
  arr.push_back(OrderedNode::object());
  return &arr.back();
}

void Writer::putNull(std::string_view key) { out(node_)[std::string(key)] = nullptr; }

Error decodeInto(std::string_view text, void (*apply)(Reader&, void*), void* target) {
  Node root;
  try {
    // On a syntax error apply has not run, so the target is unchanged. A type mismatch is
    // different: the target may be partly filled when the error is returned.
    root = Node::parse(text);
  } catch (const Node::exception& e) {
    return Error::make(fmt::format("json: {}", e.what()));
  }
  if (!root.is_object()) {
    return Error::make(fmt::format("json: cannot unmarshal {} into an object", root.type_name()));
  }
  Reader r(&root);
  apply(r, target);
  return r.error();
}

std::string encodeWith(void (*apply)(Writer&, const void*), const void* in, Style style) {
  OrderedNode root = OrderedNode::object();
  Writer w(&root);
  apply(w, in);
  if (style.sortedKeys) {
    Node sorted = Node::parse(jsonText(root));
    return jsonText(sorted, style.indent);
  }
  return jsonText(root, style.indent);
}

bool valid(std::string_view text) { return Node::accept(text); }

std::string_view skipBOM(std::string_view text) {
  if (text.size() > 2 && text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  return text;
}

}  // namespace dorv::json
