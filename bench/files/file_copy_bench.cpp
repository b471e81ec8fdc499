// A 1 GiB file copied by a copy job (file service over loopback TCP: 4 MiB blocks on four
// connections, every block's digest checked, written in place) next to a plain TCP copy of the
// same file between the same two ends (read, send, receive, write). Each iteration runs one of
// each, so both see the same machine. No TLS or E2E here: this is what the file protocol and the
// job cost on their own. DORV_FILES_BENCH_MIB sets the size (default 1024).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "agent/files/copy_job.h"
#include "agent/files/file_server.h"
#include "net/tcp_stream.h"
#include "platform/sim/sim_file_security.h"

namespace dorv::agent::files {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

int64_t benchBytes() {
  const char* mib = std::getenv("DORV_FILES_BENCH_MIB");
  return (mib ? std::atoll(mib) : 1024) << 20;
}

fs::path benchDir() { return fs::temp_directory_path() / ("files-bench-" + std::to_string(::getpid())); }

void makeSource(const fs::path& file, int64_t size) {
  fs::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary);
  std::vector<char> chunk(1 << 20);
  for (int64_t done = 0; done < size; done += static_cast<int64_t>(chunk.size())) {
    for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>((static_cast<size_t>(done) + i) * 2654435761u >> 13);
    out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
  }
}

// The file service on 127.0.0.1, on a thread of its own.
class Exporter {
 public:
  explicit Exporter(const fs::path& volume)
      : server_({{"E", volume.string() + "/"}}, false, files_), acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    asio::co_spawn(io_, acceptLoop(), [](std::exception_ptr) {});
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Exporter() {
    io_.stop();
    thread_.join();
  }
  uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  Task<void> acceptLoop() {
    for (;;) {
      auto socket = co_await acceptor_.async_accept(asio::use_awaitable);
      std::unique_ptr<net::Stream> conn = std::make_unique<net::TcpStream>(std::move(socket));
      asio::co_spawn(io_, server_.serve(std::move(conn)), [](std::exception_ptr) {});
    }
  }

  plat::sim::SimFileSecurity files_{plat::sim::World()};
  FileServer server_;
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
};

double fileJobSeconds(uint16_t port, const fs::path& downloads) {
  plat::sim::SimFileSecurity files{plat::sim::World()};
  asio::io_context io;
  FilesDial dial = [&io, port](Context) -> Task<Result<std::shared_ptr<FileConn>>> {
    asio::ip::tcp::socket socket(io);
    co_await socket.async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::use_awaitable);
    socket.set_option(asio::ip::tcp::no_delay(true));
    co_return std::make_shared<FileConn>(std::make_unique<net::TcpStream>(std::move(socket)));
  };
  auto job = std::make_shared<CopyJob>(newJobId(), "E/big.bin");
  const DownloadPlace place{&files, downloads.string()};
  auto start = Clock::now();
  auto done = asio::co_spawn(io, downloadRun(Context::background(), dial, place, job), asio::use_future);
  io.run();
  Error err = done.get();
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  if (err) throw std::runtime_error("copy job: " + err.message());
  return secs;
}

// read → send on one thread, receive → write on another: the plain copy.
double plainSeconds(const fs::path& source, const fs::path& target) {
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(listener, 1) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("listen");
  }
  auto start = Clock::now();
  std::thread sender([&] {
    int conn = ::accept(listener, nullptr, nullptr);
    int in = ::open(source.c_str(), O_RDONLY);
    std::vector<char> buf(262144);
    for (ssize_t n; (n = ::read(in, buf.data(), buf.size())) > 0;) {
      for (ssize_t off = 0; off < n;) off += ::send(conn, buf.data() + off, static_cast<size_t>(n - off), 0);
    }
    ::close(in);
    ::close(conn);
  });
  int conn = ::socket(AF_INET, SOCK_STREAM, 0);
  if (::connect(conn, reinterpret_cast<sockaddr*>(&addr), len) != 0) throw std::runtime_error("connect");
  int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<char> buf(262144);
  for (ssize_t n; (n = ::recv(conn, buf.data(), buf.size(), 0)) > 0;) {
    for (ssize_t off = 0; off < n;) off += ::write(out, buf.data() + off, static_cast<size_t>(n - off));
  }
  ::close(out);
  ::close(conn);
  sender.join();
  ::close(listener);
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void FileCopyVsPlainTcp(benchmark::State& state) {
  const int64_t size = benchBytes();
  const fs::path dir = benchDir();
  makeSource(dir / "vol/big.bin", size);
  Exporter exporter(dir / "vol");
  double fileSecs = 0, plainSecs = 0;
  for (auto _ : state) {
    fs::remove_all(dir / "downloads");
    fs::remove(dir / "plain.bin");
    plainSecs += plainSeconds(dir / "vol/big.bin", dir / "plain.bin");
    fileSecs += fileJobSeconds(exporter.port(), dir / "downloads");
    if (fs::file_size(dir / "downloads/big.bin") != static_cast<uintmax_t>(size)) state.SkipWithError("short copy");
  }
  const double n = static_cast<double>(state.iterations());
  const double mib = static_cast<double>(size) / (1 << 20);
  state.counters["plain_MiBps"] = mib * n / plainSecs;
  state.counters["files_MiBps"] = mib * n / fileSecs;
  state.counters["ratio"] = plainSecs / fileSecs;
  fs::remove_all(dir);
}
BENCHMARK(FileCopyVsPlainTcp)->Unit(benchmark::kSecond)->Iterations(3)->UseRealTime();

}  // namespace
}  // namespace dorv::agent::files

BENCHMARK_MAIN();
