/*
 * Holds what connections share whatever their transport: the slot that registers a connection with
 * the server core, and the conversions from Beast's requests and errors to the server's own. A
 * slot counts as pending from its creation until it is upgraded or destroyed, while its drop
 * callback stays registered for its whole life.
 */
#include "net/server/connection.h"

namespace dorv::net::server {

const Error kWsClosed = Error::make("websocket: close");
const Error kWsTooBig = Error::make("websocket: read limit exceeded");
const Error kWsTimeout = Error::make("websocket: i/o timeout");

Task<Result<WsMessage>> WebSocket::read() {
  WsMessage message;
  if (Error err = co_await read(message)) co_return err;
  co_return message;
}

ConnectionSlot::ConnectionSlot(std::shared_ptr<ServerCore> core, std::function<void()> drop)
    : core_(std::move(core)), id_(core_->nextId++) {
  core_->pending++;
  core_->dropLive.emplace(id_, std::move(drop));
}

ConnectionSlot::~ConnectionSlot() {
  // An upgraded slot has already left the count, so `pending_` keeps it from being subtracted
  // twice.
  if (pending_) core_->pending--;
  core_->dropLive.erase(id_);
}

void ConnectionSlot::upgraded() {
  if (!pending_) return;
  pending_ = false;
  core_->pending--;
}

std::string formatEndpoint(const asio::ip::tcp::endpoint& endpoint) {
  auto address = endpoint.address();
  if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), endpoint.port());
  return fmt::format("{}:{}", address.to_string(), endpoint.port());
}

Error wsError(const error_code& ec) {
  if (ec == beast::error::timeout) return kWsTimeout;
  // Different ways of losing the connection all become kWsClosed, with the original message kept
  // around it.
  if (ec == asio::error::eof || ec == asio::error::connection_reset ||
      ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) {
    return Error::wrap(ec.message(), kWsClosed);
  }
  return errorf("websocket: {}", ec.message());
}

Request toRequest(const http::request<http::string_body>& in, const std::string& remote,
                  const Context& ctx) {
  Request r;
  r.method = std::string(in.method_string());
  r.target = std::string(in.target());
  std::string_view target = r.target;
  size_t q = target.find('?');
  // Only the path is decoded: "/a%20b?x=1" gives the path "/a b" and the raw query "x=1", while
  // `target` keeps the text as received.
  r.path = percentDecode(target.substr(0, q), false);
  if (q != std::string_view::npos) r.rawQuery = std::string(target.substr(q + 1));
  for (const auto& field : in) {
    r.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  r.body = in.body();
  r.remoteAddress = remote;
  r.ctx = ctx;
  return r;
}

int statusForReadError(const error_code& ec) {
  if (ec == http::error::header_limit) return 431;
  if (ec == http::error::body_limit) return 413;
  // Any value of Beast's HTTP error category would do to obtain it. The two limit errors belong to
  // it too, so they must be tested first; a connection that ended, cleanly or mid-message, falls
  // through to 0.
  if (ec.category() == http::make_error_code(http::error::bad_target).category() &&
      ec != http::error::end_of_stream && ec != http::error::partial_message) {
    return 400;
  }
  return 0;
}

}  // namespace dorv::net::server
