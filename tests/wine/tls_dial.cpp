// Dials HOST:PORT over TLS as the agent does with its default trust and tells how it went:
// exit 0 once the handshake has checked the server's chain, 1 and the reason when it did not.
// A process per dial, since a process reads the system's roots once.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <exception>
#include <string>

#include "base/context.h"
#include "net/tcp_stream.h"
#include "net/tls_stream.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Empty once the handshake has checked the chain; the reason otherwise.
dorv::Task<std::string> dial(std::string host, std::string port) {
  auto ctx = dorv::Context::background().withTimeout(20s);
  auto tcp = co_await dorv::net::dialTcp(ctx, host, port);
  if (!tcp) co_return tcp.error().message();
  auto tls = co_await dorv::net::tlsClient(ctx, std::move(*tcp), host, {});
  co_return tls ? "" : tls.error().message();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: tls_dial HOST PORT\n");
    return 2;
  }
  asio::io_context io;
  std::string failure = "the dial did not end";
  asio::co_spawn(io, dial(argv[1], argv[2]),
                 [&failure](std::exception_ptr thrown, std::string why) {
                   failure = thrown ? "the dial threw" : why;
                 });
  io.run();
  if (!failure.empty()) {
    std::printf("%s\n", failure.c_str());
    return 1;
  }
  std::printf("trusted\n");
  return 0;
}
