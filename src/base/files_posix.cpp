/*
 * Reads and replaces files through POSIX calls and turns errno values into errors that name the
 * operation and path. The three write functions differ in the temporary name and the permission
 * bits, then share writeThroughTemp, which puts the finished file in place with a rename. Missing
 * files are reported with kNotExist in the chain, so callers can test for it by identity.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/crypto.h"
#include "base/files.h"
#include "base/sddl.h"

namespace dorv {

const Error kNotExist = Error::make("file does not exist", ENOENT);

namespace {

Error pathError(std::string_view op, const std::string& path, int err) {
  // ENOENT maps to the shared sentinel, since a newly made error would have another identity and
  // is(kNotExist) would fail.
  Error cause = err == ENOENT ? kNotExist : Error::make(std::strerror(err), err);
  return Error::withCause(fmt::format("{} {}: {}", op, path, std::strerror(err)), cause);
}

std::string dirOf(const std::string& path) {
  auto parent = std::filesystem::path(path).parent_path();
  // A bare name such as "conf" has an empty parent; "." keeps the temporary path relative instead
  // of placing it in the root.
  return parent.empty() ? std::string(".") : parent.string();
}

Error writeAll(int fd, std::string_view bytes, const std::string& path) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return pathError("write", path, errno);
    }
    // write() may accept only part of the data: if it takes 4 of 10 bytes, the loop goes on with
    // the other 6.
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Creates `tmp` new with `mode`, writes, syncs, closes and renames it over `path`; the
// temporary file is removed on any failure after it was created.
Error writeThroughTemp(const std::string& tmp, const std::string& path, std::string_view bytes,
                       unsigned mode) {
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  // Returns without unlinking: with O_EXCL, a name that already exists makes open fail, and that
  // file isn't ours to remove.
  if (fd < 0) return pathError("open", tmp, errno);
  Error err = writeAll(fd, bytes, tmp);
  // open() filters the mode through the umask, so 0644 under umask 027 would become 0640; fchmod
  // sets the exact bits.
  if (!err && ::fchmod(fd, mode) != 0) err = pathError("chmod", tmp, errno);
  // The data must reach the disk before the rename, or a crash could leave the final name on an
  // incomplete file.
  if (!err && ::fsync(fd) != 0) err = pathError("sync", tmp, errno);
  // Closes even after an earlier failure, but keeps the first error.
  if (::close(fd) != 0 && !err) err = pathError("close", tmp, errno);
  if (!err && ::rename(tmp.c_str(), path.c_str()) != 0) err = pathError("rename", tmp, errno);
  if (err) ::unlink(tmp.c_str());
  return err;
}

}  // namespace

Result<std::string> readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return pathError("open", path, errno);
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // close() may change errno, so the read's code is saved first.
      int e = errno;
      ::close(fd);
      return pathError("read", path, e);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

bool fileExists(const std::string& path) {
  struct stat st {};
  // stat() follows symbolic links, so a dangling link counts as missing, as does a path that can't
  // be examined.
  return ::stat(path.c_str(), &st) == 0;
}

Error removeFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return pathError("remove", path, errno);
  return {};
}

Error createDirectories(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) return pathError("mkdir", path, ec.value());
  return {};
}

Error writeSDDL(const std::string& path, std::string_view bytes, std::string_view sddl) {
  // Parsed before anything is created, so a refused descriptor leaves the disk untouched. The
  // descriptor is applied here as permission bits.
  auto sd = parseSddl(sddl);
  if (!sd) return sd.error();
  std::string tmp = path + ".tmp-" + randomHex(6);
  return writeThroughTemp(tmp, path, bytes, sd->posixMode());
}

Error writeAtomic(const std::string& path, std::string_view bytes) {
  std::string tmp = dirOf(path) + "/.agent-" + randomHex(8) + ".tmp";
  return writeThroughTemp(tmp, path, bytes, 0600);
}

Error writeReadable(const std::string& path, std::string_view bytes) {
  return writeThroughTemp(path + ".tmp-" + randomHex(6), path, bytes, 0644);
}

}  // namespace dorv
