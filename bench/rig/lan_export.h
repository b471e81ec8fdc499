/*
 * Opens a TLS 1.3 LAN listener on a loopback port chosen by the system, with a certificate made on
 * the spot, and offers one fixed session through it. The listener's hook matches the session id
 * and returns the LAN key together with the handler for the connection. It comes back opened but
 * not started, along with the certificate a dialer needs for pinning.
 */
#pragma once

// The exporting agent's LAN listener of a benchmark rig: a fresh certificate, TLS 1.3, and one
// session whose authenticated connections go to `serve`.

#include <functional>
#include <memory>
#include <string>

#include "agent/lan/certificate.h"
#include "agent/lan/listener.h"
#include "net/tls_stream.h"

namespace dorv::bench {

// Both ends of a rig use these two values, so a dialer has to present the same session and key
// that the hook below hands out.
inline const std::string kRigSession(32, 'a');
inline const std::string kRigLanKey(64, 'b');

struct LanExportSide {
  agent::lan::Certificate cert;
  std::shared_ptr<agent::lan::Listener> listener;
};

inline Result<LanExportSide> openLanExport(asio::any_io_executor executor, agent::lan::Refusals& refusals,
                                           std::function<Task<void>(std::shared_ptr<net::Stream>)> serve) {
  auto cert = agent::lan::makeCertificate();
  if (!cert) return cert.error();
  auto tls = net::tls13Server(cert->certPem, cert->keyPem);
  if (!tls) return tls.error();
  agent::lan::ListenerHooks hooks;
  hooks.exportOf = [serve = std::move(serve)](const std::string& session) -> std::optional<agent::lan::LanExport> {
    // Any other session id gets no export at all.
    if (session != kRigSession) return std::nullopt;
    // `serve` is copied out, not moved, because the hook has to answer again for the next
    // connection.
    return agent::lan::LanExport{kRigLanKey, serve};
  };
  auto listener = agent::lan::Listener::open(executor, "127.0.0.1", 0, *tls, std::move(hooks), refusals);
  if (!listener) return listener.error();
  return LanExportSide{*cert, *listener};
}

}  // namespace dorv::bench
