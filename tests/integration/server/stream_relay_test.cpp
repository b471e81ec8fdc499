/*
 * Drives the two ways bytes cross the server between an importer and an exporter: `/v1/stream`,
 * opened with machine tokens, and `/v1/relay`, opened with tickets. The paired tests start from a
 * `Session` already at the attach, and the importer dials first. The server then sends
 * `stream.open` to the exporter's agent, and the exporter dials with the token or ticket found in
 * it. What follows checks refusals, bytes both ways, and that closing or waiting too long leaves
 * no pending stream.
 */
#include <gtest/gtest.h>

#include <thread>

#include "base/timing.h"
#include "integration/server/server_fixture.h"

namespace dorv::server::testing {
namespace {

using dorv::testing::bearer;

TEST(ServerStream, JoinsImporterAndExporterAndCarriesBytesBothWays) {
  ServerFixture server;
  Session s(server, "s1");
  auto importer = WsClient::dial(server.port(), "/v1/stream?session=" + s.id, bearer(s.importer.token));
  ASSERT_NE(importer, nullptr);
  json open = readType(*s.a, "stream.open");
  EXPECT_EQ(open.value("session", ""), s.id);
  EXPECT_EQ(open.value("gen", int64_t(0)), s.gen);
  std::string stream = open.value("stream", ""), token = open.value("token", "");
  ASSERT_FALSE(stream.empty() || token.empty());

  // Each row spoils one part of a request. They run while the stream still waits for its exporter,
  // so the good dial below also shows that failed tries spend neither the stream nor its token.
  struct Refusal {
    std::string target, token;
    int status;
  } refusals[] = {
      {"/v1/stream?stream=" + stream + "&token=wrong", s.exporter.token, 403},
      {"/v1/stream?stream=" + stream + "&token=" + token, s.importer.token, 403},
      {"/v1/stream?stream=nothing&token=" + token, s.exporter.token, 404},
      {"/v1/stream?session=nothing", s.importer.token, 404},
      {"/v1/stream?session=" + s.id, s.exporter.token, 404},
      {"/v1/stream", s.importer.token, 400},
      {"/v1/stream?stream=" + stream + "&token=" + token, "dmt_bad", 401},
  };
  for (const auto& r : refusals) {
    int status = 0;
    EXPECT_EQ(WsClient::dial(server.port(), r.target, bearer(r.token), &status), nullptr) << r.target;
    EXPECT_EQ(status, r.status) << r.target;
  }

  auto exporter = WsClient::dial(server.port(), "/v1/stream?stream=" + stream + "&token=" + token,
                                 bearer(s.exporter.token));
  ASSERT_NE(exporter, nullptr);
  // 2 << 20 is 2,097,152 bytes, sent as eight chunks of 256 KiB. The pattern block has 1,048,579
  // bytes, so the run passes its end once and the chunks never line up with it.
  EXPECT_TRUE(carries(*importer, *exporter, 2 << 20));
  EXPECT_TRUE(carries(*exporter, *importer, 2 << 20));
  // The token was for one use.
  int status = 0;
  EXPECT_EQ(WsClient::dial(server.port(), "/v1/stream?stream=" + stream + "&token=" + token,
                           bearer(s.exporter.token), &status), nullptr);
  // One end closing ends the other, and nothing stays behind.
  importer->close();
  EXPECT_FALSE(exporter->read());
  // The count may reach zero a moment after the socket ends, so this polls for about a second (200
  // times 5 ms) of real time, which `TimeScale` does not shorten.
  for (int i = 0; i < 200 && server.pendingStreams() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(server.pendingStreams(), 0u);
}

TEST(ServerStream, ImporterWhosePeerNeverComesIsClosed) {
  // Declared before the server, so the scale is set before its thread starts and goes back to 1
  // only after the fixture is torn down.
  TimeScale fast(1000);  // the 20 s wait for the peer becomes 20 ms
  ServerFixture server;
  Session s(server, "s2");
  auto importer = WsClient::dial(server.port(), "/v1/stream?session=" + s.id, bearer(s.importer.token));
  ASSERT_NE(importer, nullptr);
  EXPECT_FALSE(importer->read());
  EXPECT_EQ(importer->closeCode(), 1001);
  for (int i = 0; i < 200 && server.pendingStreams() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(server.pendingStreams(), 0u);
}

TEST(Relay, PairsTicketsAcknowledgesWithOneByteAndCarriesBytes) {
  HubOptions options;
  // With the relay on, the fixture picks a free port before it listens, because the public address
  // must name the real one.
  options.relay = true;
  ServerFixture server(options);
  Session s(server, "r1");
  ASSERT_TRUE(s.attach.contains("relay"));
  std::string ticket = s.attach["relay"].value("ticket", "");
  ASSERT_FALSE(ticket.empty());
  std::string stream(32, 'c');

  int status = 0;
  // Relay dials carry no bearer token; the ticket is the only credential.
  EXPECT_EQ(WsClient::dial(server.port(), "/v1/relay?stream=" + stream + "&ticket=bad", {}, &status), nullptr);
  EXPECT_EQ(status, 403);
  EXPECT_EQ(WsClient::dial(server.port(), "/v1/relay?ticket=" + ticket, {}, &status), nullptr);
  EXPECT_EQ(status, 403);  // the importer's ticket does not open the exporter's side

  auto importer = WsClient::dial(server.port(), "/v1/relay?stream=" + stream + "&ticket=" + ticket);
  ASSERT_NE(importer, nullptr);
  // The importer's side chose the stream id, so its agent must name the same id here for the
  // exporter to be paired with the waiting socket.
  json want = {{"v", 1}, {"type", "stream.want"}, {"session", s.id}, {"stream", stream}, {"gen", s.gen}};
  s.b->sendText(want.dump());
  json open = readType(*s.a, "stream.open");
  EXPECT_EQ(open.value("stream", ""), stream);
  EXPECT_EQ(open.value("session", ""), s.id);
  std::string exporterTicket = open["relay"].value("ticket", "");
  ASSERT_FALSE(exporterTicket.empty());
  auto exporter = WsClient::dial(server.port(), "/v1/relay?ticket=" + exporterTicket);
  ASSERT_NE(exporter, nullptr);
  // Take the acknowledgement off the socket before `carries`, which would otherwise count that
  // byte as offset 0 and find the whole pattern shifted by one.
  auto ack = importer->read();
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->data, std::string(1, '\x01'));
  EXPECT_TRUE(carries(*exporter, *importer, 2 << 20));
  EXPECT_TRUE(carries(*importer, *exporter, 2 << 20));
  EXPECT_EQ(WsClient::dial(server.port(), "/v1/relay?ticket=" + exporterTicket, {}, &status), nullptr);
  exporter->close();
  EXPECT_FALSE(importer->read());
}

TEST(Relay, ImporterWhoseExporterNeverComesIsClosed) {
  TimeScale fast(20);  // the 20 s wait becomes 1 s: room to ask for the exporter first
  HubOptions options;
  options.relay = true;
  ServerFixture server(options);
  Session s(server, "r2");
  std::string ticket = s.attach["relay"].value("ticket", "");
  auto importer = WsClient::dial(server.port(), "/v1/relay?stream=lonely&ticket=" + ticket);
  ASSERT_NE(importer, nullptr);
  // A second importer cannot take over a stream id that is in use.
  int status = 0;
  // This is the ticket the first dial used, yet the answer is 409 and not 403: the id is refused,
  // not the ticket.
  EXPECT_EQ(WsClient::dial(server.port(), "/v1/relay?stream=lonely&ticket=" + ticket, {}, &status), nullptr);
  EXPECT_EQ(status, 409);
  // The exporter is told but never dials with its ticket.
  json want = {{"v", 1}, {"type", "stream.want"}, {"session", s.id}, {"stream", "lonely"}, {"gen", s.gen}};
  s.b->sendText(want.dump());
  // Proves the request reached the exporter, so the close below comes from its absence.
  EXPECT_EQ(readType(*s.a, "stream.open").value("stream", ""), "lonely");
  EXPECT_FALSE(importer->read());
  EXPECT_EQ(importer->closeCode(), 1001);
  for (int i = 0; i < 200 && server.pendingStreams() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(server.pendingStreams(), 0u);
}

// Default options leave the relay off, and a bad ticket then gets 404 instead of the 403 seen with
// it on.
TEST(Relay, IsRefusedWhenNotOffered) {
  ServerFixture server;
  int status = 0;
  EXPECT_EQ(WsClient::dial(server.port(), "/v1/relay?ticket=x&stream=y", {}, &status), nullptr);
  EXPECT_EQ(status, 404);
}

}  // namespace
}  // namespace dorv::server::testing
