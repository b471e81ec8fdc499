#pragma once

// LAN listeners of test computers on loopback, run by an io_context on a thread of its own so
// that outside programs (openssl s_client) and blocking sockets can talk to them. A listener's
// exports are a map from session id to LAN key; an accepted connection is served by writing
// the listener's greeting ("from <name>") and closing. Time is a manual clock: the 5-second
// authentication limit passes only when a test moves it.

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>

#include <boost/asio/post.hpp>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "agent/lan/certificate.h"
#include "agent/lan/hello_line.h"
#include "agent/lan/listener.h"
#include "base/clock.h"
#include "net/tls_stream.h"
#include "support/log_capture.h"

namespace dorv::agent::lan::testing {

inline const std::string kSession(32, 'a');
inline const std::string kKey = std::string(32, '1') + std::string(32, '2');
inline const std::string kToken(48, 'f');

// One listener with its certificate, its exports and what it served.
class TestListener {
 public:
  TestListener(asio::any_io_executor ex, Refusals& refusals, std::string host, uint16_t port,
               std::string name, Certificate cert)
      : name_(std::move(name)), cert_(std::move(cert)) {
    auto tls = net::tls13Server(cert_.certPem, cert_.keyPem);
    EXPECT_TRUE(tls.ok());
    ListenerHooks hooks;
    hooks.exportOf = [this](const std::string& session) -> std::optional<LanExport> {
      std::lock_guard lock(mu_);
      auto it = keys_.find(session);
      if (it == keys_.end()) return std::nullopt;
      return LanExport{it->second, [this](std::shared_ptr<net::Stream> conn) { return serve(std::move(conn)); }};
    };
    hooks.takeProbe = [this](const std::string& token) {
      std::lock_guard lock(mu_);
      bool known = probe_ == token;
      probe_.clear();  // good for one probe
      return known;
    };
    hooks.probeReceived = [this](std::string token) { return noteProbe(std::move(token)); };
    auto opened = Listener::open(ex, host, port, *tls, hooks, refusals);
    EXPECT_TRUE(opened.ok()) << (opened.ok() ? "" : opened.error().message());
    if (opened.ok()) listener_ = *opened;
  }

  void start(Context ctx, TaskGroup& tasks) { listener_->start(ctx, tasks); }
  uint16_t port() const { return listener_->port(); }
  const Certificate& cert() const { return cert_; }
  void addExport(const std::string& session, const std::string& key) {
    std::lock_guard lock(mu_);
    keys_[session] = key;
  }
  void handOutProbe(const std::string& token) {
    std::lock_guard lock(mu_);
    probe_ = token;
  }
  int served() const { return served_.load(); }
  std::vector<std::string> probesReported() const {
    std::lock_guard lock(mu_);
    return reported_;
  }
  const std::string& name() const { return name_; }

  // Connections stay open after the greeting until the dialer closes them (or `dropHeld`).
  bool holdOpen = false;
  // Closes the last held connection from this side, on its thread.
  void dropHeld(asio::any_io_executor ex) {
    asio::post(ex, [this] {
      if (held_) held_->close();
    });
  }
  std::string greeting() const { return "from " + name_ + "\n"; }

 private:
  Task<void> serve(std::shared_ptr<net::Stream> conn) {
    ++served_;
    const std::string text = greeting();
    const ByteView bytes = asBytes(text);
    (void)co_await conn->write(bytes);
    if (holdOpen) {
      held_ = conn;
      std::vector<uint8_t> buf(64);
      std::span<uint8_t> room(buf);
      while (co_await conn->readSome(room)) {
      }
    }
    conn->close();
  }
  Task<void> noteProbe(std::string token) {
    std::lock_guard lock(mu_);
    reported_.push_back(token);
    co_return;
  }

  const std::string name_;
  const Certificate cert_;
  std::shared_ptr<Listener> listener_;
  mutable std::mutex mu_;
  std::map<std::string, std::string> keys_;
  std::string probe_;
  std::vector<std::string> reported_;
  std::atomic<int> served_{0};
  std::shared_ptr<net::Stream> held_;  // on the io thread
};

// The io_context thread, the manual clock, the log and the refusal counter of one test.
class LanWorld : public ::testing::Test {
 protected:
  LanWorld() : work_(io_.get_executor()) {}

  void SetUp() override { runner_ = std::thread([this] { io_.run(); }); }

  void TearDown() override {
    ctx_.cancel();
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (tasks_.running() > 0 && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(tasks_.running(), 0u) << "tasks left behind";
    work_.reset();
    io_.stop();
    runner_.join();
  }

  TestListener& listen(std::string host = "127.0.0.1", uint16_t port = 0,
                       std::string name = "A", std::optional<Certificate> cert = std::nullopt) {
    if (!cert) cert = *makeCertificate();
    listeners_.push_back(std::make_unique<TestListener>(io_.get_executor(), refusals_, host, port,
                                                        name, *cert));
    listeners_.back()->start(ctx_, tasks_);
    return *listeners_.back();
  }

  // Waits (real time) until `done` holds.
  static bool within(std::chrono::milliseconds limit, const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  // The errors of the refusals logged so far.
  std::vector<std::string> refusalErrors() {
    std::vector<std::string> out;
    for (const auto& r : logs_->withMessage("LAN direct refused")) {
      out.push_back(std::get<std::string>(*dorv::testing::LogCapture::attr(r, "err")));
    }
    return out;
  }

  // Only the accept loops run: no connection is still being authenticated or served.
  bool settled() const { return tasks_.running() == listeners_.size(); }

  timing::ScopedManualClock clock_;
  dorv::testing::ScopedLogCapture logs_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread runner_;
  Context ctx_ = Context::background().withCancel();
  TaskGroup tasks_{io_.get_executor(), "LAN test"};
  Refusals refusals_;
  std::vector<std::unique_ptr<TestListener>> listeners_;
};

}  // namespace dorv::agent::lan::testing
