// Contents in raw form between answer lines, each transfer checked by its SHA-256.

#include <algorithm>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "agent/files/file_errors.h"
#include "agent/files/file_server.h"
#include "base/bytes.h"
#include "base/crypto.h"
#include "base/offload.h"

namespace dorv::agent::files {

using namespace asio::experimental::awaitable_operators;

namespace {

const Error kFileShrank = Error::make("the file shrank while it was read");

struct PlainFile {
  std::unique_ptr<plat::File> file;
  int64_t size = 0;
};

// Opens a plain file; a folder, link or device is refused as a path that names no file.
Result<PlainFile> openPlain(plat::ConfinedRoot& root, const std::string& rel) {
  auto file = root.openRead(rel);
  if (!file) return file.error();
  auto st = (*file)->stat();
  if (!st) return st.error();
  if (st->isDir || st->isLink || st->isSpecial) return kBadPath;
  return PlainFile{std::move(*file), static_cast<int64_t>(st->size)};
}

// Reads a piece and adds it to `digest` on the blocking pool, so that hashing holds up neither
// the connection's I/O thread nor the other connections on it.
Task<Result<size_t>> readPiece(plat::File* file, uint64_t offset, std::span<uint8_t> into, Sha256& digest) {
  auto reading = [file, offset, into, &digest]() -> Result<size_t> {
    auto got = file->readAt(offset, reinterpret_cast<char*>(into.data()), into.size());
    if (got) digest.update(ByteView(into.data(), *got));
    return got;
  };
  co_return co_await offload(Lane::Files, std::move(reading));
}

// What an upload leaves when it fails: nothing, not even its temporary file.
void discard(plat::ConfinedRoot& root, std::unique_ptr<plat::File>& file, const std::string& temp) {
  file.reset();
  (void)root.remove(temp);
}

}  // namespace

Task<Error> FileServer::get(net::Stream& conn, PieceBuffers& pieces, Opened& at, const FileReq& req) {
  const std::string rel = at.path.insidePath();
  auto opening = [&at, rel]() -> Result<PlainFile> {
    if (at.path.inside.empty() || (at.last && at.last->isDir)) return kBadPath;
    return openPlain(*at.root, rel);
  };
  auto opened = co_await offload(Lane::Files, std::move(opening));
  if (!opened) {
    const FileResp refusal = failed(opened.error());
    co_return co_await writeLine(conn, refusal);
  }
  const int64_t size = opened->size;
  const int64_t start = std::clamp<int64_t>(req.Off, 0, size);
  const int64_t count = std::min(std::clamp<int64_t>(req.N, 0, kMaxGet), size - start);
  FileResp head;
  head.N = count;
  Error err = co_await writeLine(conn, head);
  if (err) co_return err;

  // The next piece is read from the disk while this one goes out.
  const size_t bufSize = static_cast<size_t>(std::min<int64_t>(count, kCopyBuffer));
  pieces.fit(bufSize);
  auto& bufs = pieces.bufs;
  Sha256 digest;
  plat::File* file = opened->file.get();
  auto readAt = [&](int64_t done, std::vector<uint8_t>& into) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(bufSize), count - done));
    return readPiece(file, static_cast<uint64_t>(start + done), std::span(into.data(), want), digest);
  };
  int64_t done = 0;
  Result<size_t> got = size_t{0};
  if (count > 0) got = co_await readAt(done, bufs[0]);
  for (int cur = 0; done < count; cur = 1 - cur) {
    // Short of bytes there is no honest trailer to send: the connection ends.
    if (!got) co_return got.error();
    if (*got == 0) co_return kFileShrank;
    const ByteView bytes(bufs[cur].data(), *got);
    done += static_cast<int64_t>(*got);
    if (done == count) {
      err = co_await conn.write(bytes);
      if (err) co_return err;
      break;
    }
    auto reading = readAt(done, bufs[1 - cur]);
    auto sending = conn.write(bytes);
    auto both = co_await (std::move(reading) && std::move(sending));
    got = std::move(std::get<0>(both));
    err = std::get<1>(both);
    if (err) co_return err;
  }
  FileResp trailer;
  trailer.Sha = hexEncode(digest.finish());
  co_return co_await writeLine(conn, trailer);
}

Task<Error> FileServer::put(net::Stream& conn, LineReader& in, Opened& at, const FileReq& req) {
  if (req.Size < 0 || req.Sha.size() != 64 || at.path.inside.empty()) {
    const FileResp refusal = failed(kBadPath);
    co_return co_await writeLine(conn, refusal);
  }
  const std::string target = at.path.insidePath();
  const std::string temp = target + std::string(kPartSuffix);
  plat::ConfinedRoot& root = *at.root;
  auto creating = [&root, temp] { return root.create(temp, false); };
  auto created = co_await offload(Lane::Files, std::move(creating));
  if (!created) {
    const FileResp refusal = failed(created.error());
    co_return co_await writeLine(conn, refusal);
  }
  std::unique_ptr<plat::File> file = std::move(*created);
  const FileResp go;
  Error err = co_await writeLine(conn, go);
  if (err) {
    auto dropping = [&root, &file, temp] { discard(root, file, temp); };
    co_await offload(Lane::Files, std::move(dropping));
    co_return err;
  }

  // Every announced byte is read, even after a failed write, so the next request line is found.
  Sha256 digest;
  Error writeErr, readErr;
  std::vector<uint8_t> buf(static_cast<size_t>(std::min<int64_t>(req.Size, kCopyBuffer)));
  for (int64_t done = 0; done < req.Size;) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), req.Size - done));
    const std::span<uint8_t> room(buf.data(), want);
    readErr = co_await in.readFull(room);
    if (readErr) break;
    digest.update(room);
    if (!writeErr) {
      const std::string_view bytes(reinterpret_cast<const char*>(buf.data()), want);
      auto writing = [&file, bytes] { return file->write(bytes); };
      writeErr = co_await offload(Lane::Files, std::move(writing));
    }
    done += static_cast<int64_t>(want);
  }
  const bool intact = !readErr && hexEncode(digest.finish()) == req.Sha;
  auto finishing = [&root, &file, temp, target, intact, writeErr]() -> Error {
    Error err = writeErr ? writeErr : file->sync();
    file.reset();
    if (!err && !intact) err = kChecksumMismatch;
    if (!err) err = root.rename(temp, target);
    if (err) (void)root.remove(temp);
    return err;
  };
  Error result = co_await offload(Lane::Files, std::move(finishing));
  const FileResp answer = result ? failed(result) : FileResp{};
  err = co_await writeLine(conn, answer);
  co_return readErr ? readErr : err;
}

}  // namespace dorv::agent::files
