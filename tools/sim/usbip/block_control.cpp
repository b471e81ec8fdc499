/*
 * Offers a USB disk's blocks to other processes over a Unix socket, and holds the blocking client
 * for it. A request is one text line (info, read, write or sync); raw block bytes follow a write
 * request and the reply to a read. Writes are answered from a cache and reach the device only on
 * sync, while reads take the device's data and lay the cached blocks over it. The device may be
 * replaced or absent while clients stay connected, as the cache belongs to the server side and not
 * to the device. stop() closes the sockets, which is what ends the coroutines.
 */
#include "sim/usbip/block_control.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <optional>
#include <set>

#include "base/async_mutex.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/task_group.h"
#include "sim/usbip/write_cache.h"

namespace dorv::usbipsim {

namespace {

// Limits a line in both directions. The server counts the newline in it, so a request has at most
// 127 characters before its newline.
constexpr size_t kMaxLine = 128;

// The whole text must be the number: "12x" fails because parsing ends before the x. An empty text,
// a sign and a value beyond 64 bits fail as well.
bool parseNumber(std::string_view text, uint64_t& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

// Shared between the BlockControl handle and its coroutines. Each coroutine holds a reference, so
// the state outlives the handle until the last of them has seen its socket close.
struct BlockControl::State : std::enable_shared_from_this<BlockControl::State> {
  State(asio::any_io_executor ex, std::chrono::milliseconds limit)
      : acceptor(ex), ioLimit(limit), requests(ex), tasks(ex, "block control") {}

  Task<void> acceptLoop();
  Task<void> serve(Local::socket sock);
  // The reply line, and for a read the blocks after it.
  struct Reply {
    // Left empty, it tells serve() to drop the client without an answer.
    std::string line;
    Bytes data;
  };
  Task<Reply> handle(Local::socket& sock, asio::streambuf& buf, const std::vector<std::string>& words);
  Task<Error> readPayload(Local::socket& sock, asio::streambuf& buf, Bytes& out);
  Task<Error> writeBack(BotInitiator& device);

  Local::acceptor acceptor;
  std::chrono::milliseconds ioLimit;
  std::string path;
  std::shared_ptr<BotInitiator> disk;
  // Points at sockets living in the frames of running serve() coroutines. Each puts itself in and
  // takes itself out, so stop() finds only live ones.
  std::set<Local::socket*> clients;
  // One request at a time reaches the disk and the cache, which keeps each BOT transaction
  // whole; the clients themselves are served side by side, so a flush is not kept waiting
  // behind a writer that stays connected.
  LocalAsyncMutex requests;
  // Outlives the device's reconnects, as the host's cache does; made once the block size is
  // known.
  std::optional<WriteCache> cache;
  DiskCapacity capacity;
  bool stopped = false;
  TaskGroup tasks;  // what it starts; each ends when its socket closes
};

Result<std::unique_ptr<BlockControl>> BlockControl::listen(asio::any_io_executor ex, const std::string& path,
                                                           std::chrono::milliseconds ioLimit) {
  auto s = std::make_shared<State>(ex, ioLimit);
  s->path = path;
  std::error_code fec;
  // A socket file left by an earlier run would make bind fail with "address in use". The error is
  // ignored, since a file that stays in the way shows up at bind.
  std::filesystem::remove(path, fec);
  boost::system::error_code ec;
  Local::endpoint at(path);
  s->acceptor.open(at.protocol(), ec);
  // Each step runs only if the one before succeeded, so the single test below reports the first
  // failure.
  if (!ec) s->acceptor.bind(at, ec);
  if (!ec) s->acceptor.listen(4, ec);
  if (ec) return Error::make(fmt::format("usbip: control socket {}: {}", path, ec.message()), ec.value());
  s->tasks.spawn("accept loop", s->acceptLoop());
  return std::unique_ptr<BlockControl>(new BlockControl(std::move(s)));
}

BlockControl::~BlockControl() { stop(); }

// Called with a device when one is connected and with null when it is gone. The cache is made with
// the first device's block size and then kept, so blocks not yet flushed survive a reconnect;
// later devices are expected to have the same block size.
void BlockControl::setDisk(std::shared_ptr<BotInitiator> disk, DiskCapacity capacity) {
  if (disk && !s_->cache) s_->cache.emplace(capacity.blockSize);
  s_->disk = std::move(disk);
  s_->capacity = capacity;
}

void BlockControl::stop() {
  // Makes a second call do nothing, such as the destructor's after an explicit stop. Otherwise it
  // could remove the socket file of a newer listener on the same path.
  if (s_->stopped) return;
  s_->stopped = true;
  boost::system::error_code ec;
  s_->acceptor.close(ec);
  // Closing makes the pending operations finish with an error, and the loops in serve() then end.
  // Their handlers run later, not inside close(), so the set does not change during this walk.
  for (auto* client : s_->clients) client->close(ec);
  std::error_code fec;
  std::filesystem::remove(s_->path, fec);
}

Task<void> BlockControl::State::acceptLoop() {
  auto self = shared_from_this();
  while (!stopped) {
    auto [ec, sock] = co_await acceptor.async_accept(kTuple);
    if (ec) break;
    // Each client gets its own task, so accepting goes on while others are being served.
    tasks.spawn("client", serve(std::move(sock)));
  }
}

Task<void> BlockControl::State::serve(Local::socket sock) {
  auto self = shared_from_this();
  clients.insert(&sock);
  // Has room for the longest line plus the largest payload, because reading up to a newline may
  // also take in payload bytes that follow it.
  asio::streambuf buf(kMaxLine + kMaxControlTransfer);
  while (!stopped) {
    // A new timer for each request: a client is dropped after ten minutes of silence, not ten
    // minutes after it connected.
    asio::steady_timer timer(sock.get_executor(), std::chrono::minutes(10));
    using namespace asio::experimental::awaitable_operators;
    auto r = co_await (asio::async_read_until(sock, buf, '\n', kTuple) || timer.async_wait(kTuple));
    if (r.index() == 1) break;
    auto [ec, n] = std::get<0>(r);
    if (ec || n > kMaxLine) break;
    // n includes the newline, hence n - 1. Only n bytes are consumed afterwards, so payload bytes
    // behind the line stay in buf for handle().
    std::string line(asio::buffers_begin(buf.data()), asio::buffers_begin(buf.data()) + static_cast<std::ptrdiff_t>(n - 1));
    buf.consume(n);
    Reply reply = co_await handle(sock, buf, split(trimSpace(line), ' '));
    if (reply.line.empty()) break;  // the request stream is out of step
    if (co_await writeAll(sock, asBytes(reply.line), ioLimit)) break;
    if (!reply.data.empty() && co_await writeAll(sock, reply.data, ioLimit)) break;
  }
  clients.erase(&sock);
}

Task<Error> BlockControl::State::readPayload(Local::socket& sock, asio::streambuf& buf, Bytes& out) {
  // Part of the payload may have arrived along with the line. For 4096 bytes with 1000 in buf,
  // those 1000 are copied and the other 3096 read from the socket; anything in buf beyond the
  // payload is the next request.
  size_t have = std::min(buf.size(), out.size());
  asio::buffer_copy(asio::buffer(out.data(), have), buf.data());
  buf.consume(have);
  co_return co_await readExact(sock, std::span<uint8_t>(out).subspan(have), ioLimit);
}

Task<BlockControl::State::Reply> BlockControl::State::handle(Local::socket& sock, asio::streambuf& buf,
                                                             const std::vector<std::string>& w) {
  auto err = [](const std::string& text) { return Reply{"err " + text + "\n", {}}; };
  auto ok = [] { return Reply{"ok\n", {}}; };
  if (w.empty()) co_return err("empty request");
  const std::string& op = w[0];
  uint64_t lba = 0, blocks = 0;
  bool ranged = op == "read" || op == "write";
  if (ranged && (w.size() != 3 || !parseNumber(w[1], lba) || !parseNumber(w[2], blocks))) {
    // A refused write gets no answer but a dropped connection: its payload is already on the way
    // and would be read as request lines. A read has no payload, so an error line is enough.
    co_return op == "write" ? Reply() : err("usage: " + op + " <lba> <blocks>");
  }
  uint64_t bytes = blocks * capacity.blockSize;
  // The block count is tested by itself because the product can wrap: 2^55 blocks of 512 bytes
  // multiply to 0 in 64 bits. It also makes the cast to 32 bits in the read below exact.
  if (ranged && (blocks > 0xffffffffu || bytes > kMaxControlTransfer)) {
    co_return op == "write" ? Reply() : err("request too large");
  }
  // A write's payload is taken even when the disk is gone, so the stream stays in step.
  Bytes payload;
  if (op == "write") {
    payload.resize(bytes);
    if (co_await readPayload(sock, buf, payload)) co_return Reply();
  }
  // Taken after the payload has arrived, so a client that sends slowly does not hold up the
  // others.
  auto guard = co_await requests.lock();
  if (!guard.owns()) co_return err("control socket closed");
  // Held for the whole request: the stream may drop and the worker move on meanwhile.
  auto current = disk;
  if (!current) co_return err("device not connected");
  if (op == "info") co_return Reply{fmt::format("ok {} {}\n", capacity.blocks, capacity.blockSize), {}};
  if (op == "sync") {
    auto e = co_await writeBack(*current);
    // The device is told to empty its own cache only once all blocks held here were written to it.
    if (!e) e = co_await current->synchronize();
    co_return e ? err(e.message()) : ok();
  }
  if (op == "write") {
    // Compared by subtraction, since lba + blocks could wrap. On a disk of 1000 blocks, lba 990
    // leaves 10: a write of 10 blocks passes and one of 11 is refused.
    if (lba > capacity.blocks || blocks > capacity.blocks - lba) co_return err("write past the end of the disk");
    // The client gets its ok before the device has seen the data; a device error for these blocks
    // comes out at a later sync.
    cache->put(lba, payload);
    co_return ok();
  }
  if (op == "read") {
    auto data = co_await current->read(lba, static_cast<uint32_t>(blocks));
    if (!data) co_return err(data.error().message());
    // The device still has the old content of blocks waiting in the cache. Without this step a
    // client would not read back what it wrote before a sync.
    cache->overlay(lba, *data);
    // Braces evaluate from left to right, so the size is read before the data is moved out.
    co_return Reply{fmt::format("ok {}\n", data->size()), std::move(*data)};
  }
  co_return err("unknown request " + quote(op));
}

// Writes the cached blocks through to the device, lowest first; what the device did not take
// stays cached for the next flush.
Task<Error> BlockControl::State::writeBack(BotInitiator& device) {
  // Counted now for the log line, as the loop empties the cache. The caller holds the request lock
  // throughout, so no write adds blocks meanwhile.
  const size_t cached = cache->blocks();
  const auto started = std::chrono::steady_clock::now();
  while (true) {
    WriteCache::Run run = cache->firstRun(kMaxControlTransfer);
    if (run.data.empty()) break;
    const ByteView data = run.data;
    Error e = co_await device.write(run.lba, data);
    if (e) co_return e;
    // Told to the cache only after the device accepted the run; the early return above therefore
    // leaves a failed run cached.
    cache->written(run);
  }
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  log::info("usbip: write cache flushed", {{"blocks", cached}, {"ms", ms.count()}});
  co_return Error();
}

Result<BlockClient> BlockClient::connect(const std::string& path, std::chrono::milliseconds limit) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error::make(fmt::format("control socket: {}", std::strerror(errno)), errno);
  // Owns the descriptor from here on, so the early returns below close it.
  BlockClient client(fd);
  // 2500 ms becomes 2 s and 500000 µs. The limit applies to each single send or receive, not to a
  // whole request, and zero means waiting without limit.
  timeval tv{static_cast<time_t>(limit.count() / 1000), static_cast<suseconds_t>((limit.count() % 1000) * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // A path as long as the array is refused too, because the copy below includes the terminating
  // zero.
  if (path.size() >= sizeof addr.sun_path) return errorf("control socket path too long: {}", path);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return Error::make(fmt::format("control socket {}: {}", path, std::strerror(errno)), errno);
  }
  return client;
}

// The source is left with -1, so just one of the two objects closes the descriptor.
BlockClient::BlockClient(BlockClient&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}

BlockClient::~BlockClient() {
  if (fd_ >= 0) ::close(fd_);
}

Error BlockClient::readExact(uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t got = ::recv(fd_, p, n, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return Error::make(fmt::format("control socket: {}", std::strerror(errno)), errno);
    // Zero bytes means the server closed the connection, as it does after a write it refuses.
    if (got == 0) return kStreamEnded;
    p += got;
    n -= static_cast<size_t>(got);
  }
  return {};
}

Error BlockClient::sendAll(ByteView data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error; without it SIGPIPE would by default
    // end the process.
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::make(fmt::format("control socket: {}", std::strerror(errno)), errno);
    data = data.subspan(static_cast<size_t>(n));
  }
  return {};
}

Result<std::string> BlockClient::request(const std::string& line, ByteView payload) {
  if (auto err = sendAll(asBytes(line + "\n"))) return err;
  // The payload goes out before a reply is awaited, because the server reads all of it before it
  // answers.
  if (auto err = sendAll(payload)) return err;
  std::string reply;
  char c = 0;
  while (reply.size() < kMaxLine) {
    // Read one byte at a time so as not to go past the newline: the block data after a read's
    // reply must stay in the socket for read().
    if (auto err = readExact(reinterpret_cast<uint8_t*>(&c), 1)) return err;
    if (c == '\n') break;
    reply.push_back(c);
  }
  // "ok 4096" returns "4096", and a bare "ok" returns an empty text.
  if (startsWith(reply, "ok")) return std::string(trimSpace(reply.substr(2)));
  if (startsWith(reply, "err ")) return Error::make(reply.substr(4));
  return errorf("control socket: unexpected reply {}", quote(reply));
}

Result<DiskCapacity> BlockClient::info() {
  auto r = request("info", {});
  if (!r) return r.error();
  auto words = split(*r, ' ');
  uint64_t blocks = 0, size = 0;
  if (words.size() != 2 || !parseNumber(words[0], blocks) || !parseNumber(words[1], size)) {
    return errorf("control socket: bad info {}", quote(*r));
  }
  return DiskCapacity{blocks, static_cast<uint32_t>(size)};
}

Result<Bytes> BlockClient::read(uint64_t lba, uint32_t blocks) {
  auto r = request(fmt::format("read {} {}", lba, blocks), {});
  if (!r) return r.error();
  uint64_t n = 0;
  // The size comes from the server's reply, so it is checked against the transfer limit before
  // memory is taken for it.
  if (!parseNumber(*r, n) || n > kMaxControlTransfer) return errorf("control socket: bad read reply {}", quote(*r));
  Bytes data(n);
  if (auto err = readExact(data.data(), data.size())) return err;
  return data;
}

Error BlockClient::write(uint64_t lba, ByteView data, uint32_t blockSize) {
  // 4096 bytes with a block size of 512 are announced as 8 blocks. The data must be whole blocks
  // of the server's block size; the server takes exactly that many bytes and reads any more as the
  // next request.
  auto r = request(fmt::format("write {} {}", lba, data.size() / blockSize), data);
  return r.error();
}

// Needed after write() for the data to reach the device. After an error the blocks not yet written
// stay cached on the server, so it can be called again.
Error BlockClient::sync() { return request("sync", {}).error(); }

}  // namespace dorv::usbipsim
