#include "agent/files/file_conn.h"

#include <algorithm>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "agent/files/file_errors.h"
#include "agent/files/file_server.h"
#include "base/crypto.h"

namespace dorv::agent::files {

using namespace asio::experimental::awaitable_operators;

Task<Result<FileResp>> FileConn::answer() {
  auto line = co_await in_.readLine(kMaxAnswerLine);
  if (!line) co_return line.error();
  FileResp resp;
  Error err = json::decode(*line, resp);
  if (err) co_return kBadAnswer;
  co_return resp;
}

Task<Result<FileResp>> FileConn::call(FileReq req) {
  auto exchange = request(std::move(req));
  co_return co_await conn_.guard(std::move(exchange));
}

Task<Result<int64_t>> FileConn::get(std::string path, int64_t off, int64_t n, ByteSink sink, SerialWork& order) {
  const std::string remote = path;
  auto transfer = fetch(remote, off, n, sink, order);
  co_return co_await conn_.guard(std::move(transfer));
}

Task<Result<FileResp>> FileConn::request(FileReq req) {
  const std::string line = lineOf(req);
  const ByteView bytes = asBytes(line);
  Error err = co_await conn_.write(bytes);
  if (err) co_return err;
  auto resp = co_await answer();
  // A refusal sent by the server becomes an error here, so a result with a value is a real answer.
  if (resp && !resp->Err.empty()) co_return remoteError(resp->Err);
  co_return resp;
}

Task<Result<int64_t>> FileConn::fetch(std::string path, int64_t off, int64_t n, ByteSink sink, SerialWork& order) {
  FileReq req;
  req.Op = "get";
  req.Path = path;
  req.Off = off;
  req.N = n;
  auto head = co_await request(std::move(req));
  if (!head) co_return head.error();
  const int64_t count = head->N;
  // More than asked for would land past the caller's block.
  if (count < 0 || count > std::max<int64_t>(n, 0)) co_return kBadAnswer;
  // The next piece arrives while the sink takes this one; pieces are whole buffers, so the sink
  // sees few large writes.
  const size_t bufSize = static_cast<size_t>(std::min<int64_t>(count, kCopyBuffer));
  pieces_.fit(bufSize);
  auto& bufs = pieces_.bufs;
  Sha256 digest;
  auto receive = [&](int64_t done, std::vector<uint8_t>& into) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(bufSize), count - done));
    return in_.readFull(std::span(into.data(), want));
  };
  int64_t done = 0;
  Error got;
  if (count > 0) got = co_await receive(done, bufs[0]);
  for (int cur = 0; done < count; cur = 1 - cur) {
    if (got) co_return got;
    const size_t n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(bufSize), count - done));
    const ByteView bytes(bufs[cur].data(), n);
    done += static_cast<int64_t>(n);
    auto take = [&digest, &sink, bytes] {
      digest.update(bytes);
      return sink(bytes);
    };
    Error err;
    if (done == count) {
      err = co_await order.run(std::move(take));
    } else {
      auto receiving = receive(done, bufs[1 - cur]);
      auto taking = order.run(std::move(take));
      auto both = co_await (std::move(receiving) && std::move(taking));
      got = std::get<0>(both);
      err = std::get<1>(both);
    }
    if (err) co_return err;
  }
  auto trailer = co_await answer();
  if (!trailer) co_return trailer.error();
  if (!trailer->Err.empty()) co_return remoteError(trailer->Err);
  if (hexEncode(digest.finish()) != trailer->Sha) co_return kChecksumMismatch;
  co_return count;
}

}  // namespace dorv::agent::files
