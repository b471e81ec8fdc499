#pragma once

#include <fmt/core.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace dorv {

// An error value. Its text starts with an upper-case code when it reaches the server, a user or
// another subsystem ("REFUSED: machine token not accepted"). Errors made with `make` have an
// identity; wrapping keeps the cause reachable, so callers test for a known error with `is`
// however deeply it was wrapped. A default-constructed Error means "no error". A failure dropped
// without a look is a bug, so the compiler flags every discarded one.
class [[nodiscard]] Error {
 public:
  Error() = default;

  // A new error with an identity of its own; sentinels are made this way. `sysCode` keeps the
  // platform's numeric code (a Windows error code, an errno) for callers that test by number.
  static Error make(std::string text, long sysCode = 0);

  // An error whose text is "<context>: <cause text>" and whose cause is `cause`.
  static Error wrap(std::string_view context, const Error& cause);

  // An error with a caller-built text that wraps `cause`, for texts where the cause does not
  // come last.
  static Error withCause(std::string text, const Error& cause);

  explicit operator bool() const { return node_ != nullptr; }

  const std::string& message() const;
  // The upper-case code at the start of the text ("REFUSED"), or empty.
  std::string code() const;
  // The first platform code found along the chain, 0 when there is none.
  long sysCode() const;
  Error cause() const;

  // True when `target` is this error or any error it wraps.
  bool is(const Error& target) const;
  // True when this error or any it wraps carries the platform code `code`.
  bool isSys(long code) const;

 private:
  struct Node {
    std::string text;
    long sys = 0;
    std::shared_ptr<const Node> cause;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}

  std::shared_ptr<const Node> node_;
};

// fmt-formatted new error: errorf("unknown command {}", quoted).
template <class... Args>
Error errorf(fmt::format_string<Args...> format, Args&&... args) {
  return Error::make(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace dorv

template <>
struct fmt::formatter<dorv::Error> : fmt::formatter<std::string_view> {
  auto format(const dorv::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
