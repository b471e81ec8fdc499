#include "e2e/conn.h"

#include <algorithm>
#include <cstring>

namespace dorv::e2e {

const Error kRecordFailure = Error::make("E2E: record failed authentication");
const Error kKeyMismatch = Error::make(
    "E2E_KEY_MISMATCH: the other computer's encryption key does not match; pair it again");
const Error kUnexpectedEOF = Error::make("unexpected EOF");

namespace {

// The first `size` bytes of `buf`, which grows (and never shrinks) to hold them, so a
// connection allocates only when a larger record comes.
std::span<uint8_t> reuse(Bytes& buf, size_t size) {
  if (buf.size() < size) buf.resize(size);
  return {buf.data(), size};
}

// Room for this many bytes lets small records arrive many to one read of the wrapped stream;
// a larger record grows the buffer.
constexpr size_t kMinInputBuffer = 16 * 1024;

}  // namespace

Conn::Conn(std::shared_ptr<net::Stream> inner, Aead reader, Aead writer,
           asio::any_io_executor executor)
    : inner_(std::move(inner)),
      w_(std::move(writer)),
      wmu_(executor),
      r_(std::move(reader)),
      rmu_(executor) {}

Task<Error> Conn::seal(ByteView plain) {
  auto record = reuse(out_, kRecordHeaderSize + plain.size() + Aead::kTagSize);
  if (auto err = sealRecord(w_, wctr_, plain, record.data())) co_return err;
  ++wctr_;
  co_return co_await inner_->write(record);
}

Task<Error> Conn::fill(size_t need) {
  if (inEnd_ - inStart_ >= need) co_return Error();
  if (inStart_ + need > in_.size()) {
    if (inEnd_ > inStart_) std::memmove(in_.data(), in_.data() + inStart_, inEnd_ - inStart_);
    inEnd_ -= inStart_;
    inStart_ = 0;
    reuse(in_, std::max(need, kMinInputBuffer));
  }
  while (inEnd_ - inStart_ < need) {
    auto n = co_await inner_->readSome(std::span(in_).subspan(inEnd_));
    if (!n) {
      // Only a stream that ends before the first byte of a record ends cleanly.
      if (n.error().is(net::kEOF) && inEnd_ > inStart_) co_return kUnexpectedEOF;
      co_return n.error();
    }
    inEnd_ += *n;
  }
  co_return Error();
}

Task<Result<size_t>> Conn::next(std::span<uint8_t> direct) {
  if (auto err = co_await fill(kRecordHeaderSize)) co_return err;
  uint8_t header[kRecordHeaderSize];
  std::memcpy(header, in_.data() + inStart_, kRecordHeaderSize);
  uint32_t len = sealedLength(header);
  if (len == 0) co_return kRecordFailure;
  if (auto err = co_await fill(kRecordHeaderSize + len)) co_return err;
  std::span<uint8_t> sealed(in_.data() + inStart_ + kRecordHeaderSize, len);
  inStart_ += kRecordHeaderSize + len;
  if (inStart_ == inEnd_) inStart_ = inEnd_ = 0;
  size_t plainSize = len - Aead::kTagSize;
  // A reader with room for the whole record gets it without a copy; otherwise it is opened in
  // place and handed out from the input buffer.
  bool toReader = plainSize > 0 && plainSize <= direct.size();
  uint8_t* plain = toReader ? direct.data() : sealed.data();
  if (!r_.open(rctr_, header, sealed, plain)) co_return kRecordFailure;
  ++rctr_;
  if (toReader) co_return plainSize;
  left_ = sealed.first(plainSize);
  co_return size_t{0};
}

Task<Result<size_t>> Conn::readSome(std::span<uint8_t> buf) {
  if (buf.empty()) co_return size_t{0};
  auto lock = co_await rmu_.lock();
  if (!lock.owns()) co_return kCanceled;
  inner_->setReadDeadline(readDeadline_);
  while (left_.empty()) {
    if (rerr_) co_return rerr_;
    bool firstRecord = rctr_ == 0;
    auto delivered = co_await next(buf);
    if (delivered && *delivered > 0) co_return delivered;
    rerr_ = delivered.error();
    if (rerr_.is(kRecordFailure)) {
      if (firstRecord) rerr_ = kKeyMismatch;
      inner_->close();
    }
  }
  size_t n = std::min(buf.size(), left_.size());
  std::memcpy(buf.data(), left_.data(), n);
  left_ = left_.subspan(n);
  co_return n;
}

Task<Error> Conn::write(ByteView data) {
  if (data.empty()) co_return Error();
  auto lock = co_await wmu_.lock();
  if (!lock.owns()) co_return kCanceled;
  inner_->setWriteDeadline(writeDeadline_);
  while (!data.empty()) {
    auto piece = data.first(std::min(data.size(), kMaxRecordPlaintext));
    if (auto err = co_await seal(piece)) co_return err;
    data = data.subspan(piece.size());
  }
  co_return Error();
}

void Conn::close() { inner_->close(); }

std::string Conn::localAddress() const { return inner_->localAddress(); }

std::string Conn::remoteAddress() const { return inner_->remoteAddress(); }

}  // namespace dorv::e2e
