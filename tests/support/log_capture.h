/*
 * Swaps the process's log sink for one that keeps a copy of each record in a mutex-guarded vector,
 * so threads may log while the test reads. Queries return copies, which stay valid as more records
 * arrive.
 */
#pragma once

// Collects log records for a test and puts the previous sink back afterwards.

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/log.h"

namespace dorv::testing {

class LogCapture : public log::Sink {
 public:
  LogCapture() = default;

  void write(const log::Record& record) override {
    std::lock_guard lock(mu_);
    records_.push_back(record);
  }

  std::vector<log::Record> withMessage(std::string_view message) const {
    std::lock_guard lock(mu_);
    std::vector<log::Record> out;
    for (const auto& r : records_) {
      if (r.message == message) out.push_back(r);
    }
    return out;
  }

  std::vector<log::Record> all() const {
    std::lock_guard lock(mu_);
    return records_;
  }

  // The first attribute with this key wins; nullopt means the record has none.
  static std::optional<log::Value> attr(const log::Record& r, std::string_view key) {
    for (const auto& a : r.attrs) {
      if (a.key == key) return a.value;
    }
    return std::nullopt;
  }

 private:
  mutable std::mutex mu_;
  std::vector<log::Record> records_;
};

// Installs a LogCapture as the process sink while alive.
class ScopedLogCapture {
 public:
  // The old sink is read before the body replaces it. Nested captures must end in reverse order,
  // or an earlier capture's sink is put back.
  ScopedLogCapture() : capture_(std::make_shared<LogCapture>()), previous_(log::sink()) {
    log::setSink(capture_);
  }
  ~ScopedLogCapture() { log::setSink(previous_); }
  LogCapture& operator*() { return *capture_; }
  LogCapture* operator->() { return capture_.get(); }

 private:
  std::shared_ptr<LogCapture> capture_;
  std::shared_ptr<log::Sink> previous_;
};

}  // namespace dorv::testing
