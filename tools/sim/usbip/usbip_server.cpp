/*
 * Serves simulated USB devices to USB/IP clients. An accept loop starts one coroutine per
 * connection, which reads a single operation and either sends the device list or claims an export
 * and switches to URB traffic. During an import a reader passes URBs to the VirtualDevice,
 * completion callbacks queue replies on the connection's writer, and a watcher can end the
 * session. Whichever of the three ends first stops the others, and release() then frees the export
 * for the next client. State is shared without locks and expects one single-threaded executor.
 */
#include "sim/usbip/usbip_server.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include <map>

#include "base/log.h"
#include "base/task_group.h"
#include "sim/usbip/frame_writer.h"
#include "sim/usbip/socket_io.h"
#include "sim/usbip/urb_trace.h"

namespace dorv::usbipsim {

using namespace asio::experimental::awaitable_operators;

namespace {

// A client may keep this many transfers waiting at once, as many as a real host controller.
constexpr size_t kMaxInFlight = 4096;

struct Connection;

// A device on offer and its current user. The holder is weak, so the claim does not keep a
// connection alive and lapses by itself when the connection is destroyed.
struct Export {
  ExportedDevice exported;
  std::unique_ptr<VirtualDevice> device;
  std::weak_ptr<Connection> holder;
  std::string client;
};

struct Connection {
  Connection(Tcp::socket s, uint64_t id) : socket(std::move(s)), writer(socket.get_executor()), id(id) {
    boost::system::error_code ec;
    auto remote = socket.remote_endpoint(ec);
    // The address is saved now because it can no longer be asked for once the socket is closed,
    // and release() still logs it.
    if (!ec) peer = remote.address().to_string();
    // Nagle's algorithm is turned off so that small reply headers go out at once instead of
    // waiting for more data.
    socket.set_option(Tcp::no_delay(true), ec);
  }

  // May be called repeatedly, from stop(), detach(), serve() and release(). It only closes the
  // socket and the writer; giving the device back is left to release().
  void close() {
    if (closed) return;
    closed = true;
    boost::system::error_code ec;
    socket.close(ec);
    writer.close();
  }

  Tcp::socket socket;
  FrameWriter writer;
  uint64_t id;
  std::string peer;
  // Set while this connection has a device claimed. The pointer stays valid because exports are
  // held by unique_ptr and are not erased from the map once the server runs.
  Export* held = nullptr;
  std::unique_ptr<UrbTrace> trace;
  size_t inFlight = 0;
  bool closed = false;
};

// The header only: the IN data follows it as the frame's payload.
Bytes retSubmitHead(const UrbHeader& request, const UrbResult& result) {
  UrbHeader h;
  h.command = kRetSubmit;
  h.seqnum = request.seqnum;
  h.direction = request.direction;
  h.endpoint = request.endpoint;
  h.flagsOrStatus = result.status;
  // The reply reports what was transferred, not what was asked for: an IN request for 512 bytes
  // that produced 13 returns 13.
  h.length = static_cast<int32_t>(request.isIn() ? result.in.size() : result.outAccepted);
  auto head = encodeUrbHeader(h);
  return Bytes(head.begin(), head.end());
}

// Isochronous transfers: no simulated device has such an endpoint, so each packet stalls.
Bytes retSubmitIsoStall(const UrbHeader& request) {
  UrbHeader h;
  h.command = kRetSubmit;
  h.seqnum = request.seqnum;
  h.direction = request.direction;
  h.endpoint = request.endpoint;
  h.flagsOrStatus = kStatusStall;
  h.numberOfPackets = request.numberOfPackets;
  // In a reply this field is the error count, and since each packet fails it equals the number of
  // packets.
  h.intervalOrErrors = request.numberOfPackets;
  auto head = encodeUrbHeader(h);
  Bytes frame(head.begin(), head.end());
  // The client expects as many packet descriptors as the header announces, so one is appended for
  // each.
  for (int32_t i = 0; i < request.numberOfPackets; ++i) appendIsoDescriptor(frame, {0, 0, 0, kStatusStall});
  return frame;
}

Bytes retUnlink(uint32_t seqnum, int32_t status) {
  UrbHeader h;
  h.command = kRetUnlink;
  h.seqnum = seqnum;
  h.flagsOrStatus = status;
  auto head = encodeUrbHeader(h);
  return Bytes(head.begin(), head.end());
}

}  // namespace

struct UsbipServer::State : std::enable_shared_from_this<UsbipServer::State> {
  State(asio::any_io_executor ex, ServerOptions o)
      : ex(ex), options(std::move(o)), acceptor(ex), tasks(ex, "usbipd") {}

  // A given callback overrides the fixed flag and is asked anew for each list or import, so a
  // binding can change while the server runs.
  bool bound(const Export& e) const { return options.isBound ? options.isBound(e.exported.busid) : e.exported.bound; }

  Task<void> acceptLoop();
  Task<void> serve(std::shared_ptr<Connection> conn);
  Task<void> serveImport(std::shared_ptr<Connection> conn);
  Task<Error> readUrbs(std::shared_ptr<Connection> conn);
  Task<Error> submitUrb(const std::shared_ptr<Connection>& conn, const UrbHeader& h);
  Task<Error> watchKeep(std::shared_ptr<Connection> conn);
  Bytes devlistReply();
  void release(Connection& conn, const Error& why);

  asio::any_io_executor ex;
  ServerOptions options;
  Tcp::acceptor acceptor;
  std::map<std::string, std::unique_ptr<Export>> exports;
  std::vector<std::weak_ptr<Connection>> connections;
  uint64_t nextId = 1;
  bool stopped = false;
  TaskGroup tasks;  // what it starts; each ends when its socket closes
};

Result<std::unique_ptr<UsbipServer>> UsbipServer::start(asio::any_io_executor ex, std::vector<ExportedDevice> devices,
                                                        ServerOptions options) {
  auto state = std::make_shared<State>(ex, std::move(options));
  for (auto& exported : devices) {
    auto device = makeDevice(exported);
    // Devices are built before the socket is opened, so one bad entry fails the start before any
    // client can connect.
    if (!device) return device.error();
    // Copied first because `exported` is moved into the Export on the next line. A repeated bus id
    // replaces the earlier entry.
    std::string busid = exported.busid;
    state->exports[busid] = std::make_unique<Export>(Export{std::move(exported), std::move(*device), {}, {}});
  }
  boost::system::error_code ec;
  auto address = asio::ip::make_address(state->options.address, ec);
  if (ec) return errorf("usbipd: bad listen address {}: {}", state->options.address, ec.message());
  Tcp::endpoint at(address, state->options.port);
  state->acceptor.open(at.protocol(), ec);
  // Each step runs only if the ones before it succeeded, so `ec` keeps the first failure for the
  // message below.
  if (!ec) state->acceptor.set_option(Tcp::acceptor::reuse_address(true), ec);
  if (!ec) state->acceptor.bind(at, ec);
  if (!ec) state->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    return Error::make(fmt::format("usbipd: listen on {}:{}: {}", state->options.address, state->options.port,
                                   ec.message()),
                       ec.value());
  }
  state->tasks.spawn("accept loop", state->acceptLoop());
  log::info("usbipd: listening", {{"addr", state->options.address}, {"port", state->acceptor.local_endpoint().port()}});
  return std::unique_ptr<UsbipServer>(new UsbipServer(std::move(state)));
}

UsbipServer::~UsbipServer() { stop(); }

uint16_t UsbipServer::port() const {
  boost::system::error_code ec;
  // Asks the socket, not the options, so a server started with port 0 reports the port the system
  // picked. After stop() the result is 0.
  auto at = state_->acceptor.local_endpoint(ec);
  return ec ? 0 : at.port();
}

void UsbipServer::stop() {
  // Set before the acceptor closes, so that the accept loop takes the resulting error as its end.
  // The coroutines hold their own references to the state and unwind after this returns.
  state_->stopped = true;
  boost::system::error_code ec;
  state_->acceptor.close(ec);
  for (auto& weak : state_->connections) {
    if (auto conn = weak.lock()) conn->close();
  }
}

void UsbipServer::detach(const std::string& busid) {
  auto it = state_->exports.find(busid);
  if (it == state_->exports.end()) return;
  // Only the connection is closed here. The export is freed later, when serveImport() wakes and
  // calls release(), so clientOf() may still name the client right after this call.
  if (auto conn = it->second->holder.lock()) conn->close();
}

std::string UsbipServer::clientOf(const std::string& busid) const {
  auto it = state_->exports.find(busid);
  return it == state_->exports.end() ? std::string() : it->second->client;
}

VirtualDevice* UsbipServer::device(const std::string& busid) {
  auto it = state_->exports.find(busid);
  // The server keeps ownership; the pointer must not be used after the server's state is gone.
  return it == state_->exports.end() ? nullptr : it->second->device.get();
}

size_t UsbipServer::openConnections() const {
  size_t n = 0;
  for (auto& weak : state_->connections) n += weak.expired() ? 0 : 1;
  return n;
}

Task<void> UsbipServer::State::acceptLoop() {
  auto self = shared_from_this();
  while (!stopped) {
    auto [ec, sock] = co_await acceptor.async_accept(kTuple);
    if (ec) {
      // A closed acceptor ends the loop, while other accept errors are logged and the loop goes on
      // to the next client.
      if (stopped || ec == asio::error::operation_aborted) break;
      log::warn("usbipd: accept failed", {{"err", ec.message()}});
      continue;
    }
    auto conn = std::make_shared<Connection>(std::move(sock), nextId++);
    // Entries of finished connections are dropped at each accept, so the list does not grow with
    // the number of clients ever served.
    std::erase_if(connections, [](auto& w) { return w.expired(); });
    connections.push_back(conn);
    tasks.spawn("connection", serve(conn));
  }
}

Task<void> UsbipServer::State::serve(std::shared_ptr<Connection> conn) {
  auto self = shared_from_this();
  // A connection carries one operation. The paths below all lead to close(), including an import,
  // which returns only when its session is over.
  std::array<uint8_t, kOpHeaderSize> head{};
  if (auto err = co_await readExact(conn->socket, head, options.ioLimit)) {
    conn->close();
    co_return;
  }
  OpHeader op = decodeOpHeader(head);
  if (op.version != kVersion) {
    log::warn("usbipd: unsupported protocol version", {{"client", conn->peer}, {"version", op.version}});
  } else if (op.code == kOpReqDevlist) {
    if (Error err = co_await writeAll(conn->socket, devlistReply(), options.ioLimit)) {
      log::warn("usbipd: device list not sent", {{"client", conn->peer}, {"err", err}});
    }
  } else if (op.code == kOpReqImport) {
    co_await serveImport(conn);
  } else {
    log::warn("usbipd: unknown operation", {{"client", conn->peer}, {"op", op.code}});
  }
  conn->close();
}

Bytes UsbipServer::State::devlistReply() {
  Bytes body;
  uint32_t count = 0;
  for (auto& [busid, e] : exports) {
    // Unbound devices are left out of both the body and the count, which must agree because the
    // client reads exactly `count` records.
    if (!bound(*e)) continue;
    ++count;
    appendDeviceRecord(body, e->device->record(busid));
    for (const auto& i : e->device->interfaceRecords()) appendInterfaceRecord(body, i);
  }
  auto head = encodeOpHeader({kVersion, kOpRepDevlist, 0});
  Bytes out(head.begin(), head.end());
  // The four bytes after the header are the device count, filled in on the next line. The device
  // records follow, each with its interface records directly behind it.
  out.resize(out.size() + 4);
  putBe32(&out[kOpHeaderSize], count);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

Task<void> UsbipServer::State::serveImport(std::shared_ptr<Connection> conn) {
  std::array<uint8_t, kBusIdSize> field{};
  if (co_await readExact(conn->socket, field, options.ioLimit)) co_return;
  std::string busid = decodeBusId(field);
  auto it = exports.find(busid);
  uint32_t status = kImportOk;
  // An unknown bus id and an unbound device get the same answer, and this comes before the busy
  // check. A device is busy while its holder still exists or while the stillBusy callback says so.
  if (it == exports.end() || !bound(*it->second)) {
    status = kImportUnavailable;
  } else if (!it->second->holder.expired() || (options.stillBusy && options.stillBusy(busid))) {
    status = kImportBusy;
  }
  if (status != kImportOk) {
    log::info("usbipd: import refused", {{"busid", busid}, {"client", conn->peer}, {"status", status}});
    if (Error err = co_await writeAll(conn->socket, encodeImportReply(status, nullptr), options.ioLimit)) {
      log::warn("usbipd: import refusal not sent", {{"client", conn->peer}, {"err", err}});
    }
    co_return;
  }
  Export& e = *it->second;
  // The claim is taken before the first await so a second importer racing this one sees busy.
  e.holder = conn;
  e.client = conn->peer;
  conn->held = &e;
  e.device->reset();
  auto record = e.device->record(busid);
  if (options.onClient) options.onClient(busid, conn->peer);
  log::info("usbipd: device imported", {{"busid", busid}, {"client", conn->peer}});
  // The import reply is written directly, before the reader and writer start, so no URB reply can
  // get ahead of it on the stream.
  Error why = co_await writeAll(conn->socket, encodeImportReply(kImportOk, &record), options.ioLimit);
  if (!why) {
    conn->trace = UrbTrace::open(options.traceDir, "usbipd", busid, conn->id);
    // The first of the three to end cancels the other two, and its error becomes the reason given
    // to release().
    auto r = co_await (readUrbs(conn) || conn->writer.run(conn->socket, options.ioLimit) || watchKeep(conn));
    std::visit([&](auto& err) { why = err; }, r);
  }
  // Also reached when the reply could not be sent, since the claim was already taken by then.
  release(*conn, why);
}

void UsbipServer::State::release(Connection& conn, const Error& why) {
  // Closing comes first, so a completion that runs during the device reset finds the connection
  // closed and queues nothing.
  conn.close();
  Export* e = conn.held;
  if (!e) return;
  conn.held = nullptr;
  e->device->reset();
  // From here on the next importer no longer sees a holder. The device has already been reset, and
  // there is no suspension in between.
  e->holder.reset();
  e->client.clear();
  if (options.onClient) options.onClient(e->exported.busid, "");
  log::info("usbipd: client gone", {{"busid", e->exported.busid}, {"client", conn.peer}, {"err", why}});
}

Task<Error> UsbipServer::State::watchKeep(std::shared_ptr<Connection> conn) {
  asio::steady_timer timer(ex);
  while (!conn->closed) {
    // Without a keepClient callback there is nothing to poll, but the coroutine must not return,
    // because that would end the whole session. It sleeps in long steps until it is cancelled.
    timer.expires_after(options.keepClient ? options.keepClientPoll : std::chrono::hours(24));
    if (!co_await awaitSignal(timer)) break;
    if (options.keepClient && conn->held && !options.keepClient(conn->held->exported.busid)) {
      co_return Error::make("usbipd: detached");
    }
  }
  co_return kStreamClosed;
}

Task<Error> UsbipServer::State::readUrbs(std::shared_ptr<Connection> conn) {
  std::array<uint8_t, kUrbHeaderSize> head{};
  while (true) {
    // A client may stay idle between requests for any length of time, so this read has no limit.
    if (auto err = co_await readExact(conn->socket, head, std::nullopt)) co_return err;
    UrbHeader h = decodeUrbHeader(head);
    Error bad = checkClientHeader(h);
    // The limit bounds the transfers one client can have queued: with 4096 waiting, the next
    // request ends the connection.
    if (!bad && conn->inFlight >= kMaxInFlight) bad = errorf("usbip: more than {} transfers waiting", kMaxInFlight);
    if (bad) {
      log::warn("usbipd: malformed request", {{"client", conn->peer}, {"err", bad}});
      co_return bad;
    }
    if (h.command == kCmdUnlink) {
      bool removed = conn->held->device->unlink(h.unlinkSeqnum());
      // A removed URB leaves the count here rather than in its completion callback, so the count
      // depends on the device not completing a URB it has removed.
      if (removed) --conn->inFlight;
      // If the URB had already completed, its normal reply is sent and the unlink reports 0.
      // Otherwise the unlink reply is the only answer for both.
      int32_t status = removed ? kStatusUnlinked : kStatusOk;
      if (conn->trace) conn->trace->unlink(h.seqnum, h.unlinkSeqnum(), status);
      conn->writer.push(retUnlink(h.seqnum, status));
      continue;
    }
    if (auto err = co_await submitUrb(conn, h)) co_return err;
  }
}

Task<Error> UsbipServer::State::submitUrb(const std::shared_ptr<Connection>& conn, const UrbHeader& h) {
  Urb urb;
  urb.seqnum = h.seqnum;
  urb.endpoint = static_cast<uint8_t>(h.endpoint);
  urb.in = h.isIn();
  urb.length = static_cast<uint32_t>(h.length);
  urb.setup = SetupPacket::decode(h.setup);
  // The payload directly follows the header, so it has to be read before anything else, even for a
  // transfer that will be stalled below.
  if (!urb.in && h.length > 0) {
    urb.out.resize(urb.length);
    if (auto err = co_await readExact(conn->socket, urb.out, std::nullopt)) co_return err;
  }
  if (conn->trace) conn->trace->submit(h.seqnum, h.endpoint, h.direction, h.length);
  // An isochronous request is answered here without reaching the device, so it is not counted as
  // in flight. Its packet descriptors are still read to keep the stream in step.
  if (h.numberOfPackets > 0) {
    Bytes iso(h.isoBytes());
    if (auto err = co_await readExact(conn->socket, iso, std::nullopt)) co_return err;
    if (conn->trace) conn->trace->returned(h.seqnum, h.endpoint, h.direction, 0, kStatusStall);
    conn->writer.push(retSubmitIsoStall(h));
    co_return Error();
  }
  // Counted before the hand-over, so the count is right even if the device completes the URB
  // inside submit().
  ++conn->inFlight;
  // A strong reference in a waiting transfer would keep a closed connection alive, and
  // openConnections() would go on counting it.
  std::weak_ptr<Connection> weak = conn;
  conn->held->device->submit(std::move(urb), [weak, h](UrbResult result) {
    auto c = weak.lock();
    if (!c || c->closed) return;
    --c->inFlight;
    // The size and the reply header are taken from result.in before its bytes are moved into the
    // writer.
    auto actual = static_cast<int32_t>(h.isIn() ? result.in.size() : result.outAccepted);
    if (c->trace) c->trace->returned(h.seqnum, h.endpoint, h.direction, actual, result.status);
    Bytes head = retSubmitHead(h, result);
    c->writer.push(std::move(head), h.isIn() ? std::move(result.in) : Bytes());
  });
  co_return Error();
}

}  // namespace dorv::usbipsim
