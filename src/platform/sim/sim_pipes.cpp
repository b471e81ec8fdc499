/*
 * Carries named pipes over Unix stream sockets, with a listening side that hands out one client
 * object per connection and a reading side that connects and collects text until the peer closes.
 * Both sides derive the same socket path from the pipe name, and that path is all they share. The
 * presence of the socket file is itself a signal: readers take its absence as "no such pipe", so
 * the server creates it on listen and removes it when destroyed. Descriptors are owned by UniqueFd
 * objects, which move from the listener into the server and from accept into the client.
 */
#include "platform/sim/sim_pipes.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "base/files.h"
#include "base/strings.h"
#include "platform/sim/errno_error.h"
#include "platform/sim/json_util.h"
#include "platform/sim/unique_fd.h"
#include "platform/win_errors.h"

namespace dorv::plat::sim {

namespace {

using namespace std::chrono_literals;
// A server that never closes its end cannot hold a reader forever.
constexpr auto kReadLimit = 10s;

// The path must leave room for its terminating zero: on Linux sun_path holds 108 bytes, so 107
// characters is the longest path accepted. A longer one is an error, since cutting it would name
// another socket.
Result<sockaddr_un> addressOf(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return Error::make("pipe path too long: " + path);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return addr;
}

class SimPipeClient : public PipeClient {
 public:
  SimPipeClient(UniqueFd fd, uint32_t pid) : fd_(std::move(fd)), pid_(pid) {}
  uint32_t pid() const override { return pid_; }
  Error write(std::string_view bytes) override {
    while (!bytes.empty()) {
      // send may take just part of the bytes, so the loop drops what was sent and goes on.
      // MSG_NOSIGNAL turns a reader that has gone into an EPIPE error instead of a SIGPIPE that
      // would end the process.
      ssize_t n = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        return errnoError("write pipe", errno);
      }
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }
  Error flush() override { return {}; }  // a socket write is already in the reader's buffer

 private:
  UniqueFd fd_;
  uint32_t pid_;
};

class SimPipeServer : public PipeServer {
 public:
  SimPipeServer(UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
  ~SimPipeServer() override { ::unlink(path_.c_str()); }

  Result<std::unique_ptr<PipeClient>> waitClient(const Context& ctx) override {
    while (!ctx.done()) {
      pollfd p{fd_.get(), POLLIN, 0};
      // The 50 ms limit brings the loop back to check the context, so a cancelled wait ends within
      // about that time even if no client comes.
      int r = ::poll(&p, 1, 50);
      if (r < 0 && errno != EINTR) return errnoError("poll pipe", errno);
      if (r <= 0) continue;
      UniqueFd client(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (client.get() < 0) {
        // These mean that the connection went away or the call was interrupted, which concerns one
        // client and not the listener, so waiting goes on.
        if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
        return errnoError("accept pipe client", errno);
      }
      ucred cred{};
      socklen_t len = sizeof cred;
      if (::getsockopt(client.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
        return errnoError("pipe client process id", errno);
      }
      return std::unique_ptr<PipeClient>(std::make_unique<SimPipeClient>(std::move(client), static_cast<uint32_t>(cred.pid)));
    }
    return ctx.err();
  }

 private:
  UniqueFd fd_;
  std::string path_;
};

}  // namespace

std::string SimPipes::socketPath(std::string_view name) const {
  constexpr std::string_view prefix = "\\\\.\\pipe\\";
  // The prefix is compared in lower case, but the rest of the name keeps its case: "\\.\PIPE\Foo"
  // becomes <root>/pipes/Foo.
  if (startsWith(toLower(name), prefix)) name.remove_prefix(prefix.size());
  return world_.root() + "/pipes/" + std::string(name);
}

Result<std::unique_ptr<PipeServer>> SimPipes::listen(std::string_view name, std::string_view sddl) {
  if (world_.root().empty()) return kNoWorld;
  std::string path = socketPath(name);
  if (Error e = createDirectories(world_.root() + "/pipes")) return e;
  // Checked before the old socket file is unlinked, so a name that is too long leaves an existing
  // socket alone.
  auto addr = addressOf(path);
  if (!addr) return addr.error();
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return errnoError("pipe socket", errno);
  ::unlink(path.c_str());  // a socket file left by a process that died
  // bind fails with EADDRINUSE if the path exists, even when nobody listens there, hence the
  // unlink before it.
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&*addr), sizeof *addr) != 0) {
    return errnoError("create pipe " + std::string(name), errno);
  }
  if (::listen(fd.get(), 16) != 0) return errnoError("listen pipe", errno);
  Error e = world_.update("acl.json", json::object(), [&](json& acl) -> Error {
    // The record is keyed by the full socket path, not by the pipe name.
    acl[path] = std::string(sddl);
    return {};
  });
  if (e) return e;
  return std::unique_ptr<PipeServer>(std::make_unique<SimPipeServer>(std::move(fd), path));
}

Result<std::string> SimPipes::readAll(std::string_view name, int tries, std::chrono::milliseconds gap) {
  if (world_.root().empty()) return kNoWorld;
  auto addr = addressOf(socketPath(name));
  if (!addr) return addr.error();
  for (int attempt = 0;; ++attempt) {
    // Each attempt gets a new socket, because the state of a socket after a failed connect is not
    // dependable.
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) return errnoError("pipe socket", errno);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&*addr), sizeof *addr) != 0) {
      int err = errno;
      if (err == ENOENT) return Error::wrap(std::string(name), kPipeNotFound);
      if (err != ECONNREFUSED && err != EAGAIN) return errnoError("open pipe " + std::string(name), err);
      // With tries = 3 the attempts are 0, 1 and 2, with a pause after the first two and "busy"
      // after the third. A value of 1 or less still makes one attempt. A missing file is not
      // retried at all.
      if (attempt + 1 >= tries) return Error::wrap(std::string(name), kPipeBusy);
      std::this_thread::sleep_for(gap);
      continue;
    }
    // The limit applies to each recv. When it runs out, recv fails with EAGAIN and the call
    // returns an error, without the text gathered so far.
    timeval tv{static_cast<time_t>(kReadLimit.count()), 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string out;
    char buf[4096];
    while (true) {
      ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
      if (n == 0) return out;
      if (n < 0) {
        if (errno == EINTR) continue;
        return errnoError("read pipe " + std::string(name), errno);
      }
      out.append(buf, static_cast<size_t>(n));
    }
  }
}

}  // namespace dorv::plat::sim
