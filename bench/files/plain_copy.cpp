/*
 * Times a file copy through loopback TCP: a sender thread reads the source into the socket while
 * the calling thread receives and writes the target. No length is sent; the sender closing its
 * connection makes recv return 0, which ends the receive loop.
 */
#include "plain_copy.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

namespace dorv::bench {

namespace {

constexpr size_t kBuffer = 262144;

// One send may take only part of the data: if 200000 of 262144 bytes go, the next call offers the
// remaining 62144.
void sendAll(int conn, const char* data, size_t n) {
  for (size_t off = 0; off < n;) {
    ssize_t sent = ::send(conn, data + off, n - off, 0);
    if (sent <= 0) throw std::runtime_error("send");
    off += static_cast<size_t>(sent);
  }
}

// A result of 0 throws too, since retrying without progress could loop for ever.
void writeAll(int file, const char* data, size_t n) {
  for (size_t off = 0; off < n;) {
    ssize_t wrote = ::write(file, data + off, n - off);
    if (wrote <= 0) throw std::runtime_error("write");
    off += static_cast<size_t>(wrote);
  }
}

}  // namespace

double plainCopySeconds(const std::filesystem::path& source, const std::filesystem::path& target) {
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The port is still 0 at bind, so the kernel picks a free one; getsockname stores it in addr for
  // the connect below. Listening already, the socket queues that connect even if the sender has
  // not reached accept.
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(listener, 1) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("listen");
  }
  const auto start = std::chrono::steady_clock::now();
  std::thread sender([&] {
    int conn = ::accept(listener, nullptr, nullptr);
    int in = ::open(source.c_str(), O_RDONLY);
    std::vector<char> buf(kBuffer);
    for (ssize_t n; (n = ::read(in, buf.data(), buf.size())) > 0;) sendAll(conn, buf.data(), static_cast<size_t>(n));
    ::close(in);
    ::close(conn);
  });
  int conn = ::socket(AF_INET, SOCK_STREAM, 0);
  if (::connect(conn, reinterpret_cast<sockaddr*>(&addr), len) != 0) throw std::runtime_error("connect");
  int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<char> buf(kBuffer);
  for (ssize_t n; (n = ::recv(conn, buf.data(), buf.size(), 0)) > 0;) writeAll(out, buf.data(), static_cast<size_t>(n));
  ::close(out);
  ::close(conn);
  // The sender uses listener and source by reference, so it must finish before either goes away.
  sender.join();
  ::close(listener);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace dorv::bench
