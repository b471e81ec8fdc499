#pragma once

#include <boost/asio/steady_timer.hpp>

#include <deque>

#include "sim/usbip/socket_io.h"

namespace dorv::usbipsim {

// Serialises whole frames from many producers onto one socket: producers `push` (never
// blocking, so device completions can call it), and one `run` task writes them out in order,
// several frames per write when they queue up. A frame is a header and a payload written
// together, so a payload is never copied behind its header. Single-threaded, like the devices.
class FrameWriter {
 public:
  explicit FrameWriter(asio::any_io_executor ex) : wake_(ex) {}

  void push(Bytes head, Bytes payload = {});
  // Writes until `close` or a write error; each write must finish within `limit`.
  Task<Error> run(Tcp::socket& socket, timing::Duration limit);
  void close();
  bool closed() const { return closed_; }

 private:
  struct Frame {
    Bytes head;
    Bytes payload;
  };
  std::deque<Frame> queue_;
  asio::steady_timer wake_;
  bool closed_ = false;
};

}  // namespace dorv::usbipsim
