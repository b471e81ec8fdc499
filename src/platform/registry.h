#pragma once

// C. The registry. Key paths use `\` and are matched without regard to letter case. A missing
// key or value is `std::nullopt`/false, never an error; deleting a missing value is an error
// with code 2 so callers can tell "already gone".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"

namespace dorv::plat {

enum class Hive { LocalMachine, CurrentUser };
// Default follows the process; Reg32 sees SOFTWARE\WOW6432Node on 64-bit Windows.
enum class RegView { Default, Reg32, Reg64 };

struct RegValue {
  enum class Type { Sz, MultiSz, Dword, Binary };
  Type type = Type::Sz;
  std::string sz;
  std::vector<std::string> multi;
  uint32_t dword = 0;
  Bytes binary;

  static RegValue ofSz(std::string s) { return {.type = Type::Sz, .sz = std::move(s)}; }
  static RegValue ofMulti(std::vector<std::string> m) { return {.type = Type::MultiSz, .multi = std::move(m)}; }
  static RegValue ofDword(uint32_t d) { return {.type = Type::Dword, .dword = d}; }
  static RegValue ofBinary(Bytes b) { return {.type = Type::Binary, .binary = std::move(b)}; }
  bool operator==(const RegValue&) const = default;
};

class Registry {
 public:
  virtual ~Registry() = default;

  virtual Result<std::optional<RegValue>> get(Hive hive, std::string_view key, std::string_view value,
                                              RegView view = RegView::Default) = 0;
  virtual Result<bool> keyExists(Hive hive, std::string_view key, RegView view = RegView::Default) = 0;
  // True when the key was created, false when it already existed.
  virtual Result<bool> createKey(Hive hive, std::string_view key, RegView view = RegView::Default) = 0;
  // Creates the key when needed.
  virtual Error set(Hive hive, std::string_view key, std::string_view value, const RegValue& data,
                    RegView view = RegView::Default) = 0;
  virtual Error deleteValue(Hive hive, std::string_view key, std::string_view value,
                            RegView view = RegView::Default) = 0;
  // Deletes the key and everything under it; a missing key is code 2.
  virtual Error deleteKey(Hive hive, std::string_view key, RegView view = RegView::Default) = 0;
  virtual Result<std::vector<std::string>> subkeys(Hive hive, std::string_view key,
                                                   RegView view = RegView::Default) = 0;
  virtual Result<size_t> valueCount(Hive hive, std::string_view key, RegView view = RegView::Default) = 0;
};

}  // namespace dorv::plat
