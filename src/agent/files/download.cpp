// A copy job from its stat to its last file: blocks fetched in parallel, written in place into
// temporary files, each file renamed to its name once its last block landed.

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include <filesystem>
#include <limits>
#include <optional>

#include "agent/files/copy_job.h"
#include "agent/files/file_errors.h"
#include "agent/files/remote_path.h"
#include "base/offload.h"
#include "base/paths.h"
#include "base/task_group.h"
#include "base/strings.h"
#include "platform/win_errors.h"

namespace dorv::agent::files {

namespace {

// A byte range of one file: `item` is the index into the run's per-file vectors. Since empty files
// get no blocks, `n` is at least 1.
struct Block {
  size_t item = 0;
  int64_t off = 0;
  int64_t n = 0;
};

// One run of a job, shared by its block workers.
struct Run {
  explicit Run(Context c) : ctx(std::move(c)) {}

  Context ctx;  // the job's: its first error cancels it
  FilesDial dial;
  std::shared_ptr<CopyJob> job;
  std::unique_ptr<plat::ConfinedRoot> root;  // the download folder
  std::vector<FileItem> items;
  std::vector<std::string> local;  // each item's final path under the download folder
  SerialWork writes;  // every block worker's pieces, into the files one at a time

  std::mutex mu;  // guards what follows
  std::vector<std::unique_ptr<plat::File>> temps;  // null once finished, or before prepared
  std::vector<int64_t> remaining;                  // blocks still to land, per item
  std::vector<Block> blocks;
  size_t next = 0;
  size_t finished = 0;  // items that took their final name
  Error first;

  // The error is stored before the cancel: cancelling closes the other workers' connections, and
  // the errors this causes must not replace the one that began it.
  void fail(const Error& err) {
    {
      std::lock_guard lock(mu);
      if (!first) first = err;
    }
    ctx.cancel(err);
  }
};

// The temporary file sits in the same folder as the final one, so finishing it is a rename within
// one folder.
std::string tempOf(const std::string& rel) { return rel + std::string(kPartSuffix); }

std::string withSlashes(std::string rel) {
  for (char& c : rel) {
    if (c == '\\') c = '/';
  }
  return rel;
}

// Only backslashes separate parts here; a forward slash stays inside its part for isWindowsName to
// judge. One refused part refuses the whole name.
bool localRelative(const std::string& rel) {
  if (rel.empty()) return false;
  for (const auto& name : split(rel, '\\')) {
    if (!isWindowsName(name)) return false;
  }
  return true;
}

// Modification times a file can carry on Windows and on the system clock alike: years 1601
// to 9999.
constexpr int64_t kEarliestTime = -11644473600;
constexpr int64_t kLatestTime = 253402300799;

// system_clock counts from 1970-01-01 UTC, so 86400 becomes 2 January 1970.
std::chrono::system_clock::time_point timeOf(int64_t seconds) {
  return std::chrono::system_clock::time_point(std::chrono::seconds(seconds));
}

// A name that would be taken for a temporary file: its own or another job's.
bool partLike(const std::string& rel) { return endsWith(toLower(rel), kPartSuffix); }

Error nameClash(const FileItem& item) {
  return Error::withCause("NAME_CLASH: " + withSlashes(item.rel), kNameClash);
}

// What the listing promised, checked before anything is written; the sum of the sizes.
Result<int64_t> checkedTotal(const std::vector<FileItem>& items) {
  int64_t total = 0;
  for (const auto& item : items) {
    if (!localRelative(item.rel) || item.size < 0) return kBadPath;
    if (partLike(item.rel)) return nameClash(item);
    if (item.mt < kEarliestTime || item.mt > kLatestTime) return kBadAnswer;
    if (item.size > std::numeric_limits<int64_t>::max() - total) return kBadAnswer;
    total += item.size;
  }
  return total;
}

// Closes the temporary file, gives it its name and the remote modification time.
Error finishFile(Run& run, size_t i) {
  std::unique_ptr<plat::File> temp;
  {
    std::lock_guard lock(run.mu);
    temp = std::move(run.temps[i]);
  }
  temp.reset();
  const std::string& rel = run.local[i];
  if (Error err = run.root->rename(tempOf(rel), rel)) {
    (void)run.root->remove(tempOf(rel));
    return err;
  }
  if (Error err = run.root->setTimes(rel, timeOf(run.items[i].mt))) return err;
  {
    std::lock_guard lock(run.mu);
    ++run.finished;
  }
  run.job->update([](FileJob& j) { ++j.Ok; });
  return {};
}

// Makes each item's folders and temporary file at its full length; empty files are done once
// every temporary file exists, so that two names the download folder takes for one (letter
// case) meet at their temporary files and clash before either is finished.
Error prepare(Run& run, bool folderJob) {
  for (size_t i = 0; i < run.items.size(); ++i) {
    if (run.ctx.done()) return run.ctx.err();
    const FileItem& item = run.items[i];
    const std::string& rel = run.local[i];
    size_t slash = rel.find_last_of("/\\");
    if (slash != std::string::npos) {
      if (Error err = run.root->mkdirs(rel.substr(0, slash))) return err;
    }
    auto temp = run.root->create(tempOf(rel), folderJob);
    if (!temp) {
      if (folderJob && temp.error().isSys(plat::win::kFileExists)) return nameClash(item);
      return temp.error();
    }
    if (Error err = (*temp)->setLength(static_cast<uint64_t>(item.size))) {
      std::lock_guard lock(run.mu);
      run.temps[i] = std::move(*temp);
      return err;
    }
    const int64_t blocks = (item.size + kBlockSize - 1) / kBlockSize;
    {
      std::lock_guard lock(run.mu);
      run.temps[i] = std::move(*temp);
      run.remaining[i] = blocks;
      for (int64_t b = 0; b < blocks; ++b) {
        run.blocks.push_back(Block{i, b * kBlockSize, std::min(kBlockSize, item.size - b * kBlockSize)});
      }
    }
  }
  for (size_t i = 0; i < run.items.size(); ++i) {
    if (run.items[i].size > 0) continue;
    if (Error err = finishFile(run, i)) return err;
  }
  return {};
}

// Deletes what did not become a file.
void cleanUp(Run& run) {
  // Runs after the workers are joined, so no block is still writing through these handles. Null
  // slots are files already finished or not reached by prepare.
  std::lock_guard lock(run.mu);
  for (size_t i = 0; i < run.temps.size(); ++i) {
    if (!run.temps[i]) continue;
    run.temps[i].reset();
    (void)run.root->remove(tempOf(run.local[i]));
  }
}

// Hands out blocks in the order prepare queued them, file by file with rising offsets; nullopt
// once the queue is used up.
std::optional<Block> nextBlock(Run& run) {
  std::lock_guard lock(run.mu);
  if (run.next == run.blocks.size()) return std::nullopt;
  return run.blocks[run.next++];
}

Task<Error> fetchBlock(Run& run, FileConn& conn, Block b) {
  plat::File* file = nullptr;
  {
    std::lock_guard lock(run.mu);
    file = run.temps[b.item].get();
  }
  int64_t at = b.off;
  CopyJob& job = *run.job;
  ByteSink sink = [file, &at, &job](ByteView bytes) -> Error {
    if (Error err = file->writeAt(static_cast<uint64_t>(at), asText(bytes))) return err;
    at += static_cast<int64_t>(bytes.size());
    job.addDone(static_cast<int64_t>(bytes.size()));
    return {};
  };
  const std::string path = run.items[b.item].path;
  auto got = co_await conn.get(path, b.off, b.n, sink, run.writes);
  if (!got) co_return got.error();
  if (*got < b.n) co_return Error::withCause("FILE_CHANGED: " + path, kFileChanged);
  bool last = false;
  {
    std::lock_guard lock(run.mu);
    last = --run.remaining[b.item] == 0;
  }
  if (!last) co_return Error();
  auto finishing = [&run, i = b.item] { return finishFile(run, i); };
  co_return co_await offload(Lane::Files, std::move(finishing));
}

// Takes blocks until none is left or the job ended; its own connection, made at the first.
Task<void> blockWorker(Run& run) {
  auto executor = co_await asio::this_coro::executor;
  std::shared_ptr<FileConn> conn;
  std::optional<Context::Subscription> closer;
  for (;;) {
    if (run.ctx.done()) break;
    auto block = nextBlock(run);
    if (!block) break;
    // Dialling waits for a first block, so in a job of one small file the workers that find the
    // queue empty open no connection.
    if (!conn) {
      auto dialled = co_await run.dial(run.ctx);
      if (!dialled) {
        run.fail(dialled.error());
        break;
      }
      conn = std::move(*dialled);
      // The job's end cuts a transfer in progress short.
      closer = run.ctx.onDone([executor, conn] { asio::post(executor, [conn] { conn->close(); }); });
    }
    Error err = co_await fetchBlock(run, *conn, *block);
    if (err) {
      run.fail(err);
      break;
    }
  }
  // The subscription goes first, as the connection is closed directly from here on.
  closer.reset();
  if (conn) conn->close();
}

// Which files a job copies, with their remote paths and names relative to what it creates.
Task<Result<std::vector<FileItem>>> itemsOf(FileConn& conn, const std::string& path, FileEntry& entry) {
  FileReq stat{"stat", path};
  auto answer = co_await conn.call(stat);
  if (!answer) co_return answer.error();
  // A negative size would spoil the block arithmetic, so it counts as a malformed answer, like a
  // missing entry.
  if (!answer->Entry || answer->Entry->Size < 0) co_return kBadAnswer;
  entry = *answer->Entry;
  entry.Name = lastName(path);
  // A single file becomes a list of one, so the later steps differ between file and folder only in
  // naming.
  if (!entry.Dir) co_return std::vector<FileItem>{FileItem{path, entry.Name, entry.Size, entry.Mtime}};
  const std::string folder(trimSlashes(path));
  co_return co_await walk(conn, folder);
}

// The job from its stat to its last worker; the temporary files are the caller's to remove.
Task<Error> copyAll(Run& run, DownloadPlace place) {
  const std::string path = run.job->snapshot().Path;
  FileEntry entry;
  {
    auto dialled = co_await run.dial(run.ctx);
    if (!dialled) co_return dialled.error();
    std::shared_ptr<FileConn> conn = std::move(*dialled);
    auto listed = co_await itemsOf(*conn, path, entry);
    conn->close();
    if (!listed) co_return listed.error();
    run.items = std::move(*listed);
  }
  auto total = checkedTotal(run.items);
  if (!total) co_return total.error();

  const std::string dir = place.dir;
  plat::FileSecurity* files = place.files;
  auto opening = [dir, files]() -> Result<std::unique_ptr<plat::ConfinedRoot>> {
    std::error_code ec;
    std::filesystem::create_directories(toPath(dir), ec);
    if (ec) return Error::make(fmt::format("make {}: {}", dir, ec.message()));
    return files->openRoot(dir);
  };
  auto root = co_await offload(Lane::Files, std::move(opening));
  if (!root) co_return root.error();
  run.root = std::move(*root);

  const bool folderJob = entry.Dir;
  const std::string name = entry.Name;
  auto reserving = [&run, name, folderJob] { return reserveName(*run.root, name, folderJob); };
  auto reserved = co_await offload(Lane::Files, std::move(reserving));
  if (!reserved) co_return reserved.error();
  for (auto& item : run.items) {
    if (!folderJob) item.rel = *reserved;
    run.local.push_back(folderJob ? *reserved + "\\" + item.rel : item.rel);
  }
  const int64_t count = static_cast<int64_t>(run.items.size());
  const std::string dest = joinPath(dir, *reserved);
  run.job->update([&](FileJob& j) {
    j.Total = *total;
    j.Files = count;
    j.Dest = dest;
  });
  run.temps.resize(run.items.size());
  run.remaining.resize(run.items.size());

  auto preparing = [&run, folderJob] { return prepare(run, folderJob); };
  const Error prepared = co_await offload(Lane::Files, std::move(preparing));
  if (prepared) co_return prepared;
  auto executor = co_await asio::this_coro::executor;
  TaskGroup workers(executor, "files download");
  for (int w = 0; w < kBlockWorkers; ++w) workers.spawn("block worker", blockWorker(run));
  co_await workers.join();
  std::lock_guard lock(run.mu);
  co_return run.first;
}

}  // namespace

Task<Error> downloadRun(Context parent, FilesDial dial, DownloadPlace place, std::shared_ptr<CopyJob> job) {
  Run run(parent.withCancel());
  run.dial = std::move(dial);
  run.job = job;
  Error err = co_await copyAll(run, place);
  {
    // A job cut short (the import ended, or a worker failed first) ends with why, not with
    // whatever the cut left behind, and never as done while files are missing.
    std::lock_guard lock(run.mu);
    const bool complete = !err && run.finished == run.items.size();
    if (!complete && run.ctx.done()) err = run.ctx.err();
  }
  if (run.root) {
    auto cleaning = [&run] { cleanUp(run); };
    co_await offload(Lane::Files, std::move(cleaning));
  }
  run.ctx.cancel();
  co_return err;
}

}  // namespace dorv::agent::files
