// The WebSocket client against a server that writes its frames by hand, for frame sequences no
// well-behaved server sends.

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/websocket/detail/hybi13.hpp>

#include <thread>

#include "base/strings.h"
#include "net/websocket.h"
#include "support/run_task.h"

namespace dorv::net {
namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;

// Accepts one client, answers its upgrade, sends `frames` as they are, then reads what the
// client sends back until it closes: the code of its close frame, 0 for none.
class RawServer {
 public:
  explicit RawServer(std::string frames) : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    thread_ = std::thread([this, frames = std::move(frames)] { serve(frames); });
  }
  ~RawServer() { thread_.join(); }
  uint16_t port() const { return acceptor_.local_endpoint().port(); }
  uint16_t clientClose() {
    thread_.join();
    thread_ = std::thread([] {});
    return closeCode_;
  }

 private:
  void serve(const std::string& frames) {
    tcp::socket s = acceptor_.accept();
    std::string request;
    asio::read_until(s, asio::dynamic_buffer(request), "\r\n\r\n");
    std::string key;
    for (std::string_view line : split(request, '\n')) {
      if (startsWith(toLower(line), "sec-websocket-key:")) key = std::string(trimSpace(line.substr(18)));
    }
    boost::beast::websocket::detail::sec_ws_accept_type accept;
    boost::beast::websocket::detail::make_sec_ws_accept(accept, key);
    asio::write(s, asio::buffer("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                "Sec-WebSocket-Accept: " + std::string(accept.data(), accept.size()) + "\r\n\r\n" + frames));
    // The client's close frame: masked, opcode 8, the code in the first two payload bytes.
    uint8_t head[2];
    boost::system::error_code ec;
    asio::read(s, asio::buffer(head), ec);
    if (ec || (head[0] & 0x0f) != 8 || (head[1] & 0x7f) < 2) return;
    uint8_t rest[4 + 125];
    asio::read(s, asio::buffer(rest, 4 + (head[1] & 0x7f)), ec);
    if (!ec) closeCode_ = static_cast<uint16_t>(((rest[4] ^ rest[0]) << 8) | (rest[5] ^ rest[1]));
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  uint16_t closeCode_ = 0;
};

TEST(WebSocketRaw, ATextMessageThatIsNotUtf8FailsTheReadAndClosesWith1007) {
  const std::pair<const char*, std::string> cases[] = {
      {"one frame", std::string("\x81\x02\xc3\x28", 4)},
      // The last fragment is empty, the one before ends inside a character.
      {"empty last fragment", std::string("\x01\x01\xf3\x80\x00", 5)},
  };
  for (const auto& [name, frames] : cases) {
    RawServer server(frames);
    testing::runTask([&, name = name](auto) -> Task<void> {
      WsDialOptions none;
      std::string url = "ws://127.0.0.1:" + std::to_string(server.port()) + "/v1/x";
      auto dialed = co_await dialWebSocket(Context::background().withTimeout(5s), url, std::move(none));
      CO_ASSERT_TRUE(dialed.ws);
      auto m = co_await dialed.ws->read(Context::background().withTimeout(5s));
      EXPECT_FALSE(m) << name << ": read " << (m ? m->data : "");
    });
    EXPECT_EQ(server.clientClose(), 1007) << name;
  }
}

}  // namespace
}  // namespace dorv::net
