// Export sessions end to end: the agent's core with its relays, sharing and export sessions on a
// simulated computer whose `simtool usbipd-server` serves the flash drive, the reference server's
// core on a thread of its own, and a test importer that speaks the importer's side of the server
// stream: the stream dial, the E2E initiator, then USB/IP through a loopback listener of its own.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/use_future.hpp>

#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "agent/control/agent.h"
#include "agent/local_state/local_state.h"
#include "agent/relays/relays.h"
#include "agent/sessions/device_sessions.h"
#include "agent/sharing/sharing.h"
#include "agent/state/data_files.h"
#include "agent/state/e2e_key.h"
#include "agent/tools/usbipd.h"
#include "base/bytes.h"
#include "base/task_group.h"
#include "e2e/handshake.h"
#include "e2e/keys.h"
#include "integration/server/server_fixture.h"
#include "net/net_conn.h"
#include "net/tcp_stream.h"
#include "net/websocket.h"
#include "relay/pipe.h"
#include "sim/usbip/bot_initiator.h"
#include "sim/usbip/usb_host.h"
#include "support/child_process.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/manual_time.h"
#include "support/read_to_end.h"
#include "support/sim_world.h"

namespace dorv::agent {
namespace {

using dorv::server::testing::json;
using dorv::server::testing::readType;
using dorv::server::testing::ServerFixture;
using dorv::testing::bearer;
using dorv::testing::httpCall;
using dorv::testing::WsClient;
using namespace std::chrono_literals;

constexpr const char* kFlashBus = "1-3";
constexpr const char* kFlashId = "USB\\VID_0781&PID_5567\\4C530001";
// 65536 bytes are 128 blocks of 512. The tests compare at most the first 64 blocks, so those
// comparisons stay inside the pattern.
constexpr size_t kPatternBytes = 64 << 10;

// Port 0 makes the system choose. The acceptor is closed on return, so usbipd-server can bind the
// number.
uint16_t freePort() {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

// Waits (real time, polling) until `done` holds.
bool within(std::chrono::milliseconds limit, const std::function<bool()>& done) {
  // The condition is tried before the time is looked at, so one that already holds returns at
  // once, without a sleep.
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// A USB/IP import request is 40 bytes: version 0x0111, operation 0x8003, four zero status bytes,
// then the bus id in a field of 32 bytes. "1-3" fills bytes 8 to 10 and the rest stays zero. The
// bus id must fit into the 32 bytes.
Bytes importRequest(const std::string& busid) {
  Bytes r = {0x01, 0x11, 0x80, 0x03, 0, 0, 0, 0};
  r.resize(r.size() + 32, 0);
  std::copy(busid.begin(), busid.end(), r.begin() + 8);
  return r;
}

// The exporting computer: a world with the flash drive bound and shared, its usbipd-server on a
// port of its own, and the agent's core connected to the server.
class ExportSession : public ::testing::Test {
 protected:
  // The order matters. The environment and the machine file point into the simulated world before
  // anything reads them, usbipd runs and the flash drive is bound before the agent starts, and the
  // importer is already connected when the exporter comes online.
  void SetUp() override {
    dataDir_ = pc_.root() + "/dorv-data";
    std::filesystem::create_directories(dataDir_);
    ::setenv("DORV_DIR", dataDir_.c_str(), 1);
    setMachineFilePath(dataDir_ + "/machine.json");
    writeDiskPattern();
    usbipdPort_ = freePort();
    ::setenv("DORV_USBIPD_PORT", std::to_string(usbipdPort_).c_str(), 1);
    startUsbipd();
    bindFlash();

    auto [account, apiToken] = server_.account("anna");
    account_ = account;
    apiToken_ = apiToken;
    exporter_ = server_.machine(account_, "PC-A");
    importer_ = server_.machine(account_, "PC-B");
    // The importer is played by the test, so the test makes its key pair. The public half goes to
    // the server when the importer connects; the private half is used in importerStream().
    importerKey_ = *e2e::keyPairOf(e2e::newPrivateKey());
    importerCtl_ = server_.agent(importer_.token, {{"e2e", hexEncode(importerKey_.pub)}});
    ASSERT_NE(importerCtl_, nullptr);
    // Some messages come late, such as the "session.detach" that needs two inventory passes 3 s
    // apart.
    importerCtl_->setReadTimeoutMs(30000);
    startAgent();
    // The hub belongs to the server's thread, so it is asked there and not from the test thread.
    // Without this wait, a connect request could come before the exporter is online.
    ASSERT_TRUE(within(10s, [&] {
      return server_.onServer([&] { return server_.hub().online(exporter_.machine.id); });
    }));
  }

  void TearDown() override {
    // The agent stops first, while the usbipd it may still be talking to is running. The settings
    // of the process are cleared last, so they do not leak into the next test.
    stopAgent();
    usbipd_.reset();
    setMachineFilePath("");
    ::unsetenv("DORV_USBIPD_PORT");
    ::unsetenv("DORV_DIR");
  }

  void writeDiskPattern() {
    const std::string image = pc_.fsPath("disks/flash.img");
    std::filesystem::create_directories(std::filesystem::path(image).parent_path());
    pattern_.resize(kPatternBytes);
    // The fixed seed gives the same bytes on every run, so a mismatch can be reproduced.
    std::mt19937 random(19);
    for (auto& b : pattern_) b = static_cast<uint8_t>(random());
    std::ofstream out(image, std::ios::binary);
    out.write(reinterpret_cast<const char*>(pattern_.data()), static_cast<std::streamsize>(pattern_.size()));
    out.close();
    // Grows the image to 64 MiB, which is 131072 blocks. What follows the pattern reads as zeros,
    // so long reads past the first 64 KiB still succeed.
    std::filesystem::resize_file(image, 64 << 20);
  }

  void startUsbipd() {
    auto child = testing::ChildProcess::start({testing::SimWorld::simtoolPath(), "usbipd-server", "--root",
                                               pc_.root(), "--port", std::to_string(usbipdPort_)});
    ASSERT_TRUE(child) << child.error().message();
    usbipd_ = std::move(*child);
    // The process exists before it listens, so connecting is tried until it works. Each try uses a
    // new socket, and the probe is closed again at once.
    ASSERT_TRUE(within(10s, [&] {
      asio::io_context io;
      asio::ip::tcp::socket s(io);
      boost::system::error_code ec;
      s.connect({asio::ip::make_address("127.0.0.1"), usbipdPort_}, ec);
      return !ec;
    })) << usbipd_->output();
  }

  // Runs on a private io_context because the agent and its thread do not exist yet. It also sets
  // shares_, which startAgent() reads.
  void bindFlash() {
    asio::io_context io;
    auto bound = asio::co_spawn(io, tools::bind(Context::background(), kFlashBus, true,
                                                tools::HostVolumes::simple()),
                                asio::use_future);
    // Returns once the binding is over, so the future is ready and get() does not block.
    io.run();
    ASSERT_FALSE(bound.get()) << "binding the flash drive";
    shares_ = dataDir_ + "/shares.json";
  }

  // The components are added to the core before Run is spawned, and the thread that drives io_
  // starts last. Until then everything happens on the test thread, so the setup needs no locking.
  void startAgent() {
    AgentConfig cfg;
    cfg.Server = "http://127.0.0.1:" + std::to_string(server_.port());
    cfg.Token = exporter_.token;
    core_ = Agent::New(io_.get_executor(), cfg);
    auto relays = std::make_shared<Relays>(*core_);
    auto store = Shares::load(shares_);
    // The flash drive is marked as shared before the store is handed over, so Sharing knows it
    // from its first pass.
    store->set(kFlashId, true);
    sharing_ = std::make_shared<Sharing>(*core_, std::move(store), tools::HostVolumes::simple());
    core_->add(std::make_shared<LocalState>(*core_));
    core_->add(relays);
    core_->add(sharing_);
    exports_ = addDeviceSessions(*core_, *sharing_, *relays, tools::HostVolumes::simple()).exports;
    life_ = Context::background().withCancel();
    asio::co_spawn(io_, core_->Run(life_), [](std::exception_ptr, Error) {});
    // io_.run() returns when the core and its components have no work left, which is what
    // stopAgent() waits for.
    thread_ = std::thread([this] { io_.run(); });
  }

  void stopAgent() {
    life_.cancel();
    // SetUp can fail before the thread was started; there is nothing to join then.
    if (thread_.joinable()) thread_.join();
  }

  // Asks the server to export the flash drive to PC-B; the session id.
  std::string connect(const std::string& busid = kFlashBus) {
    // "machine" is the computer that has the device, "target" the one that is to receive it.
    json body = {{"busid", busid}, {"machine", exporter_.machine.id}, {"target", importer_.machine.id}};
    auto reply = httpCall(server_.port(), "POST", "/api/connect", body.dump(), bearer(apiToken_));
    EXPECT_EQ(reply.status, 200) << reply.body;
    return json::parse(reply.body, nullptr, false).value("id", "");
  }

  // The importer's end: a server stream, or with the relay record of "session.attach" a relay
  // stream claimed with "stream.want", then the E2E initiator against the exporter's key.
  Task<Result<std::shared_ptr<net::Stream>>> importerStream(std::string session, bool encrypt,
                                                            json relay) {
    // A null `relay` dials the server stream, authorised by the importer's machine token.
    // Otherwise the relay is dialled with the ticket from the relay record, and no token is sent.
    auto executor = co_await asio::this_coro::executor;
    net::WsDialOptions options;
    const std::string base = "ws://127.0.0.1:" + std::to_string(server_.port());
    const std::string streamId(32, 'e');
    const std::string ticket = relay.is_object() ? relay.value("ticket", "") : "";
    std::string url = base + "/v1/relay?stream=" + streamId + "&ticket=" + ticket;
    if (relay.is_null()) {
      options.headers = {{"Authorization", "Bearer " + importer_.token}};
      url = base + "/v1/stream?session=" + session;
    }
    const Context ctx = Context::background();
    auto dialed = co_await net::dialWebSocket(ctx, std::move(url), std::move(options));
    if (!dialed.ws) co_return dialed.err;
    std::shared_ptr<net::Stream> plain =
        net::NetConn(executor, ctx, std::shared_ptr<net::WebSocket>(std::move(dialed.ws)));
    if (!relay.is_null()) {
      // The relay connection alone belongs to no session. This message on the control connection
      // names the same stream id as the URL and so ties the two together. It carries gen_, so
      // connectAndAttach() must have run before.
      const json want = {{"v", 1}, {"type", "stream.want"}, {"session", session},
                         {"stream", streamId}, {"gen", gen_}};
      importerCtl_->sendText(want.dump());
      uint8_t ack = 0;
      // The relay confirms with a single byte of value 1. It has to be read here, or the handshake
      // would take it for the start of the peer's answer.
      Error acked = co_await net::readFull(*plain, std::span<uint8_t>(&ack, 1));
      if (acked) co_return acked;
      if (ack != 1) co_return Error::make("bad relay ack");
    }
    // Lets a test speak plain USB/IP to an exporter that expects the handshake.
    if (!encrypt) co_return plain;
    const std::string peer = e2ePub();
    // Both ends must name the same session and know each other's public key. The test runs in the
    // agent's process, so e2ePub() gives the exporter's key.
    auto conn = co_await e2e::handshake(plain, importerKey_.priv, peer, session, e2e::Role::initiator);
    if (!conn) co_return conn.error();
    co_return std::shared_ptr<net::Stream>(std::move(*conn));
  }

  // What the importer's usbip sees: a loopback listener piped to `stream`, imported from.
  // A coroutine of its own, not a lambda's: the task keeps the stream alive however the import
  // that started it ends.
  static Task<void> bridge(std::shared_ptr<asio::ip::tcp::acceptor> acceptor, std::shared_ptr<net::Stream> stream) {
    auto [ec, socket] = co_await acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    net::TcpStream local(std::move(socket));
    co_await relay::PipeObserved(local, *stream);
  }

  static Task<Result<std::unique_ptr<usbipsim::UsbipClient>>> importThrough(
      TaskGroup& bridges, std::shared_ptr<net::Stream> stream, std::string busid) {
    auto executor = co_await asio::this_coro::executor;
    auto acceptor = std::make_shared<asio::ip::tcp::acceptor>(
        executor, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const uint16_t port = acceptor->local_endpoint().port();
    bridges.spawn("test importer: local listener", bridge(acceptor, stream));
    usbipsim::ClientOptions options;
    const std::string host = "127.0.0.1";
    co_return co_await usbipsim::UsbipClient::import(executor, host, port, busid, options);
  }

  // The flash drive imported on a new stream of the session (through the relay when given) and
  // enumerated, with its disk ready to read.
  struct ImportedDisk {
    // Members are destroyed in reverse order, so the disk goes before the client it was built on,
    // and the client before the stream.
    std::shared_ptr<net::Stream> stream;
    std::unique_ptr<usbipsim::UsbipClient> client;
    std::unique_ptr<usbipsim::BotInitiator> disk;
  };
  // Goes from stream to import to enumeration to the bulk endpoints of the mass-storage interface,
  // and returns the first error on the way. The pipe runs in the caller's `bridges`, which the
  // caller must join after closing the client.
  Task<Result<ImportedDisk>> importDisk(TaskGroup& bridges, std::string session, json relay) {
    ImportedDisk imported;
    auto stream = co_await importerStream(session, true, relay);
    if (!stream) co_return stream.error();
    imported.stream = *stream;
    auto client = co_await importThrough(bridges, imported.stream, kFlashBus);
    if (!client) co_return client.error();
    imported.client = std::move(*client);
    auto device = co_await usbipsim::enumerate(*imported.client, 5s);
    if (!device) co_return device.error();
    auto bulk = device->massStorage();
    if (!bulk) co_return Error::make("no mass-storage interface");
    imported.disk = std::make_unique<usbipsim::BotInitiator>(*imported.client, bulk->in, bulk->out, 5s);
    co_return imported;
  }

  static Task<Result<Bytes>> readFirstBlocks(usbipsim::BotInitiator& disk, uint32_t blocks) {
    // The drive is asked whether it is ready first, so a drive that is not shows up as that error
    // and not as a failed read.
    Error ready = co_await disk.testUnitReady();
    if (ready) co_return ready;
    co_return co_await disk.read(0, blocks);
  }

  // One import on a new stream of the session (through the relay when given), and the disk's
  // first blocks read through it.
  Result<Bytes> importAndRead(const std::string& session, uint32_t blocks = 64, json relay = nullptr) {
    // The default `relay` is JSON null, which importerStream() takes as the server stream.
    return run([&]() -> Task<Result<Bytes>> {
      TaskGroup bridges(co_await asio::this_coro::executor, "test importer");
      json via = relay;
      auto imported = co_await importDisk(bridges, session, via);
      if (!imported) co_return imported.error();
      auto read = co_await readFirstBlocks(*imported->disk, blocks);
      // Closing the client ends the pipe behind it. Joining first would wait for a pipe that still
      // has an open end.
      imported->client->close();
      co_await bridges.join();
      co_return read;
    }());
  }

  // Sends `request` on a new stream of the session (through the relay when given) and reads
  // what comes back until it ends.
  std::string exchange(const std::string& session, bool encrypt, const Bytes& request,
                       json relay = nullptr) {
    return run([&]() -> Task<std::string> {
      json via = relay;
      auto stream = co_await importerStream(session, encrypt, via);
      if (!stream) co_return "no stream: " + stream.error().message();
      Error wrote = co_await (*stream)->write(request);
      if (wrote) co_return "write: " + wrote.message();
      (*stream)->setReadDeadline(timing::now() + std::chrono::seconds(20));
      std::string got = co_await dorv::testing::readToEnd(**stream);
      (*stream)->close();
      co_return got;
    }());
  }

  // Connects and waits for the importer's "session.attach"; the session id.
  std::string connectAndAttach() {
    const std::string session = connect();
    // Leaves the message in attach_ and its generation in gen_. Relay streams and the detach reply
    // need both, so tests using those begin with this call and not with connect().
    attach_ = readType(*importerCtl_, "session.attach");
    EXPECT_EQ(attach_.value("session", ""), session);
    gen_ = attach_.value("gen", int64_t(0));
    return session;
  }

  // Sends `requests` one after the other on a new encrypted stream of the session, reading
  // `answers[i]` bytes after each; what came back in all, until the stream ended.
  std::string converse(const std::string& session, const std::vector<Bytes>& requests,
                       const std::vector<size_t>& answers) {
    return run([&]() -> Task<std::string> {
      json viaServer;
      auto stream = co_await importerStream(session, true, viaServer);
      if (!stream) co_return "no stream: " + stream.error().message();
      std::string got;
      (*stream)->setReadDeadline(timing::now() + std::chrono::seconds(20));
      for (size_t i = 0; i < requests.size(); ++i) {
        Error wrote = co_await (*stream)->write(requests[i]);
        if (wrote) co_return got + "write: " + wrote.message();
        std::string answer(i < answers.size() ? answers[i] : 0, '\0');
        auto into = std::span(reinterpret_cast<uint8_t*>(answer.data()), answer.size());
        Error read = co_await net::readFull(**stream, into);
        if (read) co_return got + "read: " + read.message();
        got += answer;
      }
      got = co_await dorv::testing::readToEnd(**stream, std::move(got));
      (*stream)->close();
      co_return got;
    }());
  }

  json sessionState(const std::string& session) {
    auto reply = httpCall(server_.port(), "GET", "/api/state", "", bearer(apiToken_));
    json state = json::parse(reply.body, nullptr, false);
    // A session that is not listed gives an empty object, so callers can ask for a field with a
    // default.
    for (const auto& s : state.value("sessions", json::array())) {
      if (s.value("id", "") == session) return s;
    }
    return json::object();
  }

  // The client address usbipd reports for the flash drive; empty when none holds it.
  std::string flashClient() {
    json tree = pc_.state("devtree.json");
    // On this copy, operator[] adds missing keys as null instead of failing, so a drive without a
    // client entry gives "".
    const json& client = tree["nodes"][kFlashId]["usbipd"]["client"];
    return client.is_string() ? client.get<std::string>() : "";
  }

  // Imports the flash drive straight from usbipd, as a pipe of the agent's would, and keeps it.
  void holdFlashInUsbipd() {
    // The socket is a member of the fixture, so the import lasts beyond this call and keeps the
    // device taken.
    holder_.connect({asio::ip::make_address("127.0.0.1"), usbipdPort_});
    const Bytes request = importRequest(kFlashBus);
    asio::write(holder_, asio::buffer(request));
    // A successful reply is a header of 8 bytes and a device record of 312.
    std::vector<uint8_t> reply(8 + 312);
    asio::read(holder_, asio::buffer(reply));
    // Bytes 4 to 7 are the status in network order; its values here are small, so the last byte
    // tells success from failure.
    ASSERT_EQ(reply[7], 0) << "the holder's import";
  }

  bool flashBound() {
    json tree = pc_.state("devtree.json");
    const json& u = tree["nodes"][kFlashId]["usbipd"];
    // Reads the binding that persists, which stays whether or not a client is using the device.
    return u.contains("persisted_guid") && !u["persisted_guid"].is_null();
  }

  // Drives one task to its end on an io_context of its own, on the test thread, while the agent
  // goes on working on its thread. An exception in the task is thrown again out of io.run(). The
  // optional spares T a default constructor.
  template <class T>
  static T run(Task<T> task) {
    asio::io_context io;
    std::optional<T> out;
    auto body = [&]() -> Task<void> { out.emplace(co_await std::move(task)); };
    asio::co_spawn(io, body(), [](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
    });
    io.run();
    return std::move(*out);
  }

  // Static because server_ is initialised with it, while the fixture is still being built.
  static dorv::server::HubOptions withRelay() {
    dorv::server::HubOptions options;
    options.relay = true;
    return options;
  }

  // Declared first: dataDir_ and the disk image lie in this world, and it is destroyed after
  // everything declared below it.
  testing::SimWorld pc_{{.devices = {"flash", "loopback"}}};
  ServerFixture server_{withRelay()};
  std::string dataDir_, shares_;
  std::vector<uint8_t> pattern_;
  uint16_t usbipdPort_ = 0;
  std::unique_ptr<testing::ChildProcess> usbipd_;
  dorv::server::Account account_;
  std::string apiToken_;
  dorv::server::Issued exporter_, importer_;
  e2e::KeyPair importerKey_;
  std::unique_ptr<WsClient> importerCtl_;
  asio::io_context holderIo_;
  // Needs holderIo_ to be declared before it.
  asio::ip::tcp::socket holder_{holderIo_};  // a client of usbipd that is not the agent
  json attach_;      // the importer's last "session.attach"
  int64_t gen_ = 0;  // its generation

  // Driven by thread_ alone. The importer's tasks use the private context in run(), so a blocked
  // test does not hold up the agent.
  asio::io_context io_;
  std::shared_ptr<Agent> core_;
  std::shared_ptr<Sharing> sharing_;
  std::shared_ptr<Exports> exports_;
  Context life_ = Context::background();
  std::thread thread_;
};

TEST_F(ExportSession, TheImporterReadsTheDiskByteExactThroughTheEncryptedServerStream) {
  const std::string session = connect();
  json attach = readType(*importerCtl_, "session.attach");
  ASSERT_EQ(attach.value("session", ""), session);
  EXPECT_EQ(attach.value("peer", ""), e2ePub());
  EXPECT_TRUE(exports_->exportingBus(kFlashBus));

  // The export is ready before any importer stream exists; streams come and go on it afterwards.
  EXPECT_EQ(sessionState(session).value("state", ""), "exporter_ready");

  auto read = importAndRead(session);
  ASSERT_TRUE(read) << read.error().message();
  // 64 blocks are 32768 bytes, half of the pattern. The size is checked first because std::equal
  // below is bounded only by what was read.
  ASSERT_EQ(read->size(), 64u * 512);
  EXPECT_TRUE(std::equal(read->begin(), read->end(), pattern_.begin()));
}

TEST_F(ExportSession, TheImporterReadsTheDiskByteExactThroughTheServersRelay) {
  testing::ScopedLogCapture logs;
  const std::string session = connectAndAttach();
  // Checked first: without the relay record, importAndRead() would take the server stream and
  // prove nothing about the relay.
  ASSERT_TRUE(attach_.contains("relay")) << attach_.dump();
  auto read = importAndRead(session, 64, attach_["relay"]);
  ASSERT_TRUE(read) << read.error().message();
  ASSERT_EQ(read->size(), 64u * 512);
  EXPECT_TRUE(std::equal(read->begin(), read->end(), pattern_.begin()));
  EXPECT_TRUE(logs->withMessage("server stream").empty());  // the relay carried it
  EXPECT_TRUE(logs->withMessage("relay dial").empty());
}

TEST_F(ExportSession, RequestsOtherThanTheSessionsImportAreRefusedBeforeUsbipd) {
  testing::ScopedLogCapture logs;
  const std::string session = connectAndAttach();
  // Version 0x0111, reply code 0x0003, status 1. The length is given because the string contains
  // zero bytes and would otherwise end at the first of them.
  const std::string refusedReply("\x01\x11\x00\x03\x00\x00\x00\x01", 8);
  struct Case {
    std::string name;
    bool encrypt;
    Bytes request;
    std::string answer;
    json relay = nullptr;
  };
  const std::vector<Case> cases = {
      {"an import of another bus id", true, importRequest("1-5"), refusedReply},
      {"a device list", true, Bytes{0x01, 0x11, 0x80, 0x05, 0, 0, 0, 0}, refusedReply},
      {"another bus id through the relay", true, importRequest("1-5"), refusedReply, attach_["relay"]},
      // The session has a peer: plain USB/IP never reaches the gate.
      {"no E2E hello", false, importRequest(kFlashBus), ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(exchange(session, c.encrypt, c.request, c.relay), c.answer) << c.name;
  }
  // Three of the four cases pass the handshake and are refused by their request, one of them
  // through the relay. The fourth fails in the handshake, which is counted on the next line.
  EXPECT_EQ(logs->withMessage("usbip request refused").size(), 3u);
  EXPECT_EQ(logs->withMessage("E2E handshake").size(), 1u);
  EXPECT_TRUE(logs->withMessage("export stream closed").empty());  // no pipe to usbipd
  // The export stays ready for the next stream.
  auto read = importAndRead(session, 8);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_TRUE(std::equal(read->begin(), read->end(), pattern_.begin()));
}

TEST_F(ExportSession, ASecondRequestOnTheSameStreamNeverReachesUsbipd) {
  testing::ScopedLogCapture logs;
  const std::string session = connectAndAttach();
  const size_t importReply = 8 + 312;
  // The second request is tried with the session's own bus id and with a foreign one: it is
  // refused for being second, whatever it names.
  for (const std::string second : {kFlashBus, "1-5"}) {
    const std::vector<Bytes> requests = {importRequest(kFlashBus), importRequest(second)};
    const std::vector<size_t> answers = {importReply};
    // usbipd's answer to the first, then the end of the stream.
    const std::string got = converse(session, requests, answers);
    // The size is that of the first reply alone, 320 bytes, so the second request got no answer,
    // not even a refusal.
    ASSERT_EQ(got.size(), importReply) << second << ": " << got;
    EXPECT_EQ(got.substr(0, 8), std::string("\x01\x11\x00\x03\x00\x00\x00\x00", 8)) << second;
    // usbipd lets go of the device once the stream is closed.
    EXPECT_TRUE(within(10s, [&] { return flashClient().empty(); })) << second;
  }
  auto refused = logs->withMessage("usbip request refused");
  // One refusal for each pass of the loop.
  ASSERT_EQ(refused.size(), 2u);
  for (const auto& r : refused) {
    EXPECT_EQ(std::get<std::string>(*testing::LogCapture::attr(r, "err")), "usbip: request denied: op 0x8003");
  }
  // Nothing of the second request reached usbipd: it read no request it could not parse.
  EXPECT_EQ(usbipd_->output().find("malformed request"), std::string::npos) << usbipd_->output();
  auto read = importAndRead(session, 8);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_TRUE(std::equal(read->begin(), read->end(), pattern_.begin()));
}

TEST_F(ExportSession, AStaleLoopbackClientOfUsbipdIsCutAndTheExportGoesOn) {
  testing::ScopedLogCapture logs;
  // Taken before the session exists, so the export finds the device held while it is getting ready
  // and cuts that client.
  holdFlashInUsbipd();
  ASSERT_TRUE(within(5s, [&] { return flashClient() == "127.0.0.1"; }));
  const std::string session = connectAndAttach();  // "session.attach" follows "exporter_ready"
  EXPECT_EQ(logs->withMessage("export: cut the stale import").size(), 1u);
  EXPECT_EQ(logs->withMessage("export: the previous import let go").size(), 1u);
  auto read = importAndRead(session, 8);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_TRUE(std::equal(read->begin(), read->end(), pattern_.begin()));
}

TEST_F(ExportSession, AnImportUsbipdFindsBusyIsReportedWithTheProgramThatHoldsTheDevice) {
  testing::ScopedLogCapture logs;
  // Windows recorded that explorer.exe vetoed the device's removal a moment ago.
  pc_.editState("devtree.json", [](json& tree) {
    // The event names the flash drive's own instance id, which links the program to this device.
    tree["events"] = json::array({{{"at_unix", 0},
                                   {"message", "The application \\Device\\HarddiskVolume3\\Windows\\explorer.exe "
                                               "with process id 4711 stopped the removal or ejection for the "
                                               "device USB\\VID_0781&PID_5567\\4C530001."}}});
  });
  const std::string session = connectAndAttach();
  // Taken after the export became ready, so it is not cut as stale; the importer's request meets a
  // busy device instead.
  holdFlashInUsbipd();
  // The same header as a refusal but with status 2, which is usbipd's own answer passed on to the
  // importer.
  const std::string busyReply("\x01\x11\x00\x03\x00\x00\x00\x02", 8);
  EXPECT_EQ(exchange(session, true, importRequest(kFlashBus)), busyReply);
  // "step" "busy" at once, then again with the names.
  EXPECT_TRUE(within(20s, [&] { return sessionState(session).value("error", "") == "explorer.exe"; }))
      << sessionState(session).dump();
  EXPECT_EQ(sessionState(session).value("state", ""), "step");
  auto busy = logs->withMessage("export: usbipd busy");
  ASSERT_EQ(busy.size(), 1u);
  EXPECT_EQ(std::get<std::string>(*testing::LogCapture::attr(busy[0], "apps")), "explorer.exe");
  // Busy is reported as a step of the session and does not end it.
  EXPECT_TRUE(exports_->exportingBus(kFlashBus));  // the session goes on
}

TEST_F(ExportSession, AnImporterThatVanishesEndsOnlyItsStreamAndTheNextOneWorks) {
  testing::ScopedLogCapture logs;
  const std::string session = connectAndAttach();
  // The importer goes mid-transfer: its stream ends under a large read.
  auto cut = run([&]() -> Task<Error> {
    TaskGroup bridges(co_await asio::this_coro::executor, "test importer");
    json viaServer;
    auto imported = co_await importDisk(bridges, session, viaServer);
    if (!imported) co_return imported.error();
    // 2048 blocks are 1 MiB, enough for the read to be under way when the stream closes. The task
    // starts when it is awaited below, together with vanish().
    auto reading = imported->disk->read(0, 2048);
    auto vanish = [&]() -> Task<void> {
      co_await testing::realPause(30ms);
      imported->stream->close();
    };
    using namespace asio::experimental::awaitable_operators;
    // Waits for both. The result of the read is dropped on purpose, since it depends on how far
    // the transfer got.
    co_await (std::move(reading) && vanish());
    imported->client->close();
    co_await bridges.join();
    co_return Error();
  }());
  // An error here comes from setting up the import, not from the cut itself.
  EXPECT_FALSE(cut) << cut.message();
  EXPECT_TRUE(within(10s, [&] { return !logs->withMessage("export stream closed").empty(); }));
  EXPECT_TRUE(exports_->exportingBus(kFlashBus));
  // Losing an importer leaves the device bound, so the next stream needs no new preparation.
  EXPECT_TRUE(flashBound());
  auto read = importAndRead(session, 8);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_TRUE(std::equal(read->begin(), read->end(), pattern_.begin()));
}

TEST_F(ExportSession, DetachWhileDataFlowsEndsTheExportAndItsStreams) {
  const std::string session = connectAndAttach();
  auto outcome = run([&]() -> Task<Error> {
    TaskGroup bridges(co_await asio::this_coro::executor, "test importer");
    json viaServer;
    auto imported = co_await importDisk(bridges, session, viaServer);
    if (!imported) co_return imported.error();
    // Reads until the stream ends; the detach comes from the account meanwhile, and reaches
    // the exporter once the importer has detached.
    std::thread detach([&] {
      // Leaves time for some reads to succeed. It has a thread of its own because these HTTP and
      // control calls block, which would stop the reads on this one.
      std::this_thread::sleep_for(200ms);
      httpCall(server_.port(), "POST", "/api/sessions/" + session + "/disconnect", "", bearer(apiToken_));
      // The importer must be told first. Its "detached" answer, with the session's generation, is
      // what lets the server go on to the exporter.
      readType(*importerCtl_, "session.detach");
      importerCtl_->sendText(json{{"v", 1}, {"type", "session.state"}, {"session", session}, {"gen", gen_},
                                  {"state", "detached"}}.dump());
    });
    Error ended;
    // The count is a limit for a stream that never ends: `ended` then stays empty and the check on
    // the outcome fails.
    for (int i = 0; i < 10000 && !ended; ++i) {
      auto blocks = co_await imported->disk->read(0, 64);
      if (!blocks) ended = blocks.error();
    }
    // The thread uses locals of this coroutine by reference, so it has to finish before they go.
    detach.join();
    imported->client->close();
    co_await bridges.join();
    co_return ended;
  }());
  // An error is the wanted result here: the reads went on until the stream broke.
  EXPECT_TRUE(outcome) << "the stream outlived the detach";
  EXPECT_FALSE(exports_->exportingBus(kFlashBus));
  EXPECT_EQ(server_.sessions(), 0u);
  // Still shared: the device stays bound for the next session.
  EXPECT_TRUE(flashBound());
}

TEST_F(ExportSession, ADeviceUnpluggedDuringTheSessionEndsItAsRemoved) {
  testing::ScopedLogCapture logs;
  const std::string session = connectAndAttach();
  auto read = importAndRead(session, 8);  // usbipd answered: the start window is over
  ASSERT_TRUE(read) << read.error().message();
  // Takes the drive out of the simulated device tree while the agent keeps running, as pulling the
  // plug would.
  pc_.editState("devtree.json", [](json& tree) { tree["nodes"][kFlashId]["present"] = false; });
  // Two inventory passes without the device, 3 s apart.
  json detach = readType(*importerCtl_, "session.detach");
  EXPECT_EQ(detach.value("session", ""), session);
  auto failed = logs->withMessage("session failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(std::get<std::string>(*testing::LogCapture::attr(failed[0], "err")), "SOURCE_DEVICE_REMOVED");
  EXPECT_FALSE(exports_->exportingBus(kFlashBus));
  // The session is over, but the account still sees why.
  EXPECT_EQ(server_.sessions(), 0u);
  // The server counts no running session any more, yet its state still lists this one with the
  // reason it failed.
  EXPECT_EQ(sessionState(session).value("state", ""), "failed");
  EXPECT_EQ(sessionState(session).value("error", ""), "SOURCE_DEVICE_REMOVED");
}

TEST_F(ExportSession, WithoutUsbipdTheStreamEndsAndTheExportStays) {
  testing::ScopedLogCapture logs;
  const std::string session = connectAndAttach();
  // Stopped after the export is ready, so the missing usbipd is first noticed when a stream needs
  // it.
  usbipd_->stop();
  // An empty answer means the stream and the handshake worked and the exporter then closed without
  // a reply; a failed dial by the importer would have come back as text.
  EXPECT_EQ(exchange(session, true, importRequest(kFlashBus)), "");
  EXPECT_EQ(logs->withMessage("usbipd dial").size(), 1u);
  EXPECT_TRUE(exports_->exportingBus(kFlashBus));
}

}  // namespace
}  // namespace dorv::agent
