#pragma once

// What a stream still sends until it ends, for tests that read an answer whole.

#include <cstdint>
#include <string>
#include <vector>

#include "base/async.h"
#include "net/stream.h"

namespace dorv::testing {

// `got` followed by every byte `stream` sends until a read fails (its end, a deadline, a close).
inline Task<std::string> readToEnd(net::Stream& stream, std::string got = {}) {
  std::vector<uint8_t> buf(4096);
  for (;;) {
    auto n = co_await stream.readSome(buf);
    if (!n) break;
    got.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  co_return got;
}

}  // namespace dorv::testing
