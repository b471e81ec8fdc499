/*
 * Reads and writes the Windows registry, converting between raw value bytes and typed values. Each
 * operation opens or creates its key in an explicit 32-bit or 64-bit view, does its work through
 * an owning key object and turns a failing status into an error naming the operation and key.
 * Reads treat a missing key as an ordinary empty answer, while deletions report it as an error.
 * Decoding tolerates badly terminated strings, and encoding writes the terminators itself.
 */
#include "platform/win32/registry.h"

#include <windows.h>

#include <cstring>

#include "base/utf16_win32.h"

namespace dorv::plat::win32 {

namespace {

HKEY root(Hive hive) { return hive == Hive::LocalMachine ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER; }

std::string keyName(Hive hive, std::string_view key) {
  return fmt::format("{}\\{}", hive == Hive::LocalMachine ? "HKLM" : "HKCU", key);
}

// Naming the view on each access keeps the result independent of whether the calling program is
// 32-bit or 64-bit.
REGSAM viewFlag(RegView view) { return view == RegView::Reg32 ? KEY_WOW64_32KEY : KEY_WOW64_64KEY; }

Error regError(std::string_view op, Hive hive, std::string_view key, LSTATUS status) {
  return winError(fmt::format("{} {}", op, keyName(hive, key)), static_cast<unsigned long>(status));
}

// Owns one open key and closes it on destruction. Copying is disabled because two owners would
// close the same handle twice.
class Key {
 public:
  Key() = default;
  ~Key() {
    if (h_) ::RegCloseKey(h_);
  }
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  // For an API call to fill. Use it on an empty Key only, as a handle already held would be
  // overwritten without being closed.
  HKEY* out() { return &h_; }
  HKEY get() const { return h_; }

 private:
  HKEY h_ = nullptr;
};

// Returns the raw status so that each caller decides what a missing key means.
LSTATUS openKey(Hive hive, std::string_view key, RegView view, REGSAM access, Key& out) {
  return ::RegOpenKeyExW(root(hive), widen(key).c_str(), 0, access | viewFlag(view), out.out());
}

// Opens the key if it exists, and otherwise creates it with any missing parents. disposition,
// which may be null, tells which of the two happened.
LSTATUS createKeyIn(Hive hive, std::string_view key, RegView view, REGSAM access, Key& out, DWORD* disposition) {
  return ::RegCreateKeyExW(root(hive), widen(key).c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                           access | viewFlag(view), nullptr, out.out(), disposition);
}

// REG_SZ data may lack its terminator, or carry more than one.
std::string stringOf(const std::vector<wchar_t>& data) {
  std::wstring_view text(data.data(), data.size());
  // Without a terminator find gives npos and substr keeps the whole text; otherwise all from the
  // first terminator on is dropped.
  return narrow(text.substr(0, text.find(L'\0')));
}

// The data a, 0, b, 0, 0 gives "a", then "b", and then the terminator at position 0 stops the
// loop.
std::vector<std::string> stringsOf(const std::vector<wchar_t>& data) {
  std::vector<std::string> out;
  std::wstring_view rest(data.data(), data.size());
  while (!rest.empty()) {
    size_t end = rest.find(L'\0');
    if (end == 0) break;  // the empty string ends the list
    out.push_back(narrow(rest.substr(0, end)));
    // The last string had no terminator, so it took all that was left.
    if (end == std::wstring_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return out;
}

RegValue decode(DWORD type, const std::vector<BYTE>& raw) {
  // Characters are two bytes here, so an odd last byte is dropped: 5 bytes give 2 characters.
  // Copying also avoids reading the bytes through a misaligned pointer.
  std::vector<wchar_t> wide(raw.size() / sizeof(wchar_t));
  std::memcpy(wide.data(), raw.data(), wide.size() * sizeof(wchar_t));
  switch (type) {
    case REG_SZ:
    case REG_EXPAND_SZ:
      // References such as %PATH% in a REG_EXPAND_SZ stay unexpanded, and the result no longer
      // tells the two types apart.
      return RegValue::ofSz(stringOf(wide));
    case REG_MULTI_SZ:
      return RegValue::ofMulti(stringsOf(wide));
    case REG_DWORD:
      // A REG_DWORD with fewer than 4 bytes falls through to binary, which keeps its bytes instead
      // of reading past them.
      if (raw.size() >= sizeof(DWORD)) {
        DWORD d = 0;
        std::memcpy(&d, raw.data(), sizeof d);
        return RegValue::ofDword(d);
      }
      break;
    default:
      break;
  }
  return RegValue::ofBinary(Bytes(raw.begin(), raw.end()));
}

// A value in the form RegSetValueExW takes: the registry type and the exact bytes.
struct Encoded {
  DWORD type = REG_NONE;
  std::vector<BYTE> bytes;
};

void appendWide(std::vector<BYTE>& out, std::string_view text) {
  std::wstring w = widen(text);
  const BYTE* p = reinterpret_cast<const BYTE*>(w.c_str());
  // The extra character is the terminator, which c_str guarantees is there. "ab" adds 6 bytes.
  out.insert(out.end(), p, p + (w.size() + 1) * sizeof(wchar_t));
}

Encoded encode(const RegValue& v) {
  Encoded e;
  switch (v.type) {
    case RegValue::Type::Sz:
      e.type = REG_SZ;
      appendWide(e.bytes, v.sz);
      break;
    case RegValue::Type::MultiSz:
      e.type = REG_MULTI_SZ;
      for (const auto& s : v.multi) appendWide(e.bytes, s);
      // The empty string adds one lone terminator, which ends the list. "a" and "b" take 4 bytes
      // each, so with it the value is 10 bytes.
      appendWide(e.bytes, "");
      break;
    case RegValue::Type::Dword: {
      e.type = REG_DWORD;
      DWORD d = v.dword;
      const BYTE* p = reinterpret_cast<const BYTE*>(&d);
      e.bytes.assign(p, p + sizeof d);
      break;
    }
    case RegValue::Type::Binary:
      e.type = REG_BINARY;
      e.bytes.assign(v.binary.begin(), v.binary.end());
      break;
  }
  return e;
}

}  // namespace

Result<std::optional<RegValue>> WinRegistry::get(Hive hive, std::string_view key, std::string_view value,
                                                 RegView view) {
  Key k;
  LSTATUS st = openKey(hive, key, view, KEY_QUERY_VALUE, k);
  // A missing key and, further down, a missing value both give an empty optional, so callers can't
  // tell them apart.
  if (st == ERROR_FILE_NOT_FOUND) return std::optional<RegValue>();
  if (st != ERROR_SUCCESS) return regError("open", hive, key, st);
  std::wstring name = widen(value);
  std::vector<BYTE> raw(256);
  for (;;) {
    DWORD type = 0;
    // size is the capacity on the way in and the value's length on the way out, so it is set
    // afresh each round.
    DWORD size = static_cast<DWORD>(raw.size());
    st = ::RegQueryValueExW(k.get(), name.c_str(), nullptr, &type, raw.data(), &size);
    if (st == ERROR_MORE_DATA) {
      raw.resize(size);  // the value may grow again before the next read
      continue;
    }
    if (st == ERROR_FILE_NOT_FOUND) return std::optional<RegValue>();
    if (st != ERROR_SUCCESS) return regError(fmt::format("read {} of", value), hive, key, st);
    // Cuts the buffer to the value's real length, so that decode sees no leftover bytes.
    raw.resize(size);
    return std::optional<RegValue>(decode(type, raw));
  }
}

Result<bool> WinRegistry::keyExists(Hive hive, std::string_view key, RegView view) {
  Key k;
  LSTATUS st = openKey(hive, key, view, KEY_QUERY_VALUE, k);
  if (st == ERROR_FILE_NOT_FOUND) return false;
  if (st != ERROR_SUCCESS) return regError("open", hive, key, st);
  return true;
}

Result<bool> WinRegistry::createKey(Hive hive, std::string_view key, RegView view) {
  Key k;
  DWORD disposition = 0;
  LSTATUS st = createKeyIn(hive, key, view, KEY_QUERY_VALUE, k, &disposition);
  if (st != ERROR_SUCCESS) return regError("create", hive, key, st);
  // True only if this call made the key; finding it already there is a success with false.
  return disposition == REG_CREATED_NEW_KEY;
}

// Creates the key when it is missing, so callers need not call createKey first.
Error WinRegistry::set(Hive hive, std::string_view key, std::string_view value, const RegValue& data,
                       RegView view) {
  Key k;
  LSTATUS st = createKeyIn(hive, key, view, KEY_SET_VALUE, k, nullptr);
  if (st != ERROR_SUCCESS) return regError("create", hive, key, st);
  Encoded e = encode(data);
  st = ::RegSetValueExW(k.get(), widen(value).c_str(), 0, e.type, e.bytes.data(), static_cast<DWORD>(e.bytes.size()));
  if (st != ERROR_SUCCESS) return regError(fmt::format("write {} of", value), hive, key, st);
  return {};
}

Error WinRegistry::deleteValue(Hive hive, std::string_view key, std::string_view value, RegView view) {
  Key k;
  LSTATUS st = openKey(hive, key, view, KEY_SET_VALUE, k);
  // The status carries over from step to step, so a failed open skips the deletion and is itself
  // reported.
  if (st == ERROR_SUCCESS) st = ::RegDeleteValueW(k.get(), widen(value).c_str());
  if (st != ERROR_SUCCESS) return regError(fmt::format("delete {} of", value), hive, key, st);
  return {};
}

Error WinRegistry::deleteKey(Hive hive, std::string_view key, RegView view) {
  Key k;
  LSTATUS st = openKey(hive, key, view, DELETE | KEY_ENUMERATE_SUB_KEYS | KEY_QUERY_VALUE | KEY_SET_VALUE, k);
  // With a null subkey this removes everything below the key but not the key itself. It has to
  // come first, since RegDeleteKeyExW refuses a key that still has subkeys.
  if (st == ERROR_SUCCESS) st = ::RegDeleteTreeW(k.get(), nullptr);
  // Deletes by path from the hive's root, so the view has to be given again.
  if (st == ERROR_SUCCESS) st = ::RegDeleteKeyExW(root(hive), widen(key).c_str(), viewFlag(view), 0);
  if (st != ERROR_SUCCESS) return regError("delete", hive, key, st);
  return {};
}

Result<std::vector<std::string>> WinRegistry::subkeys(Hive hive, std::string_view key, RegView view) {
  Key k;
  LSTATUS st = openKey(hive, key, view, KEY_ENUMERATE_SUB_KEYS | KEY_QUERY_VALUE, k);
  std::vector<std::string> names;
  if (st == ERROR_FILE_NOT_FOUND) return names;
  if (st != ERROR_SUCCESS) return regError("open", hive, key, st);
  wchar_t name[256];  // the longest key name Windows allows is 255 characters
  for (DWORD i = 0;; ++i) {
    // The call overwrites len with the name's length. Left at that, it would make the next longer
    // name fail as not fitting.
    DWORD len = sizeof name / sizeof name[0];
    st = ::RegEnumKeyExW(k.get(), i, name, &len, nullptr, nullptr, nullptr, nullptr);
    if (st == ERROR_NO_MORE_ITEMS) return names;
    if (st != ERROR_SUCCESS) return regError("list", hive, key, st);
    names.push_back(narrow(std::wstring_view(name, len)));
  }
}

Result<size_t> WinRegistry::valueCount(Hive hive, std::string_view key, RegView view) {
  Key k;
  LSTATUS st = openKey(hive, key, view, KEY_QUERY_VALUE, k);
  // A missing key counts as having no values.
  if (st == ERROR_FILE_NOT_FOUND) return size_t{0};
  if (st != ERROR_SUCCESS) return regError("open", hive, key, st);
  DWORD count = 0;
  st = ::RegQueryInfoKeyW(k.get(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &count, nullptr, nullptr,
                          nullptr, nullptr);
  if (st != ERROR_SUCCESS) return regError("query", hive, key, st);
  return static_cast<size_t>(count);
}

}  // namespace dorv::plat::win32
