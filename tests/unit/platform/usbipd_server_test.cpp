// The simulated host's usbipd service, started the way a new user starts it on a world of
// their own: `simtool world create DIR`, then `simtool usbipd-server --root DIR`.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <filesystem>
#include <optional>
#include <thread>

#include "platform/sim/posix_runner.h"
#include "support/sim_world.h"

namespace dorv::plat {
namespace {

using namespace std::chrono_literals;

// Port and address are stored in network byte order, as the socket calls expect. Port 0 lets the
// kernel choose one.
sockaddr_in loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// A loopback port nobody listens on right now.
uint16_t freePort() {
  // Binding to port 0 makes the kernel pick a port, and getsockname reads back which one. The
  // socket is closed before returning so that the server can bind the port itself.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = loopback(0);
  socklen_t size = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), size);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Asks for the device list; the 8-byte reply header, or nothing when nobody answers.
std::optional<std::array<uint8_t, 8>> devlistReplyHeader(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Without this limit a server that accepts but does not answer would block the caller for good,
  // past its own deadline.
  timeval limit{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in a = loopback(port);
  std::optional<std::array<uint8_t, 8>> header;
  const uint8_t request[8] = {0x01, 0x11, 0x80, 0x05, 0, 0, 0, 0};  // OP_REQ_DEVLIST
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::send(fd, request, sizeof request, MSG_NOSIGNAL) == sizeof request) {
    // MSG_WAITALL gathers the header even if it arrives in pieces; anything shorter than 8 bytes
    // counts as no reply.
    std::array<uint8_t, 8> got{};
    if (::recv(fd, got.data(), got.size(), MSG_WAITALL) == static_cast<ssize_t>(got.size())) header = got;
  }
  ::close(fd);
  return header;
}

TEST(UsbipdServer, ServesAWorldFreshFromWorldCreate) {
  auto dir = (std::filesystem::temp_directory_path() / ("usbipd-world-" + std::to_string(::getpid()))).string();
  sim::PosixRunner runner;
  RunRequest create;
  create.program = testing::SimWorld::simtoolPath();
  create.args = {"world", "create", dir};
  auto made = runner.run(create, Context::background());
  ASSERT_EQ(made.exitCode, 0) << made.out;

  uint16_t port = freePort();
  RunRequest serve;
  serve.program = testing::SimWorld::simtoolPath();
  serve.args = {"usbipd-server", "--root", dir, "--port", std::to_string(port)};
  // The server runs until it is told to stop, so it gets a context of its own that the test can
  // cancel.
  Context service = Context::background().withCancel();
  RunOutcome served;
  // Lets the loop below give up as soon as the server exits, without waiting out the ten seconds.
  // `served` itself is read only after the join.
  std::atomic<bool> ended{false};
  std::thread server([&] {
    served = runner.run(serve, service);
    ended = true;
  });
  std::optional<std::array<uint8_t, 8>> reply;
  // The first attempts may come before the server listens, so a failed one is repeated after 10
  // ms.
  for (auto until = std::chrono::steady_clock::now() + 10s;
       !reply && !ended && std::chrono::steady_clock::now() < until;) {
    reply = devlistReplyHeader(port);
    if (!reply) std::this_thread::sleep_for(10ms);
  }
  // Cancelling comes first, because the join would otherwise wait for a server that is still
  // running. Both come before the ASSERT, which may return from the test: destroying a thread that
  // is not joined ends the process.
  service.cancel();
  server.join();

  ASSERT_TRUE(reply) << "exit " << served.exitCode << ": " << served.out;
  EXPECT_EQ(*reply, (std::array<uint8_t, 8>{0x01, 0x11, 0x00, 0x05, 0, 0, 0, 0}));  // OP_REP_DEVLIST, OK
  EXPECT_TRUE(std::filesystem::exists(dir + "/fs/disks/flash.img"));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace dorv::plat
