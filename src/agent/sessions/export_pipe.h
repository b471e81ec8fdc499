#pragma once

// The byte pipe between an importer's stream and usbipd-win, and the watch on usbipd's first
// answer.

#include <array>
#include <cstdint>
#include <functional>

#include "base/async.h"
#include "base/bytes.h"
#include "net/stream.h"
#include "net/tcp_stream.h"
#include "relay/pipe.h"

namespace dorv::agent {

// Collects the first 8 bytes usbipd sends towards the importer and reports them once: an
// import reply (code 0x0003) with its status, anything else with status 0.
class ReplyWatch {
 public:
  using Done = std::function<void(uint32_t status, bool importReply)>;
  explicit ReplyWatch(Done done) : done_(std::move(done)) {}

  // Fed with every chunk written to the importer, in order.
  void seen(ByteView chunk);

 private:
  std::array<uint8_t, 8> hdr_{};
  size_t n_ = 0;
  Done done_;
};

// Decides what of a chunk from the importer goes on to usbipd; an error refuses the stream.
using Admit = std::function<Result<ByteView>(ByteView chunk)>;

// Copies both ways until the streams end, then closes both. usbipd reads the end of the
// importer's bytes as a half-close and may still finish its answer; when it has not ended its
// side 3 s after the importer did, both are closed. `seen` gets each chunk written to the
// importer; `admit` (when set) passes each chunk from the importer, and its refusal closes both
// at once. Totals: importer to usbipd first.
Task<relay::PipeTotals> exportPipe(net::Stream& importer, net::TcpStream& usbipd,
                                   relay::Observer seen, Admit admit = {});

}  // namespace dorv::agent
