// What a server sends a WebSocket client (the agent's control connection, a relay stream):
// the answer to the upgrade, then frames, read with the client's settings (its message limit,
// a pong callback). Besides not crashing, a message read is never over the limit. A text
// message may come out of Beast that is not UTF-8 (an empty last fragment after one that ends
// inside a character): the client's reader refuses it and closes (net/websocket.cpp), so
// reading ends there as it does for the agent.
//
// Input: byte 0 picks the read limit (the control connection's 1 MiB, or a few bytes so that
// small inputs reach it); the rest is what the server sends, in which "@ACCEPT@" stands for
// the Sec-WebSocket-Accept value of the client's key, so that inputs get past the upgrade.

#include <boost/asio/io_context.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "arriving_bytes.h"
#include "base/strings.h"
#include "fuzz_input.h"

using namespace dorv;
using dorv::fuzz::require;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

namespace {

constexpr size_t kControlReadLimit = 1 << 20;
constexpr std::string_view kAcceptMark = "@ACCEPT@";

// The server's side: takes the client's bytes, answers with the input. The accept value is
// filled in once the client's upgrade request has been written.
class Server {
 public:
  using executor_type = asio::io_context::executor_type;

  Server(asio::io_context& io, std::string_view script) : io_(io), script_(script) {}

  executor_type get_executor() { return io_.get_executor(); }

  template <class Buffers>
  size_t write_some(const Buffers& buffers, boost::system::error_code& ec) {
    ec = {};
    size_t n = asio::buffer_size(buffers);
    if (!answering_) {
      std::string chunk = beast::buffers_to_string(buffers);
      request_ += chunk;
      if (request_.find("\r\n\r\n") != std::string::npos) answer();
    }
    return n;
  }
  template <class Buffers>
  size_t write_some(const Buffers& buffers) {
    boost::system::error_code ec;
    return write_some(buffers, ec);
  }

  template <class Buffers>
  size_t read_some(const Buffers& buffers, boost::system::error_code& ec) {
    return arriving_.read_some(buffers, ec);
  }
  template <class Buffers>
  size_t read_some(const Buffers& buffers) {
    return arriving_.read_some(buffers);
  }

 private:
  void answer() {
    answering_ = true;
    std::string key;
    for (std::string_view line : split(request_, '\n')) {
      if (startsWith(toLower(line), "sec-websocket-key:")) key = std::string(trimSpace(line.substr(18)));
    }
    websocket::detail::sec_ws_accept_type accept;
    websocket::detail::make_sec_ws_accept(accept, key);
    answerBytes_ = script_;
    for (size_t at; (at = answerBytes_.find(kAcceptMark)) != std::string::npos;) {
      answerBytes_.replace(at, kAcceptMark.size(), accept.data(), accept.size());
    }
    arriving_ = fuzz::ArrivingBytes(answerBytes_);
  }

  asio::io_context& io_;
  std::string_view script_;
  std::string request_;
  std::string answerBytes_;
  fuzz::ArrivingBytes arriving_;  // nothing until the upgrade request is in
  bool answering_ = false;
};

void teardown(beast::role_type, Server&, boost::system::error_code& ec) { ec = {}; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t limit = data[0] == 0xFF ? kControlReadLimit : 1 + data[0] % 64;
  asio::io_context io;
  websocket::stream<Server> ws(io, std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
  ws.read_message_max(limit);
  ws.auto_fragment(false);
  size_t pongs = 0;
  ws.control_callback([&](websocket::frame_type kind, beast::string_view) {
    if (kind == websocket::frame_type::pong) ++pongs;
  });
  boost::system::error_code ec;
  websocket::response_type response;
  ws.handshake(response, "link.example", "/ws/agent", ec);
  if (ec) return 0;
  for (;;) {
    beast::flat_buffer buffer;
    ws.read(buffer, ec);
    if (ec) break;
    std::string message = beast::buffers_to_string(buffer.data());
    require(message.size() <= limit);
    if (ws.got_text() && !isValidUtf8(message)) break;
  }
  return 0;
}
