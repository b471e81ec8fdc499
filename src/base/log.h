#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/timing.h"

// Structured logging: a level, an English message and ordered key/value attributes. The
// messages and keys callers use are part of the log format other tools read.
namespace dorv::log {

enum class Level { Debug = -4, Info = 0, Warn = 4, Error = 8 };

std::string_view levelName(Level level);

using Value = std::variant<std::string, int64_t, uint64_t, double, bool, timing::Duration>;

struct Attr {
  std::string key;
  Value value;

  Attr(std::string k, std::string_view v) : key(std::move(k)), value(std::string(v)) {}
  Attr(std::string k, const char* v) : key(std::move(k)), value(std::string(v)) {}
  Attr(std::string k, std::string v) : key(std::move(k)), value(std::move(v)) {}
  Attr(std::string k, bool v) : key(std::move(k)), value(v) {}
  Attr(std::string k, double v) : key(std::move(k)), value(v) {}
  Attr(std::string k, const dorv::Error& v) : key(std::move(k)), value(v.message()) {}
  template <class Rep, class Period>
  Attr(std::string k, std::chrono::duration<Rep, Period> v)
      : key(std::move(k)), value(std::chrono::duration_cast<timing::Duration>(v)) {}
  template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
  Attr(std::string k, I v) : key(std::move(k)) {
    if constexpr (std::is_signed_v<I>) {
      value = static_cast<int64_t>(v);
    } else {
      value = static_cast<uint64_t>(v);
    }
  }
};

struct Record {
  std::chrono::system_clock::time_point time;
  Level level;
  std::string message;
  std::vector<Attr> attrs;
};

// Where records go. Implementations are thread-safe and write each record whole.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void write(const Record& record) = 0;
};

// The service form: time=... level=... msg=... key=value ...
std::string formatText(const Record& record);
// The console form: 2006/01/02 15:04:05 LEVEL message key=value ...
std::string formatConsole(const Record& record);

// A sink that writes one formatted line per record to a writer (a file, a rotating log,
// standard error), dropping records below `minLevel`.
class LineSink : public Sink {
 public:
  enum class Form { Text, Console };
  using Writer = std::function<void(std::string_view line)>;
  LineSink(Form form, Writer writer, Level minLevel = Level::Info);
  void write(const Record& record) override;

 private:
  Form form_;
  Writer writer_;
  Level minLevel_;
  std::mutex mu_;
};

// The process-wide sink; the console form on standard error until something else is set.
void setSink(std::shared_ptr<Sink> sink);
std::shared_ptr<Sink> sink();

void write(Level level, std::string_view message, std::initializer_list<Attr> attrs = {});
inline void debug(std::string_view m, std::initializer_list<Attr> a = {}) { write(Level::Debug, m, a); }
inline void info(std::string_view m, std::initializer_list<Attr> a = {}) { write(Level::Info, m, a); }
inline void warn(std::string_view m, std::initializer_list<Attr> a = {}) { write(Level::Warn, m, a); }
inline void error(std::string_view m, std::initializer_list<Attr> a = {}) { write(Level::Error, m, a); }

}  // namespace dorv::log
