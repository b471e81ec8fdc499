#pragma once

// A DevTools protocol connection to a browser over the project's WebSocket client. It runs on a
// thread of its own; `call` blocks the calling thread until the answer, within a limit.

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "base/async.h"
#include "net/websocket.h"

namespace dorv::tray::chromium {

using Json = nlohmann::json;

inline constexpr std::chrono::seconds kCallLimit{30};

class DevTools {
 public:
  // Runs on the connection's thread and must not block: a method, its parameters and the
  // session it came from (empty for the browser's own).
  using EventFn = std::function<void(const std::string& method, const Json& params, const std::string& session)>;

  static Result<std::unique_ptr<DevTools>> connect(const std::string& url, EventFn onEvent);
  ~DevTools();
  DevTools(const DevTools&) = delete;
  DevTools& operator=(const DevTools&) = delete;

  // The command's result; the protocol's error message as the error.
  Result<Json> call(const std::string& method, Json params, const std::string& session = {},
                    std::chrono::milliseconds limit = kCallLimit);
  // False once the browser has ended the connection.
  bool connected() const { return open_; }

 private:
  explicit DevTools(EventFn onEvent);
  Task<void> readLoop();
  Task<void> send(int64_t id, std::string text);
  void settle(int64_t id, Result<Json> answer);
  void failAll(const Error& why);

  EventFn onEvent_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::thread thread_;
  Context life_ = Context::background().withCancel();
  std::unique_ptr<net::WebSocket> ws_;
  std::atomic<bool> open_ = false;
  std::future<void> readEnded_;
  std::mutex mu_;
  int64_t nextId_ = 0;
  std::map<int64_t, std::promise<Result<Json>>> pending_;
};

}  // namespace dorv::tray::chromium
