/*
 * Serves lines and raw bytes from one buffer, so bytes that arrived behind a line feed wait for
 * the next call of either kind. The calls share start_ and end_ and must therefore run one after
 * another.
 */
#include "agent/files/line_reader.h"

#include <algorithm>
#include <cstring>

namespace dorv::agent::files {

const Error kLineTooLong = Error::make("line too long");
const Error kUnexpectedEnd = Error::make("unexpected EOF");

Task<Error> LineReader::fill() {
  // Both callers refill only after consuming everything, so this reset offers the whole buffer to
  // the next read.
  if (start_ == end_) start_ = end_ = 0;
  if (end_ == buf_.size() && start_ > 0) {
    std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  auto room = std::span(buf_).subspan(end_);
  auto n = co_await stream_.readSome(room);
  if (!n) co_return n.error();
  end_ += *n;
  co_return Error();
}

Task<Result<std::string>> LineReader::readLine(size_t maxLine) {
  std::string line;
  for (;;) {
    const uint8_t* begin = buf_.data() + start_;
    const uint8_t* stop = buf_.data() + end_;
    const uint8_t* feed = std::find(begin, stop, uint8_t('\n'));
    bool found = feed != stop;
    size_t take = static_cast<size_t>(feed - begin);
    // The line feed counts: with a limit of 65536, 65535 bytes and their feed pass, one byte more
    // fails.
    if (line.size() + take + (found ? 1 : 0) > maxLine) co_return kLineTooLong;
    line.append(reinterpret_cast<const char*>(begin), take);
    start_ += take + (found ? 1 : 0);
    if (found) co_return line;
    // Not even a feed would fit now, so waiting for more input is pointless.
    if (line.size() == maxLine) co_return kLineTooLong;
    Error err = co_await fill();
    if (err) co_return err;
  }
}

Task<Result<size_t>> LineReader::readSome(std::span<uint8_t> out) {
  if (start_ == end_) {
    // A large read skips the buffer: contents are copied once.
    if (out.size() >= buf_.size()) co_return co_await stream_.readSome(out);
    Error err = co_await fill();
    if (err) co_return err;
  }
  size_t n = std::min(out.size(), end_ - start_);
  std::memcpy(out.data(), buf_.data() + start_, n);
  start_ += n;
  co_return n;
}

Task<Error> LineReader::readFull(std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    auto n = co_await readSome(out.subspan(done));
    // Bytes were still due, so a plain end of stream becomes an error of its own.
    if (!n) co_return n.error().is(net::kEOF) ? kUnexpectedEnd : n.error();
    done += *n;
  }
  co_return Error();
}

}  // namespace dorv::agent::files
