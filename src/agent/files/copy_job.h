#pragma once

// A copy job of a file import: a remote file or folder downloaded into the download folder in
// 4 MiB blocks over up to four connections, each block's digest checked, modification times
// kept. The job's visible record is what the web client's status request shows.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/files/file_conn.h"
#include "base/context.h"
#include "base/json.h"
#include "platform/file_security.h"

namespace dorv::agent::files {

extern const Error kTooManyFiles;  // "TOO_MANY_FILES"
extern const Error kNameClash;     // "NAME_CLASH"
extern const Error kNameTaken;     // "NAME_TAKEN"
extern const Error kFileChanged;   // "FILE_CHANGED"

inline constexpr int64_t kBlockSize = 4 << 20;
inline constexpr int kBlockWorkers = 4;
inline constexpr size_t kMaxJobFiles = 100000;
// A walk also stops at these, whatever the files: each folder is one more listing to ask for.
inline constexpr size_t kMaxWalkFolders = 100000;
inline constexpr size_t kMaxWalkDepth = 128;  // folders below the job's own

// What the status answer shows of a job.
struct FileJob {
  std::string ID;
  std::string Path;   // the remote path asked for
  std::string Dest;   // the local file or folder being written
  int64_t Total = 0;  // bytes
  int64_t Done = 0;
  int64_t Files = 0;
  int64_t Ok = 0;  // files completed
  std::string State = "run";  // "run", "done" or "failed"
  std::string Err;
  double Secs = 0;

  template <class V>
  void fields(V& v) {
    v("id", ID);
    v("path", Path);
    v("dest", Dest);
    v("total", Total);
    v("done", Done);
    v("files", Files);
    v("ok", Ok);
    v("state", State);
    v("err", Err, json::omit);
    v("secs", Secs);
  }
};

// One file of a job.
struct FileItem {
  std::string path;  // remote, with "/"
  std::string rel;   // local, relative, with "\"
  int64_t size = 0;
  int64_t mt = 0;  // seconds since 1970
};

// A job's record and its live byte counter, shared by the block writers.
class CopyJob {
 public:
  CopyJob(std::string id, std::string path);

  FileJob snapshot() const;
  void update(const std::function<void(FileJob&)>& change);
  void addDone(int64_t n) { live_ += n; }
  // Ends the job: its final counts and state, or "failed" with the error's code.
  void end(const Error& err);

 private:
  mutable std::mutex mu_;
  FileJob record_;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  std::atomic<int64_t> live_{0};
};

// A new job id: 26 characters of base32, 130 random bits.
std::string newJobId();

// Opens one connection of the file import; cancelling `ctx` closes it.
using FilesDial = std::function<Task<Result<std::shared_ptr<FileConn>>>(Context ctx)>;

struct DownloadPlace {
  plat::FileSecurity* files = nullptr;
  std::string dir;  // the download folder, made when missing
};

// Runs the job to its end; the error that ended it, if any. Leaves no temporary file behind.
Task<Error> downloadRun(Context ctx, FilesDial dial, DownloadPlace place, std::shared_ptr<CopyJob> job);

// Every file under a remote folder, breadth first, on one connection; TOO_MANY_FILES past any
// of the bounds above.
Task<Result<std::vector<FileItem>>> walk(FileConn& conn, std::string path);

// A free name in the download folder: `name`, else "base (2).ext" up to 998. A file's
// temporary sibling is created, exclusively, to hold the name; a folder is created.
Result<std::string> reserveName(plat::ConfinedRoot& root, const std::string& name, bool folder);

}  // namespace dorv::agent::files
