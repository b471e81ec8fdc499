#pragma once

// The importing end of the file service: one request at a time on one connection.

#include <functional>
#include <memory>

#include "agent/files/file_records.h"
#include "agent/files/idle_stream.h"
#include "agent/files/line_reader.h"
#include "agent/files/piece_buffers.h"
#include "agent/files/serial_work.h"

namespace dorv::agent::files {

// An answer line longer than any the server sends: a full listing fits with room to spare.
inline constexpr size_t kMaxAnswerLine = 1 << 20;

// Takes the contents of a get as they arrive, piece by piece in order, on the files lane
// (where the digest of each piece is computed too): it may block, as a file write does.
using ByteSink = std::function<Error(ByteView)>;

class FileConn {
 public:
  explicit FileConn(std::unique_ptr<net::Stream> conn) : conn_(std::move(conn)), in_(conn_) {}
  FileConn(const FileConn&) = delete;
  FileConn& operator=(const FileConn&) = delete;

  // Sends one request and reads its answer; an answer with "err" is that error.
  Task<Result<FileResp>> call(FileReq req);
  // Bytes [off, off + n) of a remote file into `sink`, their digest checked; the count the
  // server sent, which the caller compares with the one it asked for. An answer announcing
  // more than `n` bytes is refused before any reaches the sink. The sink takes its pieces in
  // `order`, which gets on other connections may share: so a file written by several of them
  // is written by one thread at a time.
  Task<Result<int64_t>> get(std::string path, int64_t off, int64_t n, ByteSink sink, SerialWork& order);
  Task<Result<int64_t>> get(std::string path, int64_t off, int64_t n, ByteSink sink) {
    return get(std::move(path), off, n, std::move(sink), takes_);
  }
  void close() { conn_.close(); }

 private:
  // The exchanges themselves; the public calls run them under the idle limit.
  Task<Result<FileResp>> request(FileReq req);
  Task<Result<FileResp>> answer();
  Task<Result<int64_t>> fetch(std::string path, int64_t off, int64_t n, ByteSink sink, SerialWork& order);

  IdleStream conn_;
  LineReader in_;
  PieceBuffers pieces_;  // a get's contents: one arriving while the other is taken
  SerialWork takes_;     // for gets whose sink is this connection's alone
};

}  // namespace dorv::agent::files
