#include "agent/files/file_server.h"

#include <algorithm>

#include "agent/files/file_errors.h"
#include "agent/files/idle_stream.h"
#include "base/offload.h"

namespace dorv::agent::files {

FileResp failed(const Error& err) {
  FileResp out;
  out.Err = fileErr(err);
  return out;
}

FileEntry entryOf(std::string name, const plat::FileStat& st) {
  FileEntry e;
  e.Name = std::move(name);
  e.Dir = st.isDir;
  e.Size = st.isDir ? 0 : static_cast<int64_t>(st.size);
  // Rounds down rather than towards zero, so half a second before 1970 gives -1 and not 0.
  e.Mtime = std::chrono::floor<std::chrono::seconds>(st.mtime.time_since_epoch()).count();
  return e;
}

Task<void> FileServer::serve(std::shared_ptr<net::Stream> raw) {
  IdleStream conn(std::move(raw));
  // The reader sits on the idle wrapper, not on the raw stream, so that bytes received count as
  // progress too.
  LineReader in(conn);
  PieceBuffers pieces;
  auto requests = answerAll(conn, in, pieces);
  (void)co_await conn.guard(std::move(requests));
  conn.close();
}

Task<Error> FileServer::answerAll(net::Stream& conn, LineReader& in, PieceBuffers& pieces) {
  for (;;) {
    auto line = co_await in.readLine();
    if (!line) co_return line.error();
    FileReq req;
    if (Error bad = json::decode(*line, req)) co_return bad;
    Error unusable = co_await perform(conn, in, pieces, req);
    if (unusable) co_return unusable;
  }
}

Task<Error> FileServer::perform(net::Stream& conn, LineReader& in, PieceBuffers& pieces, const FileReq& req) {
  FileResp answer;
  if (req.Op == "list" && trimSlashes(req.Path).empty()) {
    answer = volumes();
  } else if (req.Op == "put" && !write_) {
    answer = failed(kReadOnly);  // before the path is looked at
  } else {
    const std::string path = req.Path;
    auto opening = [this, path] { return open(path); };
    auto opened = co_await offload(Lane::Files, std::move(opening));
    if (!opened) {
      answer = failed(opened.error());
    } else if (req.Op == "get") {
      co_return co_await get(conn, pieces, *opened, req);
    } else if (req.Op == "put") {
      co_return co_await put(conn, in, *opened, req);
    } else if (req.Op == "list") {
      auto listing = [&at = *opened] { return list(at); };
      answer = co_await offload(Lane::Files, std::move(listing));
    } else if (req.Op == "stat") {
      answer = stat(*opened, req);
    } else {
      answer = failed(kBadOp);
    }
  }
  co_return co_await writeLine(conn, answer);
}

FileResp FileServer::volumes() const {
  FileResp out;
  for (const auto& root : roots_) out.Entries.push_back(FileEntry{root.name, true, 0, 0});
  return out;
}

Result<FileServer::Opened> FileServer::open(std::string_view path) {
  auto split = splitPath(path);
  if (!split) return split.error();
  auto root = std::find_if(roots_.begin(), roots_.end(), [&](const FileRoot& r) { return r.name == split->volume; });
  if (root == roots_.end()) return kNoSuchVolume;
  auto handle = files_.openRoot(root->path);
  if (!handle) return handle.error();
  Opened out{std::move(*handle), std::move(*split), std::nullopt};
  // Every name on the way is looked at itself: a link, even one that stays inside, is refused.
  std::string prefix;
  const auto& names = out.path.inside;
  for (size_t i = 0; i < names.size(); ++i) {
    prefix += (i == 0 ? "" : "/") + names[i];
    auto st = out.root->lstat(prefix);
    bool last = i + 1 == names.size();
    if (!st) {
      // Only the last name may be missing: for a/b/c, c may be absent but not a or b. put can then
      // create the file, while stat turns the empty `last` into kNotFound.
      if (last && fileErr(st.error()) == kNotFound.message()) return out;
      return st.error();
    }
    if (st->isLink || st->isSpecial) return kBadPath;
    if (last) out.last = *st;
  }
  return out;
}

FileResp FileServer::stat(const Opened& at, const FileReq& req) {
  // open() never fills `last` for the volume itself, so this case must come before the test for a
  // missing name.
  if (at.path.inside.empty()) return FileResp{{}, {}, false, FileEntry{at.path.volume, true, 0, 0}, 0, {}};
  if (!at.last) return failed(kNotFound);
  FileResp out;
  out.Entry = entryOf(lastName(req.Path), *at.last);
  return out;
}

}  // namespace dorv::agent::files
