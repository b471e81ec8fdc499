/*
 * Dials a USB/IP server, performs the import or device-list exchange, and then carries many URBs
 * over one socket. A submit or unlink registers a Waiter under a new seqnum, pushes a frame to the
 * writer and sleeps on the waiter's timer, while one reader coroutine matches replies by seqnum
 * and wakes the right waiter. When the reader or the writer ends, finish() closes the socket and
 * fails whatever is still pending. The shared State has no locks and relies on a single-threaded
 * executor.
 */
#include "sim/usbip/usbip_client.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/task_group.h"
#include "sim/usbip/frame_writer.h"
#include "sim/usbip/urb_trace.h"

namespace dorv::usbipsim {

using namespace asio::experimental::awaitable_operators;

const Error kDeviceBusy = Error::make("Device busy (exported)");
const Error kImportRefused = Error::make("import refused");

namespace {

constexpr uint32_t kMaxListed = 256;

// One outstanding request. Its timer serves as both time limit and wake-up signal: whoever has the
// answer stores `result` first and then cancels the timer. The other fields keep what the reader
// needs to check and decode the reply.
struct Waiter {
  explicit Waiter(asio::any_io_executor ex) : timer(ex) {}
  asio::steady_timer timer;
  std::optional<Result<UrbReply>> result;
  bool unlink = false;
  uint32_t target = 0;  // the URB an unlink is for
  bool in = false;
  uint32_t endpoint = 0;
  int32_t requested = 0;
};

}  // namespace

Error urbStatusError(int32_t status) {
  // URB statuses are negative errno values, so the sign is flipped for the error code: -32 becomes
  // 32.
  return Error::make(fmt::format("usbip: URB status {}", status), -status);
}

// Held by shared_ptr because its coroutines can outlive the UsbipClient; run(), await() and the
// client's calls keep their own reference while they are suspended.
struct UsbipClient::State : std::enable_shared_from_this<UsbipClient::State> {
  State(Tcp::socket s, ClientOptions o)
      : socket(std::move(s)),
        writer(socket.get_executor()),
        options(std::move(o)),
        closedSignal(socket.get_executor()),
        tasks(socket.get_executor(), "usbip client") {
    // With no real expiry the timer is a pure signal: only the cancel in finish() is meant to wake
    // waitClosed().
    closedSignal.expires_at(asio::steady_timer::time_point::max());
  }

  Task<void> run();
  Task<Error> readReplies();
  Task<Result<UrbReply>> await(uint32_t seq, std::shared_ptr<Waiter> w, std::chrono::milliseconds limit);
  void complete(uint32_t seq, Result<UrbReply> r);
  void finish(const Error& why);

  Tcp::socket socket;
  FrameWriter writer;
  ClientOptions options;
  DeviceRecord device;
  std::map<uint32_t, std::shared_ptr<Waiter>> pending;
  uint32_t nextSeq = 1;
  bool closed = false;
  Error closedWhy;
  asio::steady_timer closedSignal;
  std::unique_ptr<UrbTrace> trace;
  TaskGroup tasks;  // what it starts; each ends when its socket closes
};

Task<void> UsbipClient::State::run() {
  auto self = shared_from_this();
  // The operator ends when either side does and cancels the other, so a broken write also stops
  // the reader. The variant then holds the error of the side that ended first.
  auto r = co_await (readReplies() || writer.run(socket, options.ioLimit));
  Error why;
  std::visit([&](auto& err) { why = err; }, r);
  finish(why ? why : kStreamClosed);
}

void UsbipClient::State::finish(const Error& why) {
  // Both close() and the end of run() come here. Only the first call counts, so closedWhy keeps
  // the first reason.
  if (closed) return;
  closed = true;
  closedWhy = why;
  boost::system::error_code ec;
  socket.close(ec);
  writer.close();
  // The map is emptied before anyone is woken, so no waiter can be found and completed a second
  // time.
  auto waiting = std::move(pending);
  pending.clear();
  for (auto& [seq, w] : waiting) {
    // The result must be in place before the cancel, or await() would wake without one and report
    // a timeout.
    w->result = Result<UrbReply>(why);
    w->timer.cancel();
  }
  closedSignal.cancel();
}

void UsbipClient::State::complete(uint32_t seq, Result<UrbReply> r) {
  auto it = pending.find(seq);
  // A missing entry is normal here: the target of an unlink may already have had its reply.
  if (it == pending.end()) return;
  it->second->result = std::move(r);
  it->second->timer.cancel();
  pending.erase(it);
}

Task<Error> UsbipClient::State::readReplies() {
  std::array<uint8_t, kUrbHeaderSize> head{};
  while (true) {
    // No time limit is given, since an idle connection may stay silent for as long as no URB
    // completes.
    if (auto err = co_await readExact(socket, head, std::nullopt)) co_return err;
    UrbHeader h = decodeUrbHeader(head);
    auto it = pending.find(h.seqnum);
    // Without the waiter the reader cannot tell whether data follows this header, so it has lost
    // its place in the stream and ends the connection.
    if (it == pending.end()) co_return errorf("usbip: reply to unknown seqnum {}", h.seqnum);
    auto w = it->second;
    if (w->unlink != (h.command == kRetUnlink)) co_return errorf("usbip: reply {} does not match its request", h.command);
    // The header is checked against the requested length before h.length is used to size a buffer
    // below.
    if (auto err = checkServerHeader(h, w->requested)) co_return err;
    if (h.command == kRetUnlink) {
      if (trace) trace->unlink(h.seqnum, w->target, h.status());
      // An unlinked URB gets no RET_SUBMIT of its own, so its waiter is completed here, ahead of
      // the unlink's own. With any other status the target is left to its normal reply.
      if (h.status() == kStatusUnlinked) complete(w->target, UrbReply{w->target, kStatusUnlinked, {}, 0});
      complete(h.seqnum, UrbReply{h.seqnum, h.status(), {}, 0});
      continue;
    }
    UrbReply reply{h.seqnum, h.status(), {}, static_cast<uint32_t>(h.length)};
    // For an OUT URB the length only reports how many bytes were taken; no data follows the
    // header.
    if (w->in && h.length > 0) {
      reply.data.resize(static_cast<size_t>(h.length));
      if (auto err = co_await readExact(socket, reply.data, std::nullopt)) co_return err;
    }
    // The packet descriptors are not used, but they must be read so that the next header starts at
    // the right byte.
    if (h.numberOfPackets > 0) {
      Bytes iso(h.isoBytes());
      if (auto err = co_await readExact(socket, iso, std::nullopt)) co_return err;
    }
    if (trace) trace->returned(h.seqnum, w->endpoint, w->in ? kDirIn : kDirOut, h.length, h.status());
    complete(h.seqnum, std::move(reply));
  }
}

Task<Result<UrbReply>> UsbipClient::State::await(uint32_t seq, std::shared_ptr<Waiter> w,
                                                 std::chrono::milliseconds limit) {
  auto self = shared_from_this();
  // Submitting and waiting happen without a suspension between them, so the reader cannot process
  // the reply before this wait begins.
  w->timer.expires_after(limit);
  co_await w->timer.async_wait(kTuple);
  // The stored result decides, not the way the timer ended, so a reply that arrives just as the
  // limit expires still counts. After a real timeout the entry stays in `pending` until its reply
  // or the end of the connection.
  if (w->result) co_return std::move(*w->result);
  // Abandoned: a late reply is still matched (and dropped) so the stream stays in step.
  co_return errorf("usbip: URB {}: {}", seq, kStreamTimeout.message());
}

UsbipClient::~UsbipClient() { close(); }

const DeviceRecord& UsbipClient::device() const { return s_->device; }

bool UsbipClient::closed() const { return s_->closed; }

void UsbipClient::close() {
  if (s_) s_->finish(kStreamClosed);
}

Task<Error> UsbipClient::waitClosed() {
  // The local reference keeps the state alive if the client is destroyed during the wait.
  auto s = s_;
  while (!s->closed) {
    if (!co_await awaitSignal(s->closedSignal)) co_return kStreamClosed;
  }
  co_return s->closedWhy;
}

Task<Result<std::unique_ptr<UsbipClient>>> UsbipClient::import(asio::any_io_executor ex, const std::string& host,
                                                                uint16_t port, const std::string& busid,
                                                                const ClientOptions& given) {
  // Copied before the first suspension; g++ 12 mishandles class arguments copied into frames.
  ClientOptions options = given;
  auto sock = co_await dialTcp(ex, host, port, options.ioLimit);
  if (!sock) co_return Error::wrap("tcp connect", sock.error());
  if (auto err = co_await writeAll(*sock, encodeImportRequest(busid), options.ioLimit)) co_return err;
  std::array<uint8_t, kOpHeaderSize> head{};
  if (auto err = co_await readExact(*sock, head, options.ioLimit)) co_return err;
  OpHeader op = decodeOpHeader(head);
  // The status is read only after the version and code show that this is an import reply. A
  // refusal carries no device record, so both refusals return before the next read.
  if (op.version != kVersion || op.code != kOpRepImport) {
    co_return errorf("usbip: unexpected reply {:#06x} version {:#06x}", op.code, op.version);
  }
  if (op.status == kImportBusy) co_return kDeviceBusy;
  if (op.status != kImportOk) {
    co_return Error::withCause(fmt::format("{}: status {}", kImportRefused.message(), op.status), kImportRefused);
  }
  std::array<uint8_t, kDeviceRecordSize> record{};
  if (auto err = co_await readExact(*sock, record, options.ioLimit)) co_return err;
  auto state = std::make_shared<State>(std::move(*sock), std::move(options));
  // The device record must be set before the client can submit, because submit() and unlink()
  // build the devid from its bus and device numbers.
  state->device = decodeDeviceRecord(record);
  // The process id takes the place of a connection number, so traces from different processes get
  // different names.
  state->trace = UrbTrace::open(state->options.traceDir, "usbip", busid, static_cast<uint64_t>(::getpid()));
  state->tasks.spawn("urb reader", state->run());
  co_return std::unique_ptr<UsbipClient>(new UsbipClient(std::move(state)));
}

Task<Result<std::vector<DeviceRecord>>> UsbipClient::listDevices(asio::any_io_executor ex, const std::string& host,
                                                                 uint16_t port, const ClientOptions& given) {
  ClientOptions options = given;
  auto sock = co_await dialTcp(ex, host, port, options.ioLimit);
  if (!sock) co_return Error::wrap("tcp connect", sock.error());
  auto request = encodeOpHeader({kVersion, kOpReqDevlist, 0});
  if (auto err = co_await writeAll(*sock, request, options.ioLimit)) co_return err;
  std::array<uint8_t, kOpHeaderSize + 4> head{};
  if (auto err = co_await readExact(*sock, head, options.ioLimit)) co_return err;
  OpHeader op = decodeOpHeader(head);
  if (op.code != kOpRepDevlist || op.status != 0) co_return errorf("usbip: device list refused ({})", op.status);
  uint32_t count = be32(&head[kOpHeaderSize]);
  // The count comes from the server, so it is capped before it controls how much is read and
  // stored.
  if (count > kMaxListed) co_return errorf("usbip: device list of {} entries", count);
  std::vector<DeviceRecord> out;
  for (uint32_t i = 0; i < count; ++i) {
    std::array<uint8_t, kDeviceRecordSize> record{};
    if (auto err = co_await readExact(*sock, record, options.ioLimit)) co_return err;
    out.push_back(decodeDeviceRecord(record));
    // The interface records are not returned, but they sit between this device record and the next
    // and have to be read past.
    Bytes interfaces(out.back().numInterfaces * kInterfaceRecordSize);
    if (auto err = co_await readExact(*sock, interfaces, options.ioLimit)) co_return err;
  }
  co_return out;
}

Task<Result<UrbReply>> UsbipClient::submit(UrbRequest request, std::chrono::milliseconds limit,
                                           std::function<void(uint32_t)> onSeqnum) {
  auto s = s_;
  if (s->closed) co_return s->closedWhy;
  uint32_t seq = s->nextSeq++;
  auto w = std::make_shared<Waiter>(s->socket.get_executor());
  w->in = request.in;
  w->endpoint = request.endpoint;
  // For OUT the size of `out` decides; request.length is used for IN only.
  uint32_t length = request.in ? request.length : static_cast<uint32_t>(request.out.size());
  w->requested = static_cast<int32_t>(length);
  // Registered before the frame is queued, because the reader treats a reply without an entry as a
  // broken stream.
  s->pending[seq] = w;

  UrbHeader h;
  h.command = kCmdSubmit;
  h.seqnum = seq;
  // The bus number goes in the upper half and the device number in the lower: bus 1, device 2
  // gives 0x00010002.
  h.devid = (s->device.busnum << 16) | s->device.devnum;
  h.direction = request.in ? kDirIn : kDirOut;
  h.endpoint = request.endpoint;
  h.length = static_cast<int32_t>(length);
  h.setup = request.setup.encode();
  auto head = encodeUrbHeader(h);
  if (s->trace) s->trace->submit(seq, h.endpoint, h.direction, h.length);
  s->writer.push(Bytes(head.begin(), head.end()), request.in ? Bytes() : std::move(request.out));
  if (onSeqnum) onSeqnum(seq);
  co_return co_await s->await(seq, std::move(w), limit);
}

Task<Result<int32_t>> UsbipClient::unlink(uint32_t target, std::chrono::milliseconds limit) {
  auto s = s_;
  if (s->closed) co_return s->closedWhy;
  uint32_t seq = s->nextSeq++;
  auto w = std::make_shared<Waiter>(s->socket.get_executor());
  w->unlink = true;
  w->target = target;
  s->pending[seq] = w;
  UrbHeader h;
  h.command = kCmdUnlink;
  h.seqnum = seq;
  h.devid = (s->device.busnum << 16) | s->device.devnum;
  // In an unlink command this field carries the seqnum of the URB to cancel, while h.seqnum
  // identifies the unlink itself.
  h.flagsOrStatus = static_cast<int32_t>(target);
  auto head = encodeUrbHeader(h);
  s->writer.push(Bytes(head.begin(), head.end()));
  auto reply = co_await s->await(seq, std::move(w), limit);
  if (!reply) co_return reply.error();
  co_return reply->status;
}

Task<Result<Bytes>> UsbipClient::controlIn(SetupPacket setup, std::chrono::milliseconds limit) {
  UrbRequest r;
  r.in = true;
  // The buffer size and the length in the setup packet must agree, so both come from the same
  // field.
  r.length = setup.length;
  r.setup = setup;
  auto reply = co_await submit(std::move(r), limit);
  if (!reply) co_return reply.error();
  if (reply->status != kStatusOk) co_return urbStatusError(reply->status);
  co_return std::move(reply->data);
}

Task<Error> UsbipClient::controlOut(SetupPacket setup, Bytes data, std::chrono::milliseconds limit) {
  UrbRequest r;
  // The caller's length is replaced, so the setup packet matches the data that is sent.
  setup.length = static_cast<uint16_t>(data.size());
  r.setup = setup;
  r.out = std::move(data);
  auto reply = co_await submit(std::move(r), limit);
  if (!reply) co_return reply.error();
  if (reply->status != kStatusOk) co_return urbStatusError(reply->status);
  co_return Error();
}

}  // namespace dorv::usbipsim
