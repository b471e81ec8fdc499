/*
 * Forwards TCP connections through two plain hops, client to importer hop to exporter hop to
 * usbipd. Both hops are the same code with a different target port: `accept` takes connections on
 * a port chosen by the system and spawns a `serve` for each, which dials the target and pipes both
 * ways. `start` has to open the exporter hop first, because its port is the importer hop's target.
 */
#include "plain_pipes.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <thread>

#include "base/task_group.h"
#include "net/tcp_listener.h"
#include "relay/pipe.h"

namespace dorv::bench {

namespace {

using namespace std::chrono_literals;

// One hop: accepts on 127.0.0.1 and pipes each connection to 127.0.0.1:`to`.
struct Hop {
  explicit Hop(uint16_t to) : to(to), tasks(io.get_executor(), "plain hop") {}

  // Stops the loop and joins before the members go, so no handler can touch the listener or tasks
  // during destruction. If start() failed, the thread was never created and there is nothing to
  // join.
  ~Hop() {
    work.reset();
    io.stop();
    if (thread.joinable()) thread.join();
  }

  Task<void> serve(std::shared_ptr<net::Stream> in) {
    auto dialCtx = Context::background().withTimeout(5s);
    const std::string host = "127.0.0.1";
    const std::string port = std::to_string(to);
    auto out = co_await net::dialTcp(dialCtx, host, port);
    if (!out) {
      in->close();
      co_return;
    }
    (void)co_await relay::PipeObserved(*in, **out);
  }

  Task<void> accept() {
    for (;;) {
      auto accepted = co_await listener->accept();
      if (!accepted) co_return;
      std::shared_ptr<net::Stream> conn = std::move(*accepted);
      tasks.spawn("plain hop pipe", serve(std::move(conn)));
    }
  }

  Error start() {
    auto opened = net::TcpListener::listen(io.get_executor(), "127.0.0.1", 0);
    if (!opened) return opened.error();
    listener = std::move(*opened);
    // The accept loop is queued here and first runs on the hop's own thread, created on the next
    // line.
    asio::post(io, [this] { tasks.spawn("plain hop accept", accept()); });
    thread = std::thread([this] { io.run(); });
    return {};
  }

  // Order matters below: `work` and `tasks` are built from `io`, so `io` has to precede them.
  // `work` keeps run() from returning while no connection is active.
  uint16_t to;
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  TaskGroup tasks;
  std::unique_ptr<net::TcpListener> listener;
  std::thread thread;
};

}  // namespace

struct PlainPipes::Impl {
  std::unique_ptr<Hop> exporter, importer;
};

PlainPipes::PlainPipes(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PlainPipes::~PlainPipes() = default;

// Clients enter at the importer hop; the exporter hop's port stays internal.
uint16_t PlainPipes::port() const { return impl_->importer->listener->port(); }

Result<std::unique_ptr<PlainPipes>> PlainPipes::start(uint16_t usbipdPort) {
  auto impl = std::make_unique<Impl>();
  impl->exporter = std::make_unique<Hop>(usbipdPort);
  if (Error err = impl->exporter->start()) return err;
  impl->importer = std::make_unique<Hop>(impl->exporter->listener->port());
  if (Error err = impl->importer->start()) return err;
  return std::unique_ptr<PlainPipes>(new PlainPipes(std::move(impl)));
}

}  // namespace dorv::bench
