// The files under a remote folder, listed before anything is written.

#include <deque>

#include "agent/files/copy_job.h"
#include "agent/files/file_errors.h"
#include "agent/files/remote_path.h"

namespace dorv::agent::files {

namespace {

// A name a listing may carry: one plain name, nothing that climbs or names a stream.
bool plainName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find_first_of(std::string_view("/\\:\0", 4)) == std::string::npos;
}

}  // namespace

Task<Result<std::vector<FileItem>>> walk(FileConn& conn, std::string path) {
  struct Folder {
    std::string remote;
    std::string rel;
    size_t depth = 0;
  };
  std::deque<Folder> queue{{path, "", 0}};
  size_t folders = 1;
  std::vector<FileItem> items;
  while (!queue.empty()) {
    Folder folder = std::move(queue.front());
    queue.pop_front();
    FileReq req{"list", folder.remote};
    auto listed = co_await conn.call(req);
    if (!listed) co_return listed.error();
    if (listed->More) co_return kTooManyFiles;
    for (const auto& entry : listed->Entries) {
      if (!plainName(entry.Name)) co_return kBadPath;
      Folder child{folder.remote + "/" + entry.Name, folder.rel.empty() ? entry.Name : folder.rel + "\\" + entry.Name,
                   folder.depth + 1};
      if (entry.Dir) {
        if (++folders > kMaxWalkFolders || child.depth > kMaxWalkDepth) co_return kTooManyFiles;
        queue.push_back(std::move(child));
        continue;
      }
      items.push_back(FileItem{std::move(child.remote), std::move(child.rel), entry.Size, entry.Mtime});
      if (items.size() > kMaxJobFiles) co_return kTooManyFiles;
    }
  }
  co_return items;
}

}  // namespace dorv::agent::files
