#include "e2e/conn.h"

#include <algorithm>
#include <cstring>

namespace dorv::e2e {

const Error kRecordFailure = Error::make("E2E: record failed authentication");
const Error kKeyMismatch = Error::make(
    "E2E_KEY_MISMATCH: the other computer's encryption key does not match; pair it again");
const Error kUnexpectedEOF = Error::make("unexpected EOF");

namespace {

void putBe32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

uint32_t be32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

// The first `size` bytes of `buf`, which grows (and never shrinks) to hold them, so a
// connection allocates only when a larger record comes.
std::span<uint8_t> reuse(Bytes& buf, size_t size) {
  if (buf.size() < size) buf.resize(size);
  return {buf.data(), size};
}

// Fills `buf`. Only a stream that ends before the first byte of a record ends cleanly (kEOF);
// anywhere inside a record the end is kUnexpectedEOF.
Task<Error> readRecordPart(net::Stream& s, std::span<uint8_t> buf, bool atRecordStart) {
  size_t done = 0;
  while (done < buf.size()) {
    auto n = co_await s.readSome(buf.subspan(done));
    if (!n) {
      if (n.error().is(net::kEOF) && (done > 0 || !atRecordStart)) co_return kUnexpectedEOF;
      co_return n.error();
    }
    done += *n;
  }
  co_return Error();
}

}  // namespace

Conn::Conn(std::shared_ptr<net::Stream> inner, Aead reader, Aead writer,
           asio::any_io_executor executor)
    : inner_(std::move(inner)),
      w_(std::move(writer)),
      wmu_(executor),
      r_(std::move(reader)),
      rmu_(executor) {}

Task<Error> Conn::seal(ByteView plain) {
  auto len = static_cast<uint32_t>(plain.size() + Aead::kTagSize);
  auto record = reuse(out_, kRecordHeaderSize + len);
  putBe32(record.data(), len);
  auto header = record.first(kRecordHeaderSize);
  if (auto err = w_.seal(wctr_, header, plain, record.data() + kRecordHeaderSize)) co_return err;
  ++wctr_;
  co_return co_await inner_->write(record);
}

Task<Result<size_t>> Conn::next(std::span<uint8_t> direct) {
  uint8_t header[kRecordHeaderSize];
  if (auto err = co_await readRecordPart(*inner_, header, true)) co_return err;
  uint32_t len = be32(header);
  if (len < kMinRecordLength || len > kMaxRecordLength) co_return kRecordFailure;
  auto sealed = reuse(in_, len);
  if (auto err = co_await readRecordPart(*inner_, sealed, false)) co_return err;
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
