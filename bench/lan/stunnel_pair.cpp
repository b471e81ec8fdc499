/*
 * Chains two stunnel4 processes: the client end accepts plain TCP and speaks TLS to the server
 * end, which connects to usbipd. start() writes the certificate and both configurations to a
 * temporary directory, launches the server and then the client, and returns once both ports
 * accept. The pair owns the processes and the directory, so an early return cleans up through the
 * destructor.
 */
#include "stunnel_pair.h"

#include <fmt/format.h>

#include <fstream>
#include <thread>

#include "agent/lan/certificate.h"
#include "base/crypto.h"
#include "rig/loopback_ports.h"

namespace dorv::bench {

namespace {

using namespace std::chrono_literals;

// Both ends with Nagle off, as the agent's streams are, so neither side waits on small writes.
std::string config(std::string_view role, uint16_t accept, uint16_t connect, const std::string& cert) {
  return fmt::format(
      "foreground = yes\npid =\ndebug = 3\nsocket = l:TCP_NODELAY=1\nsocket = r:TCP_NODELAY=1\n"
      "[usbip]\nclient = {}\naccept = 127.0.0.1:{}\nconnect = 127.0.0.1:{}\n{}",
      role == "client" ? "yes" : "no", accept, connect, cert.empty() ? "" : "cert = " + cert + "\n");
}

Error writeFile(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  return out.good() ? Error() : Error::make("writing " + path.string());
}

}  // namespace

StunnelPair::~StunnelPair() {
  // Either pointer is null when start() failed before launching that process.
  for (auto* child : {&client_, &server_}) {
    if (*child) (*child)->stop(2s);
  }
  // The error_code overload reports a failed removal here instead of throwing out of the
  // destructor.
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

Result<std::unique_ptr<StunnelPair>> StunnelPair::start(uint16_t usbipdPort) {
  std::unique_ptr<StunnelPair> pair(new StunnelPair());
  pair->dir_ = std::filesystem::temp_directory_path() / ("dorv-stunnel-" + randomHex(6));
  std::filesystem::create_directories(pair->dir_);
  auto cert = agent::lan::makeCertificate();
  if (!cert) return cert.error();
  const auto pem = pair->dir_ / "stunnel.pem";
  const uint16_t serverPort = freeLoopbackPort();
  pair->clientPort_ = freeLoopbackPort();
  // serverPort appears in both configurations, as the server's accept and the client's connect,
  // and that joins the two ends.
  for (const auto& [path, text] :
       {std::pair{pem, cert->certPem + cert->keyPem},
        std::pair{pair->dir_ / "server.conf", config("server", serverPort, usbipdPort, pem.string())},
        std::pair{pair->dir_ / "client.conf", config("client", pair->clientPort_, serverPort, "")}}) {
    if (Error err = writeFile(path, text)) return err;
  }
  auto server = testing::ChildProcess::start({"/usr/bin/env", "stunnel4", (pair->dir_ / "server.conf").string()});
  if (!server) return server.error();
  pair->server_ = std::move(*server);
  auto client = testing::ChildProcess::start({"/usr/bin/env", "stunnel4", (pair->dir_ / "client.conf").string()});
  if (!client) return client.error();
  pair->client_ = std::move(*client);
  // Up to 100 rounds with 50 ms pauses, so about five seconds of waiting. Each probe is a real
  // connection, closed at once.
  for (int i = 0; i < 100; ++i) {
    if (acceptingOnLoopback(serverPort) && acceptingOnLoopback(pair->clientPort_)) return pair;
    std::this_thread::sleep_for(50ms);
  }
  return Error::make("stunnel4 did not start listening: " + pair->server_->output() + pair->client_->output());
}

}  // namespace dorv::bench
