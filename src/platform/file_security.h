#pragma once

// L. File ownership and access lists, and a folder whose operations cannot leave it.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace dorv::plat {

struct OwnerInfo {
  bool exists = false;
  bool isDir = false;
  bool isReparse = false;     // a junction or symbolic link
  bool ownerTrusted = false;  // owned by the local system account or Administrators
};

struct FileStat {
  bool isDir = false;
  bool isLink = false;
  uint64_t size = 0;
  std::chrono::system_clock::time_point mtime;
  bool isSpecial = false;  // a device, pipe or socket: neither a plain file, a folder nor a link
};

struct DirEntry {
  std::string name;
  bool isDir = false;
};

// An open file inside a confined root.
class File {
 public:
  virtual ~File() = default;
  virtual Result<size_t> read(char* buf, size_t n) = 0;
  virtual Error write(std::string_view bytes) = 0;
  // At an offset, leaving the file position alone: several tasks may share one file.
  virtual Result<size_t> readAt(uint64_t offset, char* buf, size_t n) = 0;
  virtual Error writeAt(uint64_t offset, std::string_view bytes) = 0;
  // Of the open file itself, which a rename of its path cannot change.
  virtual Result<FileStat> stat() = 0;
  virtual Error setLength(uint64_t n) = 0;
  virtual Error sync() = 0;
};

// Returned (wrapped) when a relative path would leave the root or crosses a link.
extern const Error kPathEscapes;

// Operations on paths relative to one folder ("a/b", `\` also accepted). No path, link or
// junction can lead outside it. Missing paths are code 2, existing ones 80 (exclusive create).
class ConfinedRoot {
 public:
  virtual ~ConfinedRoot() = default;
  virtual Result<FileStat> lstat(std::string_view rel) = 0;
  virtual Result<std::unique_ptr<File>> openRead(std::string_view rel) = 0;
  // Creates (exclusive: fails when it exists) or truncates a file for writing.
  virtual Result<std::unique_ptr<File>> create(std::string_view rel, bool exclusive) = 0;
  virtual Error rename(std::string_view from, std::string_view to) = 0;
  virtual Error remove(std::string_view rel) = 0;
  virtual Error mkdirs(std::string_view rel) = 0;
  // At most `max` entries, in the order the file system gives them.
  virtual Result<std::vector<DirEntry>> readDir(std::string_view rel, size_t max = SIZE_MAX) = 0;
  virtual Error setTimes(std::string_view rel, std::chrono::system_clock::time_point mtime) = 0;
};

class FileSecurity {
 public:
  virtual ~FileSecurity() = default;

  // Written whole through a temporary sibling that already carries the access list.
  virtual Error writeWithSddl(const std::string& path, std::string_view bytes, std::string_view sddl) = 0;
  // Sets the access list of an existing file or folder.
  virtual Error applySddl(const std::string& path, std::string_view sddl) = 0;
  // Replaces `to` by `from` (MoveFileEx with replace-existing).
  virtual Error replaceFile(const std::string& from, const std::string& to) = 0;
  virtual Result<OwnerInfo> ownerInfo(const std::string& path) = 0;
  virtual Result<std::unique_ptr<ConfinedRoot>> openRoot(const std::string& dir) = 0;
};

}  // namespace dorv::plat
