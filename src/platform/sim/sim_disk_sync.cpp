/*
 * Sends one "sync" line over a fresh Unix stream socket and turns the one-line answer into success
 * or an error. The timeouts are set on the socket before it connects, so the send and receive
 * helpers need no clock of their own.
 */
#include "platform/sim/sim_disk_sync.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>

#include "base/result.h"
#include "base/strings.h"
#include "platform/sim/errno_error.h"
#include "platform/sim/unique_fd.h"

namespace dorv::plat::sim {

namespace {

// Stops a peer that never sends a newline: the 512th byte without one ends the read with an error.
constexpr size_t kMaxReply = 512;

// A stream socket may take only part of the text, so the sent prefix is dropped and the rest sent
// again. MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE.
Error sendAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errnoError("send", errno);
    text.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<std::string> readLine(int fd, std::chrono::milliseconds limit) {
  std::string line;
  char c = 0;
  while (line.size() < kMaxReply) {
    ssize_t n = ::recv(fd, &c, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    // The socket blocks, so these codes mean that SO_RCVTIMEO ran out.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      return errorf("no answer within {} ms", limit.count());
    }
    if (n < 0) return errnoError("receive", errno);
    if (n == 0) return Error::make("the worker closed the socket");
    if (c == '\n') return line;
    line.push_back(c);
  }
  return Error::make("answer too long");
}

}  // namespace

Error syncImportedDisk(const std::string& socketPath, std::chrono::milliseconds limit) {
  const std::string what = "sync imported disk at " + socketPath;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The terminating zero is copied too, so a path of exactly sizeof sun_path is refused.
  if (socketPath.size() >= sizeof addr.sun_path) return Error::make(what + ": path too long");
  std::memcpy(addr.sun_path, socketPath.c_str(), socketPath.size() + 1);
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return errnoError(what, errno);
  // A limit of 1500 ms becomes 1 s and 500000 us.
  timeval tv{static_cast<time_t>(limit.count() / 1000),
             static_cast<suseconds_t>((limit.count() % 1000) * 1000)};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    return errnoError(what, errno);
  if (Error e = sendAll(fd.get(), "sync\n")) return Error::wrap(what, e);
  auto reply = readLine(fd.get(), limit);
  if (!reply) return Error::wrap(what, reply.error());
  if (trimSpace(*reply) == "ok") return {};
  if (startsWith(*reply, "err ")) return Error::make(what + ": " + reply->substr(4));
  return Error::make(what + ": unexpected answer " + quote(*reply));
}

}  // namespace dorv::plat::sim
