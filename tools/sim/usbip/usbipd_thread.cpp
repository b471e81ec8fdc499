/*
 * Runs the blocking service on a member thread while the constructor waits on a promise for the
 * port, or 0 on failure; destruction cancels the context, then joins.
 */
#include "sim/usbip/usbipd_thread.h"

#include <future>
#include <memory>

namespace dorv::usbipsim {

UsbipdThread::UsbipdThread(UsbipdOptions options) {
  // Shared: the thread may still be inside set_value when the constructor returns.
  auto listening = std::make_shared<std::promise<uint16_t>>();
  auto bound = listening->get_future();
  options.ctx = ctx_;
  thread_ = std::thread([this, listening, o = std::move(options)]() mutable {
    bool told = false;
    o.onListening = [&](uint16_t port) {
      told = true;
      listening->set_value(port);
    };
    Error err = serveUsbipd(std::move(o));
    if (!told) {
      // Stored before set_value releases the constructor, so the caller's read cannot race.
      startError_ = err;
      listening->set_value(0);
    }
  });
  port_ = bound.get();
}

UsbipdThread::~UsbipdThread() {
  ctx_.cancel();
  thread_.join();
}

}  // namespace dorv::usbipsim
