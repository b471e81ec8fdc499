#include "agent/files/file_conn.h"

#include <algorithm>

#include "agent/files/file_errors.h"
#include "agent/files/file_server.h"
#include "base/crypto.h"

namespace dorv::agent::files {

Task<Result<FileResp>> FileConn::answer() {
  auto line = co_await in_.readLine(kMaxAnswerLine);
  if (!line) co_return line.error();
  FileResp resp;
  Error err = json::decode(*line, resp);
  if (err) co_return kBadAnswer;
  co_return resp;
}

Task<Result<FileResp>> FileConn::call(FileReq req) {
  const std::string line = lineOf(req);
  const ByteView bytes = asBytes(line);
  Error err = co_await conn_.write(bytes);
  if (err) co_return err;
  auto resp = co_await answer();
  if (resp && !resp->Err.empty()) co_return remoteError(resp->Err);
  co_return resp;
}

Task<Result<int64_t>> FileConn::get(std::string path, int64_t off, int64_t n, ByteSink sink) {
  FileReq req;
  req.Op = "get";
  req.Path = std::move(path);
  req.Off = off;
  req.N = n;
  auto head = co_await call(std::move(req));
  if (!head) co_return head.error();
  const int64_t count = head->N;
  if (count < 0) co_return kBadAnswer;
  Sha256 digest;
  std::vector<uint8_t> buf(static_cast<size_t>(std::min<int64_t>(count, kCopyBuffer)));
  for (int64_t done = 0; done < count;) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), count - done));
    const std::span<uint8_t> room(buf.data(), want);
    auto got = co_await in_.readSome(room);
    if (!got) co_return got.error().is(net::kEOF) ? kUnexpectedEnd : got.error();
    const ByteView bytes(buf.data(), *got);
    digest.update(bytes);
    Error err = co_await sink(bytes);
    if (err) co_return err;
    done += static_cast<int64_t>(*got);
  }
  auto trailer = co_await answer();
  if (!trailer) co_return trailer.error();
  if (!trailer->Err.empty()) co_return remoteError(trailer->Err);
  if (hexEncode(digest.finish()) != trailer->Sha) co_return kChecksumMismatch;
  co_return count;
}

}  // namespace dorv::agent::files
