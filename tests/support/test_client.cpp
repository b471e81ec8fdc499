/*
 * Blocking HTTP and WebSocket clients for a server on 127.0.0.1. Both connect through
 * connectLoopback and use synchronous calls, so the io_context is never run and the calling thread
 * waits for each result. Failures come back as an empty reply, a null pointer, false or nullopt. A
 * WsClient comes from dial, which hands it a connection whose handshake is already complete.
 */
#include "support/test_client.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace dorv::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::ip::tcp;

namespace {

void setReadTimeout(tcp::socket& socket, int ms) {
  // timeval wants whole seconds plus microseconds: 1500 ms becomes 1 s and 500000 us.
  timeval tv{ms / 1000, (ms % 1000) * 1000};
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool connectLoopback(tcp::socket& socket, uint16_t port) {
  boost::system::error_code ec;
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  if (ec) return false;
  // As the agent does: the tail of a message should not wait for the peer's acknowledgement.
  socket.set_option(tcp::no_delay(true), ec);
  setReadTimeout(socket, 5000);
  return true;
}

template <class Fields>
void addHeaders(Fields& fields, const HeaderList& headers) {
  // set replaces a field of the same name, so a caller's header overrides one set earlier, and the
  // last of two equal names wins.
  for (const auto& [key, value] : headers) fields.set(key, value);
}

}  // namespace

// Names match without regard to case. The first match wins when a header is repeated, and an
// absent header looks the same as an empty one.
std::string HttpReply::header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    if (beast::iequals(key, name)) return value;
  }
  return {};
}

HeaderList bearer(const std::string& token) { return {{"Authorization", "Bearer " + token}}; }

HttpReply httpCall(uint16_t port, const std::string& method, const std::string& target,
                   const std::string& body, const HeaderList& headers) {
  asio::io_context io;
  tcp::socket socket(io);
  if (!connectLoopback(socket, port)) return {};
  http::request<http::string_body> req(http::string_to_verb(method), target, 11);
  req.set(http::field::host, "127.0.0.1");
  addHeaders(req, headers);
  if (!body.empty() && req.find(http::field::content_type) == req.end()) {
    req.set(http::field::content_type, "application/json");
  }
  req.body() = body;
  // Derives Content-Length from the body, so it must run after the body is assigned.
  req.prepare_payload();
  // A server may answer and close before the whole body is in (413); its answer is still read.
  boost::system::error_code ec;
  http::write(socket, req, ec);
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // Raises the parser's default body limit to 1 GiB so that large answers can be read whole.
  parser.body_limit(1 << 30);
  http::read(socket, buffer, parser, ec);
  if (ec) return {};
  HttpReply reply;
  reply.status = static_cast<int>(parser.get().result_int());
  reply.body = parser.get().body();
  for (const auto& f : parser.get()) {
    reply.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  }
  return reply;
}

// io is declared first because ws is built on it and must be destroyed before it.
struct WsClient::Impl {
  asio::io_context io;
  websocket::stream<tcp::socket> ws{io};
};

WsClient::WsClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Closes the TCP socket without a WebSocket close handshake; call close() first when the peer
// should receive a close code.
WsClient::~WsClient() {
  boost::system::error_code ec;
  impl_->ws.next_layer().close(ec);
}

// When given, status tells the outcomes apart: 0 when the TCP connection failed, 101 on success,
// and the server's HTTP status when it refuses the upgrade, such as 401.
std::unique_ptr<WsClient> WsClient::dial(uint16_t port, const std::string& target,
                                         const HeaderList& headers, int* status) {
  if (status) *status = 0;
  auto impl = std::make_unique<Impl>();
  if (!connectLoopback(impl->ws.next_layer(), port)) return nullptr;
  impl->ws.read_message_max(1 << 30);
  // Masking goes through this buffer, one write per fill: 4 KiB by default is slow for bulk data.
  impl->ws.write_buffer_bytes(256 * 1024);
  impl->ws.set_option(websocket::stream_base::decorator(
      [headers](websocket::request_type& req) { addHeaders(req, headers); }));
  websocket::response_type response;
  boost::system::error_code ec;
  impl->ws.handshake(response, "127.0.0.1", target, ec);
  if (ec) {
    if (status) *status = static_cast<int>(response.result_int());
    return nullptr;
  }
  if (status) *status = 101;
  return std::make_unique<WsClient>(std::move(impl));
}

bool WsClient::sendText(const std::string& text) {
  boost::system::error_code ec;
  // The text or binary mode stays set on the stream, so each send chooses its own before writing.
  impl_->ws.text(true);
  impl_->ws.write(asio::buffer(text), ec);
  return !ec;
}

bool WsClient::sendBinary(const std::string& data) {
  boost::system::error_code ec;
  impl_->ws.binary(true);
  impl_->ws.write(asio::buffer(data), ec);
  return !ec;
}

std::optional<ClientMessage> WsClient::read() {
  ClientMessage message;
  if (!read(message)) return std::nullopt;
  return message;
}

bool WsClient::read(ClientMessage& into) {
  // The dynamic buffer appends to the string, so without clear a reused message would still begin
  // with the previous one. On failure, data may hold part of a message and binary keeps its old
  // value.
  into.data.clear();
  auto buffer = asio::dynamic_buffer(into.data);
  boost::system::error_code ec;
  impl_->ws.read(buffer, ec);
  if (ec) return false;
  into.binary = impl_->ws.got_binary();
  return true;
}

// Messages that do not match, binary ones included, are read and dropped, so a later read cannot
// see them. The loop ends only on a match or a failed read.
std::optional<std::string> WsClient::readTextContaining(const std::string& needle) {
  for (;;) {
    auto message = read();
    if (!message) return std::nullopt;
    if (!message->binary && message->data.find(needle) != std::string::npos) return message->data;
  }
}

void WsClient::close(uint16_t code) {
  boost::system::error_code ec;
  impl_->ws.close(websocket::close_reason(code), ec);
}

// Holds the code from the close frame the peer sent, or 0 if none has arrived.
uint16_t WsClient::closeCode() const { return impl_->ws.reason().code; }

void WsClient::setReadTimeoutMs(int ms) { setReadTimeout(impl_->ws.next_layer(), ms); }

}  // namespace dorv::testing
