#include "app/tray/chromium/devtools_client.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include <fmt/format.h>

namespace dorv::tray::chromium {

namespace {

using namespace std::chrono_literals;

constexpr auto kDialLimit = 10s;
constexpr auto kWriteLimit = 10s;

}  // namespace

DevTools::DevTools(EventFn onEvent) : onEvent_(std::move(onEvent)) {
  thread_ = std::thread([this] { io_.run(); });
}

Result<std::unique_ptr<DevTools>> DevTools::connect(const std::string& url, EventFn onEvent) {
  std::unique_ptr<DevTools> devtools(new DevTools(std::move(onEvent)));
  auto dialed = asio::co_spawn(devtools->io_, net::dialWebSocket(devtools->life_.withTimeout(kDialLimit), url, {}),
                               asio::use_future);
  if (dialed.wait_for(kDialLimit + 1s) != std::future_status::ready) {
    return Error::make("devtools: the browser did not answer the connection in time");
  }
  net::WsDial dial = dialed.get();
  if (dial.err) return Error::wrap("devtools: connect to " + url, dial.err);
  devtools->ws_ = std::move(dial.ws);
  devtools->open_ = true;
  devtools->readEnded_ = asio::co_spawn(devtools->io_, devtools->readLoop(), asio::use_future);
  return devtools;
}

DevTools::~DevTools() {
  life_.cancel();
  asio::post(io_, [this] {
    if (ws_) ws_->closeNow();
  });
  // The reader ends with the connection; only then may the connection go.
  if (readEnded_.valid()) (void)readEnded_.wait_for(kWriteLimit);
  work_.reset();
  io_.stop();
  thread_.join();
  failAll(Error::make("devtools: connection closed"));
}

Result<Json> DevTools::call(const std::string& method, Json params, const std::string& session,
                            std::chrono::milliseconds limit) {
  if (!open_) return Error::make("devtools: the browser has gone");
  std::future<Result<Json>> answer;
  int64_t id = 0;
  {
    std::lock_guard lock(mu_);
    id = ++nextId_;
    answer = pending_[id].get_future();
  }
  Json message = {{"id", id}, {"method", method}, {"params", std::move(params)}};
  if (!session.empty()) message["sessionId"] = session;
  asio::co_spawn(io_, send(id, message.dump()), asio::detached);
  if (answer.wait_for(limit) != std::future_status::ready) {
    std::lock_guard lock(mu_);
    pending_.erase(id);
    return Error::make(fmt::format("devtools: {} got no answer in time", method));
  }
  return answer.get();
}

Task<void> DevTools::send(int64_t id, std::string text) {
  Error err = co_await ws_->writeText(life_.withTimeout(kWriteLimit), std::move(text));
  if (err) settle(id, Error::wrap("devtools: send", err));
}

void DevTools::settle(int64_t id, Result<Json> answer) {
  std::promise<Result<Json>> promise;
  {
    std::lock_guard lock(mu_);
    auto it = pending_.find(id);
    if (it == pending_.end()) return;
    promise = std::move(it->second);
    pending_.erase(it);
  }
  promise.set_value(std::move(answer));
}

void DevTools::failAll(const Error& why) {
  std::map<int64_t, std::promise<Result<Json>>> failed;
  {
    std::lock_guard lock(mu_);
    failed.swap(pending_);
  }
  for (auto& [id, promise] : failed) promise.set_value(why);
}

Task<void> DevTools::readLoop() {
  for (;;) {
    auto message = co_await ws_->read(life_);
    if (!message) {
      open_ = false;
      if (life_.done()) co_return;
      failAll(Error::wrap("devtools: the browser ended the connection", message.error()));
      co_return;
    }
    Json record = Json::parse(message->data, nullptr, false);
    if (!record.is_object()) continue;
    if (auto id = record.find("id"); id != record.end() && id->is_number_integer()) {
      if (auto error = record.find("error"); error != record.end()) {
        settle(id->get<int64_t>(), Error::make(error->value("message", std::string("devtools: failed"))));
      } else {
        settle(id->get<int64_t>(), record.value("result", Json::object()));
      }
    } else if (record.contains("method") && onEvent_) {
      onEvent_(record.value("method", std::string()), record.value("params", Json::object()),
               record.value("sessionId", std::string()));
    }
  }
}

}  // namespace dorv::tray::chromium
