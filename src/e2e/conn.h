#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "base/async_mutex.h"
#include "e2e/aead.h"
#include "e2e/record.h"
#include "net/stream.h"

namespace dorv::e2e {

extern const Error kRecordFailure;  // "E2E: record failed authentication"
// The very first record from the other side failed: the two sides hold different keys.
extern const Error kKeyMismatch;  // "E2E_KEY_MISMATCH: the other computer's encryption key ..."
// The stream ended inside a record.
extern const Error kUnexpectedEOF;  // "unexpected EOF"

// An encrypted stream over another one. Close, addresses and deadlines go to the wrapped
// stream. A record that fails authentication ends it for good: the error is kept for every later
// read and the wrapped stream is closed. Made by `handshake`.
class Conn final : public net::Stream {
 public:
  Conn(std::shared_ptr<net::Stream> inner, Aead reader, Aead writer,
       asio::any_io_executor executor);

  Task<Result<size_t>> readSome(std::span<uint8_t> buf) override;
  // Cuts `data` into records of at most kMaxRecordPlaintext bytes, each one write of the
  // wrapped stream.
  Task<Error> write(ByteView data) override;
  void close() override;
  std::string localAddress() const override;
  std::string remoteAddress() const override;

  // Single records, also used by the handshake's key confirmation (before the Conn is shared;
  // they take no lock). `seal` writes one record. `next` reads one: its plaintext goes straight
  // to `direct` when it fits there (the count is returned), else to the undelivered bytes (0).
  Task<Error> seal(ByteView plain);
  Task<Result<size_t>> next(std::span<uint8_t> direct = {});

 private:
  // Makes `need` bytes of the records not yet read available at `inStart_`, reading as much
  // of the wrapped stream as the input buffer holds.
  Task<Error> fill(size_t need);

  std::shared_ptr<net::Stream> inner_;

  Aead w_;
  AsyncMutex wmu_;
  uint64_t wctr_ = 0;
  Bytes out_;

  Aead r_;
  AsyncMutex rmu_;
  uint64_t rctr_ = 0;
  Bytes in_;             // read from the wrapped stream; [inStart_, inEnd_) is not used yet
  size_t inStart_ = 0;
  size_t inEnd_ = 0;
  std::span<const uint8_t> left_;  // decrypted bytes in `in_` not yet returned
  Error rerr_;
};

}  // namespace dorv::e2e
