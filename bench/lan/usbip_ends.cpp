/*
 * Runs both ends of a session over whatever stream the caller supplies. Each end completes the E2E
 * handshake first; the exporter then passes the gate, dials usbipd and pipes, while the importer
 * pipes straight to its local client. A failed step before the pipe closes the stream and ends the
 * task without reporting an error.
 */
#include "usbip_ends.h"

#include "agent/sessions/export_pipe.h"
#include "base/bytes.h"
#include "e2e/handshake.h"
#include "net/tcp_stream.h"
#include "relay/pipe.h"
#include "usbip/gate.h"
#include "usbip/request_guard.h"

namespace dorv::bench {

using namespace std::chrono_literals;

Result<UsbipEnds> UsbipEnds::make(std::string session, std::string busid, uint16_t usbipdPort) {
  auto exporterKeys = e2e::keyPairOf(e2e::newPrivateKey());
  auto importerKeys = e2e::keyPairOf(e2e::newPrivateKey());
  if (!exporterKeys) return exporterKeys.error();
  if (!importerKeys) return importerKeys.error();
  // Positional, so the order must match the member declarations; session and busid are both
  // strings, and swapping them would still compile.
  return UsbipEnds{*exporterKeys, *importerKeys, std::move(session), std::move(busid), usbipdPort};
}

// The coroutine reads members after suspending, so this object must outlive the task.
Task<void> UsbipEnds::serveExport(std::shared_ptr<net::Stream> conn) const {
  const std::string peer = hexEncode(importerKeys.pub);
  // The keys are crossed: each side uses its own private key and expects the other's public key.
  auto secured = co_await e2e::handshake(conn, exporterKeys.priv, peer, session, e2e::Role::responder);
  if (!secured) {
    conn->close();
    co_return;
  }
  std::shared_ptr<net::Stream> encrypted = std::move(*secured);
  const std::string gated = busid;
  auto request = co_await usbip::Gate(*encrypted, gated);
  if (!request) {
    encrypted->close();
    co_return;
  }
  auto dialCtx = Context::background().withTimeout(5s);
  const std::string loopback = "127.0.0.1";
  const std::string port = std::to_string(usbipdPort);
  auto usbipd = co_await net::dialTcp(dialCtx, loopback, port);
  if (!usbipd) {
    encrypted->close();
    co_return;
  }
  const ByteView firstRequest(*request);
  // The gate has already read this request off the encrypted stream, so it is forwarded before the
  // pipe carries the rest.
  Error wrote = co_await (*usbipd)->write(firstRequest);
  if (wrote) {
    encrypted->close();
    co_return;
  }
  // The lambdas below refer to watch and guard in this frame, so the pipe is awaited here, not
  // detached.
  agent::ReplyWatch watch([](uint32_t, bool) {});
  relay::Observer seen = [&watch](ByteView chunk) { watch.seen(chunk); };
  usbip::RequestGuard guard;
  agent::Admit admit = [&guard](ByteView chunk) { return guard.admit(chunk); };
  (void)co_await agent::exportPipe(*encrypted, **usbipd, seen, admit);
}

Task<void> UsbipEnds::serveImport(std::shared_ptr<net::Stream> local, std::shared_ptr<net::Stream> remote) const {
  const std::string peer = hexEncode(exporterKeys.pub);
  auto secured = co_await e2e::handshake(remote, importerKeys.priv, peer, session, e2e::Role::initiator);
  if (!secured) {
    remote->close();
    local->close();
    co_return;
  }
  std::atomic<int64_t> out{0}, in{0};  // the byte counters the import reports
  (void)co_await relay::PipeObserved(*local, **secured, &out, &in);
}

}  // namespace dorv::bench
