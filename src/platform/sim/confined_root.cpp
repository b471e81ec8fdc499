/*
 * Serves file operations below one folder through directory descriptors, so that a symbolic link
 * inside that folder cannot lead an operation out of it. PosixRoot splits a relative path with
 * confinedComponents, opens the folders one by one from root_ without following links, and acts on
 * the last name relative to its parent's descriptor. Opened files come back as PosixFile, which
 * owns its descriptor and no longer needs the root. A link in the way is reported as kPathEscapes.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/confined_path.h"
#include "platform/sim/sim_file_security.h"
#include "platform/sim/unique_fd.h"
#include "platform/win_errors.h"

namespace dorv::plat::sim {

namespace {

// errno to the Windows code callers test, keeping the text readable.
Error fsError(std::string_view what, int err) {
  // An errno outside the groups below is kept as the code: ENOENT turns into kFileNotFound, while
  // EIO stays 5.
  long code = err;
  if (err == ENOENT || err == ENOTDIR) code = win::kFileNotFound;
  if (err == EEXIST) code = win::kFileExists;
  if (err == EACCES || err == EPERM || err == EBUSY || err == ETXTBSY) code = win::kAccessDenied;
  return Error::make(std::string(what) + ": " + std::strerror(err), code);
}

// Why opening `name` under `dir` without following links failed: a link in the way is an
// escape attempt, anything else keeps its own code.
Error componentError(int dir, const std::string& name, std::string_view rel, int err) {
  struct stat st{};
  // With O_DIRECTORY and O_NOFOLLOW together Linux reports a link as ENOTDIR, otherwise as ELOOP.
  // ENOTDIR also arises for an ordinary file, so the entry itself is looked at before it is called
  // an escape.
  if ((err == ELOOP || err == ENOTDIR) && ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISLNK(st.st_mode)) {
    return Error::wrap(std::string(rel), kPathEscapes);
  }
  return fsError(std::string(rel), err);
}

FileStat statOf(const struct stat& st) {
  FileStat out;
  out.isDir = S_ISDIR(st.st_mode);
  out.isLink = S_ISLNK(st.st_mode);
  out.isSpecial = !S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode) && !S_ISREG(st.st_mode);
  out.size = static_cast<uint64_t>(st.st_size);
  out.mtime = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  return out;
}

class PosixFile : public File {
 public:
  explicit PosixFile(UniqueFd fd) : fd_(std::move(fd)) {}
  Result<size_t> read(char* buf, size_t n) override {
    ssize_t r = ::read(fd_.get(), buf, n);
    if (r < 0) return fsError("read", errno);
    return static_cast<size_t>(r);
  }
  Error write(std::string_view bytes) override {
    // The kernel may take fewer bytes than offered: if 4 of 10 are written, the next turn offers
    // the other 6. After an error the bytes already written stay in the file.
    while (!bytes.empty()) {
      ssize_t n = ::write(fd_.get(), bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return fsError("write", errno);
      }
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }
  Result<size_t> readAt(uint64_t offset, char* buf, size_t n) override {
    for (;;) {
      ssize_t r = ::pread(fd_.get(), buf, n, static_cast<off_t>(offset));
      if (r >= 0) return static_cast<size_t>(r);
      if (errno != EINTR) return fsError("read", errno);
    }
  }
  Error writeAt(uint64_t offset, std::string_view bytes) override {
    while (!bytes.empty()) {
      ssize_t n = ::pwrite(fd_.get(), bytes.data(), bytes.size(), static_cast<off_t>(offset));
      if (n < 0) {
        if (errno == EINTR) continue;
        return fsError("write", errno);
      }
      bytes.remove_prefix(static_cast<size_t>(n));
      // The offset moves with the data: 3 of 8 bytes written at 100 leave 5 to write at 103.
      offset += static_cast<uint64_t>(n);
    }
    return {};
  }
  Result<FileStat> stat() override {
    struct stat st{};
    if (::fstat(fd_.get(), &st) != 0) return fsError("stat", errno);
    return statOf(st);
  }
  Error setLength(uint64_t n) override {
    return ::ftruncate(fd_.get(), static_cast<off_t>(n)) == 0 ? Error() : fsError("set length", errno);
  }
  Error sync() override { return ::fsync(fd_.get()) == 0 ? Error() : fsError("sync", errno); }

 private:
  UniqueFd fd_;
};

// root_ refers to the folder itself, not to its name, so operations keep reaching the same folder
// even if it is renamed.
class PosixRoot : public ConfinedRoot {
 public:
  explicit PosixRoot(UniqueFd root) : root_(std::move(root)) {}

  Result<FileStat> lstat(std::string_view rel) override {
    auto at = parentOf(rel);
    if (!at) return at.error();
    struct stat st{};
    if (::fstatat(at->dir.get(), at->leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return fsError(std::string(rel), errno);
    }
    return statOf(st);
  }

  Result<std::unique_ptr<File>> openRead(std::string_view rel) override {
    // Not blocked by a FIFO planted where a file was expected; callers check the type.
    return openFile(rel, O_RDONLY | O_NONBLOCK);
  }

  Result<std::unique_ptr<File>> create(std::string_view rel, bool exclusive) override {
    // An exclusive create fails with kFileExists if the name is taken; otherwise an existing file
    // is emptied. The parent folder must already exist.
    return openFile(rel, O_WRONLY | O_CREAT | (exclusive ? O_EXCL : O_TRUNC));
  }

  Error rename(std::string_view from, std::string_view to) override {
    auto a = parentOf(from);
    if (!a) return a.error();
    auto b = parentOf(to);
    if (!b) return b.error();
    if (::renameat(a->dir.get(), a->leaf.c_str(), b->dir.get(), b->leaf.c_str()) != 0) {
      return fsError("rename " + std::string(from), errno);
    }
    return {};
  }

  Error remove(std::string_view rel) override {
    auto at = parentOf(rel);
    if (!at) return at.error();
    struct stat st{};
    if (::fstatat(at->dir.get(), at->leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return fsError(std::string(rel), errno);
    }
    // unlinkat needs AT_REMOVEDIR for a folder and then fails unless the folder is empty. A link
    // to a folder is not a folder here, so the link itself goes and its target stays.
    int flags = S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0;
    if (::unlinkat(at->dir.get(), at->leaf.c_str(), flags) != 0) return fsError("remove " + std::string(rel), errno);
    return {};
  }

  Error mkdirs(std::string_view rel) override {
    auto parts = confinedComponents(rel);
    if (!parts) return parts.error();
    UniqueFd dir(::dup(root_.get()));
    for (const auto& p : *parts) {
      if (::mkdirat(dir.get(), p.c_str(), 0755) != 0 && errno != EEXIST) return fsError("mkdir " + p, errno);
      // Opening the folder proves that an existing name is a real folder; EEXIST alone would also
      // let a link or a file pass. Folders made before a failure stay.
      UniqueFd next(::openat(dir.get(), p.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (next.get() < 0) return componentError(dir.get(), p, rel, errno);
      dir = std::move(next);
    }
    return {};
  }

  Result<std::vector<DirEntry>> readDir(std::string_view rel, size_t max) override {
    auto parts = confinedComponents(rel);
    if (!parts) return parts.error();
    auto dir = walk(*parts, parts->size(), O_RDONLY);
    if (!dir) return dir.error();
    // closedir closes the descriptor it was given, so it gets a duplicate; dir is still needed for
    // fstatat below.
    DIR* d = ::fdopendir(::dup(dir->get()));
    if (!d) return fsError(std::string(rel), errno);
    std::vector<DirEntry> out;
    while (out.size() < max) {
      // readdir returns null both at the end and on an error, and a zero errno beforehand tells
      // the two apart.
      errno = 0;
      dirent* e = ::readdir(d);
      if (!e) {
        if (errno != 0) {
          int err = errno;
          ::closedir(d);
          return fsError(std::string(rel), err);
        }
        break;
      }
      std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      struct stat st{};
      bool isDir = ::fstatat(dir->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
      out.push_back({name, isDir});
    }
    ::closedir(d);
    return out;
  }

  Error setTimes(std::string_view rel, std::chrono::system_clock::time_point mtime) override {
    auto at = parentOf(rel);
    if (!at) return at.error();
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(mtime.time_since_epoch()).count();
    // UTIME_OMIT leaves the access time unchanged. A time 1.5 s after the epoch is 1500000000 ns
    // and splits into 1 s and 500000000 ns.
    timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)}};
    if (::utimensat(at->dir.get(), at->leaf.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
      return fsError("set times " + std::string(rel), errno);
    }
    return {};
  }

 private:
  struct Parent {
    UniqueFd dir;
    std::string leaf;
  };

  // Opens the first `n` components as folders, none of them a link.
  Result<UniqueFd> walk(const std::vector<std::string>& parts, size_t n, int lastMode = O_PATH) {
    UniqueFd dir(::dup(root_.get()));
    for (size_t i = 0; i < n; ++i) {
      // O_PATH is enough to pass through a folder, even one that may not be listed; lastMode
      // applies to the last component.
      int mode = i + 1 == n ? lastMode : O_PATH;
      UniqueFd next(::openat(dir.get(), parts[i].c_str(), mode | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (next.get() < 0) return componentError(dir.get(), parts[i], parts[i], errno);
      dir = std::move(next);
    }
    // With no components dir is a copy of the O_PATH root, which cannot be read, so the root is
    // opened anew through ".".
    if (n == 0 && lastMode != O_PATH) {
      UniqueFd reopened(::openat(root_.get(), ".", lastMode | O_DIRECTORY | O_CLOEXEC));
      if (reopened.get() < 0) return fsError(".", errno);
      return reopened;
    }
    return dir;
  }

  // For a/b/c.txt this gives a descriptor of a/b and the leaf c.txt; for c.txt alone it gives a
  // copy of the root. The leaf is not checked for being a link, so callers must use calls that do
  // not follow one.
  Result<Parent> parentOf(std::string_view rel) {
    auto parts = confinedComponents(rel);
    if (!parts) return parts.error();
    if (parts->empty()) return Error::make("empty path");
    auto dir = walk(*parts, parts->size() - 1);
    if (!dir) return dir.error();
    return Parent{std::move(*dir), parts->back()};
  }

  Result<std::unique_ptr<File>> openFile(std::string_view rel, int flags) {
    auto at = parentOf(rel);
    if (!at) return at.error();
    UniqueFd fd(::openat(at->dir.get(), at->leaf.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (fd.get() < 0) return componentError(at->dir.get(), at->leaf, rel, errno);
    return std::unique_ptr<File>(std::make_unique<PosixFile>(std::move(fd)));
  }

  UniqueFd root_;
};

}  // namespace

Result<std::unique_ptr<ConfinedRoot>> openPosixRoot(const std::string& dir) {
  // Links in dir itself are followed; the ban on links starts below the root.
  UniqueFd fd(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return fsError("open " + dir, errno);
  return std::unique_ptr<ConfinedRoot>(std::make_unique<PosixRoot>(std::move(fd)));
}

}  // namespace dorv::plat::sim
