#pragma once

// Two agents' ends of one in-memory connection, and the handshake of both at once.

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <memory>
#include <string>

#include "base/bytes.h"
#include "e2e/handshake.h"
#include "tap_stream.h"
#include "net/memory_pipe.h"

namespace dorv::testing {

inline constexpr const char* kSession = "3c1f7a0e-session";

inline std::string pubHex(const e2e::PrivateKey& key) { return hexEncode(e2e::keyPairOf(key)->pub); }

// Each side's tap over its end of one pipe.
struct Link {
  std::shared_ptr<TapStream> importer;
  std::shared_ptr<TapStream> exporter;
};

inline Link makeLink(asio::any_io_executor ex, size_t capacity = 1 << 20) {
  auto [a, b] = net::memoryPipe(ex, capacity);
  return {std::make_shared<TapStream>(std::move(a)), std::make_shared<TapStream>(std::move(b))};
}

// The long-term keys of both computers and what each one believes the other's public key is.
struct Keys {
  e2e::PrivateKey importer = e2e::newPrivateKey();
  e2e::PrivateKey exporter = e2e::newPrivateKey();
  std::string exporterPubAtImporter = pubHex(exporter);
  std::string importerPubAtExporter = pubHex(importer);
};

using ConnResult = Result<std::unique_ptr<e2e::Conn>>;

// A side whose handshake fails closes its stream, as the sessions do.
inline Task<ConnResult> handshakeOrClose(std::shared_ptr<TapStream> s, e2e::PrivateKey own,
                                         std::string peer, e2e::Role role) {
  auto conn = co_await e2e::handshake(s, own, std::move(peer), kSession, role);
  if (!conn) s->close();
  co_return conn;
}

struct Sides {
  ConnResult importer;
  ConnResult exporter;
};

inline Task<Sides> handshakeBoth(const Link& link, const Keys& keys) {
  using namespace asio::experimental::awaitable_operators;
  auto [importer, exporter] = co_await (
      handshakeOrClose(link.importer, keys.importer, keys.exporterPubAtImporter,
                       e2e::Role::initiator) &&
      handshakeOrClose(link.exporter, keys.exporter, keys.importerPubAtExporter,
                       e2e::Role::responder));
  co_return Sides{std::move(importer), std::move(exporter)};
}

}  // namespace dorv::testing
