#pragma once

// Blocking HTTP and WebSocket clients for tests of the server, with a time limit on every
// read so a broken server fails a test instead of hanging it.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace dorv::testing {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpReply {
  int status = 0;  // 0: no answer (connection refused, dropped or timed out)
  std::string body;
  HeaderList headers;
  std::string header(const std::string& name) const;
};

HttpReply httpCall(uint16_t port, const std::string& method, const std::string& target,
                   const std::string& body = {}, const HeaderList& headers = {});

// "Authorization: Bearer <token>".
HeaderList bearer(const std::string& token);

struct ClientMessage {
  bool binary = false;
  std::string data;
};

class WsClient {
 public:
  struct Impl;
  explicit WsClient(std::unique_ptr<Impl> impl);
  ~WsClient();

  // Dials ws://127.0.0.1:<port><target>. On refusal returns null and sets `status` to the
  // HTTP status the server answered (0 when none).
  static std::unique_ptr<WsClient> dial(uint16_t port, const std::string& target,
                                        const HeaderList& headers = {}, int* status = nullptr);

  bool sendText(const std::string& text);
  bool sendBinary(const std::string& data);
  // The next message; nothing when the socket closed, failed or the read timed out.
  std::optional<ClientMessage> read();
  // The same into `into`, whose storage is reused: bulk readers avoid an allocation per message.
  bool read(ClientMessage& into);
  // Reads text messages until one contains `needle`; nothing when the socket ends first.
  std::optional<std::string> readTextContaining(const std::string& needle);
  void close(uint16_t code = 1000);
  // The code of the server's close frame, 0 when none came.
  uint16_t closeCode() const;
  void setReadTimeoutMs(int ms);

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace dorv::testing
