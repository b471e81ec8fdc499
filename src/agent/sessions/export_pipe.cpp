/*
 * Joins an importer's stream to usbipd with three coroutines that run side by side: one copies
 * each way and the third decides when both streams are closed. The copiers report their end by
 * cancelling a context each, and the third waits on those. Byte totals are written through
 * references into the caller's result. A separate watch picks the first reply header out of the
 * chunks it is fed.
 */
#include "agent/sessions/export_pipe.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <atomic>
#include <vector>

#include "base/log.h"
#include "usbip/protocol.h"

namespace dorv::agent {

namespace {

constexpr size_t kCopyBuffer = 32 * 1024;
constexpr auto kUsbipdEndGrace = std::chrono::seconds(3);
constexpr uint16_t kOpRepImport = 0x0003;

// Tells why a copy stopped; with both flags false, reading ended or failed.
struct Copied {
  int64_t bytes = 0;
  bool writeFailed = false;  // the source may still be sending
  bool refused = false;
};

// Copies until a read or a write fails, or `admit` refuses.
Task<Copied> copy(net::Stream& from, net::Stream& to, const relay::Observer& seen,
                  const Admit& admit) {
  std::vector<uint8_t> buf(kCopyBuffer);
  Copied copied;
  for (;;) {
    auto got = co_await from.readSome(buf);
    if (!got) break;
    ByteView chunk = ByteView(buf).first(*got);
    if (admit) {
      auto passed = admit(chunk);
      if (!passed) {
        copied.refused = true;
        break;
      }
      // The filter may hold back or release bytes, so the total and the observer follow what was
      // written, not what was read.
      chunk = *passed;
      if (chunk.empty()) continue;  // a header held back until it is known
    }
    Error err = co_await to.write(chunk);
    if (err) {
      copied.writeFailed = true;
      break;
    }
    // Runs after the write succeeded, so the observer does not see a chunk the target failed to
    // take.
    if (seen) seen(chunk);
    copied.bytes += static_cast<int64_t>(chunk.size());
  }
  co_return copied;
}

Task<void> inbound(net::Stream& importer, net::TcpStream& usbipd, const Admit& admit,
                   relay::PairCloser& closer, int64_t& total, Context done) {
  const relay::Observer unwatched;
  const Copied copied = co_await copy(importer, usbipd, unwatched, admit);
  total = copied.bytes;
  // A refused request ends the stream at once: usbipd has nothing more to finish.
  if (copied.refused) closer.close();
  // Half-closes only, so usbipd sees the end of input and can still send its answer.
  usbipd.closeWrite();
  done.cancel();
}

Task<void> outbound(net::TcpStream& usbipd, net::Stream& importer, const relay::Observer& seen,
                    int64_t& total, Context done) {
  const Admit everything;
  const Copied copied = co_await copy(usbipd, importer, seen, everything);
  total = copied.bytes;
  // usbipd may still be talking to an importer that is gone: let it finish into nothing.
  std::vector<uint8_t> sink(kCopyBuffer);
  // Needed only after a failed write; if reading ended, usbipd has nothing left to drain. The loop
  // stops when usbipd ends its side or the pair is closed.
  for (bool open = copied.writeFailed; open;) {
    auto got = co_await usbipd.readSome(sink);
    open = static_cast<bool>(got);
  }
  importer.close();
  done.cancel();
}

// If usbipd's side ends first, both are closed at once; if the importer's does, usbipd gets up to
// 3 s. The close also releases a copier still stuck in a read, without which exportPipe could not
// return.
Task<void> closeWhenOver(Context inDone, Context outDone, relay::PairCloser& closer) {
  using namespace asio::experimental::awaitable_operators;
  co_await (waitDone(inDone) || waitDone(outDone));
  if (!outDone.done()) {
    auto grace = outDone.withTimeout(kUsbipdEndGrace);
    co_await waitDone(grace);
    grace.cancel();
    if (!outDone.done()) {
      log::warn("export: usbipd did not end the stream after the importer did",
                {{"ms", int64_t{3000}}});
    }
  }
  closer.close();
}

}  // namespace

// The header may arrive in pieces: chunks of 3 and 10 bytes give 3, then the missing 5, and the
// report follows. Once 8 are held, later chunks return at once, so it is made no more than once.
void ReplyWatch::seen(ByteView chunk) {
  if (n_ == hdr_.size()) return;
  const size_t take = std::min(hdr_.size() - n_, chunk.size());
  std::copy_n(chunk.begin(), take, hdr_.begin() + static_cast<std::ptrdiff_t>(n_));
  n_ += take;
  if (n_ < hdr_.size() || !done_) return;
  // Both fields are big-endian: bytes 2 and 3 holding 00 03 give 0x0003, and the status starts at
  // byte 4.
  const bool importReply = ((hdr_[2] << 8) | hdr_[3]) == kOpRepImport;
  done_(importReply ? usbip::be32(hdr_.data() + 4) : 0, importReply);
}

// `seen` and `admit` live in this coroutine's frame and are passed on by reference, which holds
// because all three parts finish before it returns. Both streams must outlive the call.
Task<relay::PipeTotals> exportPipe(net::Stream& importer, net::TcpStream& usbipd,
                                   relay::Observer seen, Admit admit) {
  using namespace asio::experimental::awaitable_operators;
  relay::PairCloser closer(importer, usbipd);
  auto inDone = Context::background().withCancel();
  auto outDone = Context::background().withCancel();
  relay::PipeTotals totals;
  co_await (inbound(importer, usbipd, admit, closer, totals.aToB, inDone) &&
            outbound(usbipd, importer, seen, totals.bToA, outDone) &&
            closeWhenOver(inDone, outDone, closer));
  co_return totals;
}

}  // namespace dorv::agent
