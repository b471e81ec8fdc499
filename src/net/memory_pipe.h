#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <memory>
#include <utility>

#include "net/stream.h"

namespace dorv::net {

// Two connected in-memory streams: what one writes the other reads, through a buffer of
// `capacity` bytes per direction (a full buffer makes the writer wait). Closing either end
// ends the other's reads with kEOF once the buffered bytes are read. Thread-safe.
std::pair<std::unique_ptr<Stream>, std::unique_ptr<Stream>> memoryPipe(
    asio::any_io_executor executor, size_t capacity = 1 << 20);

}  // namespace dorv::net
