#include "platform/console_text.h"

#include <windows.h>

#include <iostream>
#include <mutex>
#include <streambuf>
#include <string_view>

#include "base/utf16_win32.h"
#include "platform/command_line.h"

namespace dorv::plat {

namespace {

// Up to the end of the last whole UTF-8 sequence: a character split between two writes is
// converted when its last byte has come.
size_t wholeSequences(std::string_view s) {
  size_t lead = s.size();
  for (int back = 0; back < 4 && lead > 0; ++back) {
    --lead;
    auto c = static_cast<unsigned char>(s[lead]);
    if ((c & 0xC0) != 0x80) {
      size_t want = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
      return s.size() - lead < want ? lead : s.size();
    }
  }
  return s.size();
}

// Calls `write(at, count, &wrote)` until `size` units are out; false when a write fails.
template <class Write>
bool writeAll(size_t size, Write write) {
  for (size_t at = 0; at < size;) {
    DWORD wrote = 0;
    if (!write(at, static_cast<DWORD>(size - at), &wrote) || wrote == 0) return false;
    at += wrote;
  }
  return true;
}

// A standard handle as a stream: a console gets UTF-16 at once, anything else the bytes,
// gathered until a flush.
class StandardHandleBuf : public std::streambuf {
 public:
  explicit StandardHandleBuf(DWORD which) : handle_(::GetStdHandle(which)) {
    DWORD mode = 0;
    console_ = handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE && ::GetConsoleMode(handle_, &mode);
  }

 protected:
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    char ch = traits_type::to_char_type(c);
    xsputn(&ch, 1);
    return c;
  }

  std::streamsize xsputn(const char* s, std::streamsize n) override {
    std::lock_guard lock(mu_);
    pending_.append(s, static_cast<size_t>(n));
    if (console_ || pending_.size() >= kGatherBytes) send();
    return n;
  }

  int sync() override {
    std::lock_guard lock(mu_);
    return send() ? 0 : -1;
  }

 private:
  static constexpr size_t kGatherBytes = 4096;

  bool send() {
    if (console_) {
      size_t whole = wholeSequences(pending_);
      std::wstring text = widen(std::string_view(pending_).substr(0, whole));
      pending_.erase(0, whole);
      return writeAll(text.size(), [&](size_t at, DWORD count, DWORD* wrote) {
        return ::WriteConsoleW(handle_, text.data() + at, count, wrote, nullptr);
      });
    }
    std::string bytes = std::move(pending_);
    pending_.clear();
    return writeAll(bytes.size(), [&](size_t at, DWORD count, DWORD* wrote) {
      return ::WriteFile(handle_, bytes.data() + at, count, wrote, nullptr);
    });
  }

  HANDLE handle_;
  bool console_ = false;
  std::mutex mu_;
  std::string pending_;
};

}  // namespace

std::vector<std::string> programArguments(int argc, char** argv) {
  const wchar_t* line = ::GetCommandLineW();
  if (line == nullptr) return {argv, argv + argc};
  return splitCommandLine(narrow(line));
}

void useUtf8Console() {
  // Never destroyed: the streams may still be written while the process ends.
  static auto* out = new StandardHandleBuf(STD_OUTPUT_HANDLE);
  static auto* err = new StandardHandleBuf(STD_ERROR_HANDLE);
  std::cout.flush();
  std::cerr.flush();
  std::cout.rdbuf(out);
  std::cerr.rdbuf(err);
}

}  // namespace dorv::plat
