#pragma once

// The test's end of a file-service connection: request lines and raw bytes out, answer lines
// and raw bytes in, nothing checked, so a test sees exactly what the server sent.

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <functional>
#include <memory>
#include <string>

#include "agent/files/file_server.h"
#include "agent/files/line_reader.h"
#include "net/memory_pipe.h"
#include "support/run_task.h"

namespace dorv::agent::files {

struct RawClient {
  explicit RawClient(std::unique_ptr<net::Stream> c) : conn(std::move(c)), in(*conn) {}

  Task<Error> send(const std::string& bytes) {
    const ByteView view = asBytes(bytes);
    co_return co_await conn->write(view);
  }
  // The answer line to one request line, or "closed: <why>" when the server ended instead.
  Task<std::string> ask(const std::string& request) {
    const std::string line = request + "\n";
    Error err = co_await send(line);
    if (err) co_return "closed: " + err.message();
    co_return co_await answer();
  }
  Task<std::string> answer() {
    auto got = co_await in.readLine(1 << 21);
    if (!got) co_return "closed: " + got.error().message();
    co_return *got;
  }
  Task<std::string> bytes(size_t n) {
    std::string out(n, '\0');
    const std::span<uint8_t> room(reinterpret_cast<uint8_t*>(out.data()), n);
    Error err = co_await in.readFull(room);
    if (err) co_return "closed: " + err.message();
    co_return out;
  }

  std::unique_ptr<net::Stream> conn;
  LineReader in;
};

using Play = std::function<Task<void>(RawClient&)>;

// Serves one connection while `play` talks to it; the client closes when `play` ends.
inline void withServer(FileServer& server, const Play& play) {
  testing::runTask([&](asio::any_io_executor executor) -> Task<void> {
    using namespace asio::experimental::awaitable_operators;
    auto ends = net::memoryPipe(executor);
    RawClient client(std::move(ends.first));
    auto playing = [&]() -> Task<void> {
      co_await play(client);
      client.conn->close();
    };
    std::unique_ptr<net::Stream> serverEnd = std::move(ends.second);
    auto serving = server.serve(std::move(serverEnd));
    co_await (std::move(serving) && playing());
  });
}

inline const std::string kVolumes = R"({"entries":[{"name":"E","dir":true},{"name":"F","dir":true}]})";

}  // namespace dorv::agent::files
