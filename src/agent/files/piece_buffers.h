#pragma once

// The two buffers contents pass through on one connection: one piece is read (from the disk or
// the stream) while the other is taken. Kept for the connection's later transfers: a fresh pair
// for every 4 MiB block costs more than the copy of it.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace dorv::agent::files {

// The largest piece.
inline constexpr size_t kCopyBuffer = 262144;

struct PieceBuffers {
  std::vector<uint8_t> bufs[2];

  // Both at least `n` bytes long.
  void fit(size_t n) {
    for (auto& buf : bufs) {
      if (buf.size() < n) buf.resize(n);
    }
  }
};

}  // namespace dorv::agent::files
