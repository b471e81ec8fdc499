/*
 * Runs both ends of the simulator as coroutines, each blocking entry point on a private io_context
 * driven by the calling thread. The attach worker loops: import and enumerate, hand the session to
 * the callback and the optional control socket, wait for stream loss or detach, then dial again.
 * The usbipd side starts a server, reports its port and stops it once the context ends.
 */
#include "sim/usbip/usbip_sim.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include <exception>

#include "base/log.h"
#include "sim/usbip/block_control.h"

namespace dorv::usbipsim {

namespace {

// One import of the device: the stream, what enumeration found, and the disk when it is one.
struct AttachSession {
  // Declared before `disk`, which works through this client: members are destroyed in reverse
  // order, so the disk goes first. The pointer keeps the client's address fixed when the session
  // is moved.
  std::unique_ptr<UsbipClient> client;
  std::unique_ptr<BotInitiator> disk;
  AttachedDevice attached;
};

Task<Result<AttachSession>> attachOnce(const AttachOptions& o) {
  auto ex = co_await asio::this_coro::executor;
  ClientOptions clientOptions{o.ioLimit, o.traceDir};
  auto client = co_await UsbipClient::import(ex, o.host, o.port, o.busid, clientOptions);
  if (!client) co_return client.error();
  AttachSession s;
  s.client = std::move(*client);
  s.attached.record = s.client->device();
  auto device = co_await enumerate(*s.client, o.ioLimit);
  if (!device) co_return Error::wrap("usbip: enumerate", device.error());
  s.attached.device = *device;
  // A failing disk command fails the whole attach; a device without a mass-storage pair skips them
  // and leaves `capacity` empty.
  if (auto pair = device->massStorage()) {
    s.disk = std::make_unique<BotInitiator>(*s.client, pair->in, pair->out, o.ioLimit);
    if (auto err = co_await s.disk->testUnitReady()) co_return Error::wrap("usbip: disk", err);
    auto inquiry = co_await s.disk->inquiry();
    if (!inquiry) co_return Error::wrap("usbip: disk", inquiry.error());
    s.attached.inquiry = *inquiry;
    auto capacity = co_await s.disk->readCapacity();
    if (!capacity) co_return Error::wrap("usbip: disk", capacity.error());
    s.attached.capacity = *capacity;
  }
  co_return s;
}

// `body` is held here because a lambda coroutine reads its captures from the closure, which must
// outlive it; run() returns once no work is left.
template <class Body>
Error runOnOwnContext(Body body) {
  asio::io_context io;
  Error result;
  asio::co_spawn(io, body(), [&](std::exception_ptr e, Error err) {
    result = err;
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      result = errorf("usbip sim: {}", ex.what());
    }
  });
  io.run();
  return result;
}

}  // namespace

Task<Error> attachWorker(AttachOptions o) {
  auto ex = co_await asio::this_coro::executor;
  std::unique_ptr<BlockControl> control;
  int attachments = 0;
  int failures = 0;
  Error lastError;
  while (!o.ctx.done()) {
    auto attached = co_await attachOnce(o);
    if (!attached) {
      if (attachments == 0) co_return attached.error();
      lastError = attached.error();
      log::warn("usbip: reconnect failed", {{"busid", o.busid}, {"try", failures + 1}, {"err", lastError}});
      // With 3 tries, failures 1 and 2 wait and dial again, and the third ends the worker; a
      // success resets the count.
      if (++failures >= o.reconnectTries) co_return Error::wrap("usbip: stream lost, reconnect failed", lastError);
      if (co_await sleepFor(o.ctx, o.reconnectGap) || (o.stopped && o.stopped())) break;
      continue;
    }
    failures = 0;
    // Shared with the control socket, whose request under way may outlive this attach.
    auto session = std::make_shared<AttachSession>(std::move(*attached));
    session->attached.attachments = ++attachments;
    log::info("usbip: device attached", {{"busid", o.busid}, {"port", o.port}, {"attachments", attachments}});
    DiskCapacity capacity = session->attached.capacity.value_or(DiskCapacity{});
    // The socket is opened once and outlives reconnects; later sessions only swap the disk behind
    // it.
    if (!o.controlSocket.empty() && session->disk && !control) {
      auto listening = BlockControl::listen(ex, o.controlSocket, o.ioLimit);
      if (!listening) co_return listening.error();
      control = std::move(*listening);
    }
    // This pointer aims at the disk but shares ownership of the whole session, so the client lives
    // as long as a holder does.
    if (control) control->setDisk(std::shared_ptr<BotInitiator>(session, session->disk.get()), capacity);
    if (o.onAttached) o.onAttached(session->attached);

    using namespace asio::experimental::awaitable_operators;
    // Whichever finishes first cancels the other: index 0 is a lost stream, 1 the end of the
    // context.
    auto ended = co_await (session->client->waitClosed() || waitDone(o.ctx));
    // Withdrawn before the close, so new socket requests do not reach a closed stream.
    if (control) control->setDisk(nullptr, capacity);
    session->client->close();
    if (ended.index() == 1) break;  // detached
    Error lost = std::get<0>(ended);
    log::info("usbip: stream lost", {{"busid", o.busid}, {"err", lost}});
    if (o.onLost) o.onLost(lost);
    if (o.stopped && o.stopped()) break;
    if (co_await sleepFor(o.ctx, o.reconnectGap)) break;
  }
  co_return Error();
}

Error runAttach(AttachOptions options) {
  return runOnOwnContext([&]() { return attachWorker(std::move(options)); });
}

Error serveUsbipd(UsbipdOptions options) {
  // One thread runs this context, as the server's executor rule demands.
  return runOnOwnContext([&]() -> Task<Error> {
    auto ex = co_await asio::this_coro::executor;
    auto server = UsbipServer::start(ex, std::move(options.devices), std::move(options.server));
    if (!server) co_return server.error();
    if (options.onListening) options.onListening((*server)->port());
    co_await waitDone(options.ctx);
    (*server)->stop();
    co_return Error();
  });
}

}  // namespace dorv::usbipsim
