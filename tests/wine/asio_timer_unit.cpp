// Asio is the first thing this unit includes, before any standard header, so it settles its
// own configuration here; asio_timer_test.cpp includes gtest (and with it <mutex>) first.

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>

#include "asio_timer_unit.h"

namespace dorv::testing {

void runOneTimer(boost::asio::io_context& io) {
  boost::asio::steady_timer timer(io, std::chrono::milliseconds(1));
  timer.async_wait([](const boost::system::error_code&) {});
  io.run();
}

}  // namespace dorv::testing
