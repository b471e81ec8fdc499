#pragma once

// A dorv-server core (store, hub, routes) on a thread of its own, with helpers that play
// agents and account clients against it.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include <cstring>
#include <filesystem>
#include <optional>
#include <thread>

#include "base/timing.h"

#include "net/server/http_server.h"
#include "server/core/endpoints.h"
#include "server/core/hub.h"
#include "server/core/store.h"
#include "server/core/updates.h"
#include "support/server_thread.h"
#include "support/test_client.h"

namespace dorv::server::testing {

using dorv::testing::WsClient;
using nlohmann::json;

class ServerFixture {
 public:
  // `releases` (when given) outlives the fixture; `tls` serves HTTPS and wss with those files.
  // With `offerEvery`, the newest of `releases` is offered to older agents, and the folder
  // looked at that often.
  explicit ServerFixture(HubOptions hubOptions = {}, Releases* releases = nullptr,
                         std::optional<net::server::TlsFiles> tls = std::nullopt,
                         std::optional<timing::Duration> offerEvery = std::nullopt) {
    dir_ = std::filesystem::temp_directory_path() /
           ("dorv-server-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++));
    std::filesystem::create_directories(dir_);
    auto store = Store::open(storePath());
    if (!store) {
      ADD_FAILURE() << store.error().message();
      return;
    }
    store_ = std::move(*store);
    // Agents dial the built-in relay at the public address, so then it names the real port.
    const std::string at = "127.0.0.1:" + std::to_string(hubOptions.relay ? freeLoopbackPort() : 0);
    hubOptions.publicUrl = "http://" + at;
    hub_ = std::make_unique<Hub>(server_.io().get_executor(), *store_, hubOptions);
    auto router = std::make_shared<net::server::Router>();
    if (releases && offerEvery) {
      updates_ = std::make_unique<Updates>(*hub_, *releases);
      updates_->attach();
      asio::co_spawn(server_.io(), updates_->watch(watching_, *offerEvery), asio::detached);
    }
    addRoutes(*router, *hub_, releases, updates_.get());
    net::server::ServerOptions serverOptions;
    serverOptions.listen = at;
    serverOptions.tls = std::move(tls);
    server_.start(router, std::move(serverOptions));
  }

  ~ServerFixture() {
    watching_.cancel();
    server_.stop(std::chrono::seconds(2));
    updates_.reset();
    hub_.reset();
    store_.reset();
    std::filesystem::remove_all(dir_);
  }

  uint16_t port() const { return server_.port(); }
  Store& store() { return *store_; }
  // Touch it only on the server's thread (`onServer`, or a task on its executor).
  Hub& hub() { return *hub_; }
  std::string storePath() const { return (dir_ / "db").string(); }

  // Runs `f` on the server's thread, where the hub lives.
  template <class F>
  auto onServer(F f) {
    using R = decltype(f());
    auto task = [f]() -> Task<R> { co_return f(); };
    return asio::co_spawn(server_.io(), task(), asio::use_future).get();
  }
  size_t pendingStreams() { return onServer([this] { return hub_->pendingStreams(); }); }
  size_t sessions() { return onServer([this] { return hub_->sessionCount(); }); }

  // An account with one API token.
  std::pair<Account, std::string> account(const std::string& name) {
    auto a = store_->createAccount(name);
    EXPECT_TRUE(a) << a.error().message();
    auto token = store_->createApiToken(a->id);
    EXPECT_TRUE(token);
    return {*a, *token};
  }

  Issued machine(const Account& a, const std::string& name) {
    auto issued = store_->registerMachine(a.id, name, "hw-" + name, "windows/amd64");
    EXPECT_TRUE(issued);
    return *issued;
  }

  // Connects as an agent, says hello (with `info` and `held`) and returns after the welcome.
  std::unique_ptr<WsClient> agent(const std::string& token, json info = json::object(),
                                  json held = nullptr, json* welcome = nullptr) {
    auto ws = WsClient::dial(port(), "/v1/agent", dorv::testing::bearer(token));
    if (!ws) return nullptr;
    json hello = {{"v", 1}, {"type", "hello"}, {"info", std::move(info)}};
    if (!held.is_null()) hello["held"] = std::move(held);
    ws->sendText(hello.dump());
    auto text = ws->readTextContaining("\"welcome\"");
    if (!text) return nullptr;
    if (welcome) *welcome = json::parse(*text);
    return ws;
  }

 private:
  static uint16_t freeLoopbackPort() {
    asio::io_context io;
    asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
    return a.local_endpoint().port();
  }

  static int& counter() {
    static int n = 0;
    return n;
  }

  std::filesystem::path dir_;
  dorv::testing::ServerThread server_;
  std::unique_ptr<Store> store_;
  std::unique_ptr<Hub> hub_;
  std::unique_ptr<Updates> updates_;
  Context watching_ = Context::background().withCancel();
};

// The JSON body of an answer (a discarded value when it is none).
inline json bodyOf(const dorv::testing::HttpReply& r) { return json::parse(r.body, nullptr, false); }

// Reads messages until one of type `type` arrives; an empty object when the socket ends.
inline json readType(WsClient& ws, const std::string& type) {
  for (;;) {
    auto m = ws.read();
    if (!m) return json::object();
    if (m->binary) continue;
    json j = json::parse(m->data, nullptr, false);
    if (j.is_object() && j.value("type", "") == type) return j;
  }
}

// A fresh folder, removed with its contents at the end of the test.
struct TempDir {
  TempDir() {
    static int n = 0;
    path = std::filesystem::temp_directory_path() /
           ("dorv-server-files-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
    std::filesystem::create_directories(path);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  std::string file(const std::string& name) const { return (path / name).string(); }
  std::filesystem::path path;
};

// Runs nominal waits faster for the life of a test.
struct TimeScale {
  explicit TimeScale(double f) { timing::setScale(f); }
  ~TimeScale() { timing::setScale(1); }
};

// Test content in which every byte depends on its offset, so a lost, doubled or reordered byte
// shows. It repeats one block of a size no chunk divides, which makes producing and checking it
// a copy and a compare rather than arithmetic per byte.
inline const std::string& patternBlock() {
  static const std::string block = [] {
    std::string b((1 << 20) + 3, '\0');
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<char>(i * 2654435761u >> 13);
    return b;
  }();
  return block;
}

inline void fillPattern(size_t offset, char* out, size_t n) {
  const std::string& block = patternBlock();
  for (size_t done = 0; done < n;) {
    size_t at = (offset + done) % block.size();
    size_t take = std::min(n - done, block.size() - at);
    std::memcpy(out + done, block.data() + at, take);
    done += take;
  }
}

inline bool matchesPattern(size_t offset, std::string_view data) {
  const std::string& block = patternBlock();
  for (size_t done = 0; done < data.size();) {
    size_t at = (offset + done) % block.size();
    size_t take = std::min(data.size() - done, block.size() - at);
    if (std::memcmp(data.data() + done, block.data() + at, take) != 0) return false;
    done += take;
  }
  return true;
}

// Sends `total` bytes from one end while the other checks them, byte for byte.
inline bool carries(WsClient& from, WsClient& to, size_t total) {
  constexpr size_t kChunk = 256 * 1024;
  std::thread sender([&] {
    std::string chunk;
    for (size_t sent = 0; sent < total; sent += chunk.size()) {
      chunk.resize(std::min(kChunk, total - sent));
      fillPattern(sent, chunk.data(), chunk.size());
      if (!from.sendBinary(chunk)) return;
    }
  });
  size_t got = 0;
  bool exact = true;
  dorv::testing::ClientMessage m;
  while (got < total) {
    if (!to.read(m) || !m.binary) break;
    exact = exact && matchesPattern(got, m.data);
    got += m.data.size();
  }
  sender.join();
  return exact && got == total;
}

// A device session between two fresh agents A (exporter) and B (importer), up to the attach.
struct Session {
  Session(ServerFixture& server, const std::string& accountName) : server(server) {
    auto [account, apiToken] = server.account(accountName);
    exporter = server.machine(account, "A");
    importer = server.machine(account, "B");
    a = server.agent(exporter.token);
    b = server.agent(importer.token);
    json body = {{"BusID", "2-1"}, {"Machine", exporter.machine.id}, {"Target", importer.machine.id}};
    auto r = dorv::testing::httpCall(server.port(), "POST", "/api/connect", body.dump(), dorv::testing::bearer(apiToken));
    EXPECT_EQ(r.status, 200) << r.body;
    json exportMsg = readType(*a, "session.export");
    id = exportMsg.value("session", "");
    gen = exportMsg.value("gen", int64_t(0));
    json ready = {{"v", 1}, {"type", "session.state"}, {"session", id}, {"gen", gen}, {"state", "exporter_ready"}};
    a->sendText(ready.dump());
    attach = readType(*b, "session.attach");
  }

  ServerFixture& server;
  Issued exporter, importer;
  std::unique_ptr<WsClient> a, b;
  std::string id;
  int64_t gen = 0;
  json attach;
};

}  // namespace dorv::server::testing
