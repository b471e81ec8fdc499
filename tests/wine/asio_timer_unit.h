#pragma once

namespace boost::asio {
class io_context;
}

namespace dorv::testing {

// Runs one short timer on `io`, from a unit whose includes start with Asio.
void runOneTimer(boost::asio::io_context& io);

}  // namespace dorv::testing
