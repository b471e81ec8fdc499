#pragma once

// Buffered reading of a stream that carries lines with raw bytes between them: the bytes that
// arrived with a line are handed out before the stream is read again.

#include <string>
#include <vector>

#include "net/stream.h"

namespace dorv::agent::files {

// No line feed within the longest line the reader accepts.
extern const Error kLineTooLong;  // "line too long"
// The stream ended inside a transfer of a known length.
extern const Error kUnexpectedEnd;  // "unexpected EOF"

inline constexpr size_t kReaderBuffer = 65536;

class LineReader {
 public:
  explicit LineReader(net::Stream& stream) : stream_(stream), buf_(kReaderBuffer) {}

  // The next line without its line feed; kLineTooLong when none ends within `maxLine` bytes
  // (line feed included). The stream's own error (kEOF at its end) otherwise.
  Task<Result<std::string>> readLine(size_t maxLine = kReaderBuffer);
  // At least one byte, buffered ones first.
  Task<Result<size_t>> readSome(std::span<uint8_t> out);
  // Exactly out.size() bytes; kUnexpectedEnd when the stream ends first.
  Task<Error> readFull(std::span<uint8_t> out);

 private:
  Task<Error> fill();

  net::Stream& stream_;
  std::vector<uint8_t> buf_;
  size_t start_ = 0;  // buffered bytes are buf_[start_, end_)
  size_t end_ = 0;
};

}  // namespace dorv::agent::files
