/*
 * Stores the simulated computer as files below one root folder, shared by several processes. Reads
 * take a shared flock on state/.lock and edits an exclusive one, held from reading the document
 * until the new text is written. JSON errors become Error values here. Wide exit codes take a
 * separate path: one small file per pid, without the state lock.
 */
#include "platform/sim/world.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/files.h"
#include "platform/sim/json_util.h"

namespace dorv::plat::sim {

const Error kNoWorld = Error::make("no simulated host: DORV_SIM_ROOT is not set");

namespace {

// flock on state/.lock; released when destroyed.
class StateLock {
 public:
  // `mode` is LOCK_SH or LOCK_EX. The call blocks until the lock is free.
  static Result<StateLock> take(const World& w, int mode) {
    std::string dir = w.root() + "/state";
    if (Error e = createDirectories(dir)) return e;
    // A flock belongs to the open file, not the process, so a descriptor inherited by a spawned
    // program would keep the lock held after we close ours; O_CLOEXEC prevents that.
    int fd = ::open((dir + "/.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return Error::make("open state lock: " + std::string(std::strerror(errno)), errno);
    while (::flock(fd, mode) != 0) {
      if (errno != EINTR) {
        // close() may change errno, so it is saved first.
        int e = errno;
        ::close(fd);
        return Error::make("lock state: " + std::string(std::strerror(e)), e);
      }
    }
    return StateLock(fd);
  }
  // The source gives up its descriptor, so the lock is released just once.
  StateLock(StateLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  StateLock(const StateLock&) = delete;
  ~StateLock() {
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  explicit StateLock(int fd) : fd_(fd) {}
  int fd_;
};

// The caller must hold a StateLock.
Result<json> readUnlocked(const World& w, std::string_view file, const json& fallback) {
  auto text = readFile(w.statePath(file));
  if (!text) {
    // Only a missing file gives the fallback; an empty or malformed one is an error.
    if (text.error().is(kNotExist)) return fallback;
    return text.error();
  }
  try {
    return json::parse(*text);
  } catch (const json::exception& e) {
    return Error::make("state/" + std::string(file) + ": " + e.what());
  }
}

}  // namespace

World World::fromEnv() {
  const char* root = std::getenv("DORV_SIM_ROOT");
  return World(root ? root : "");
}

std::string World::statePath(std::string_view file) const { return root_ + "/state/" + std::string(file); }

std::string World::fsPath(std::string_view rel) const { return root_ + "/fs/" + std::string(rel); }

Result<json> World::read(std::string_view file, const json& fallback) const {
  if (root_.empty()) return kNoWorld;
  auto lock = StateLock::take(*this, LOCK_SH);
  if (!lock) return lock.error();
  return readUnlocked(*this, file, fallback);
}

Error World::update(std::string_view file, const json& fallback,
                    const std::function<Error(json&)>& edit) const {
  if (root_.empty()) return kNoWorld;
  // `edit` must not call read(), update() or appendLine() on the same world: each opens the lock
  // file anew, and would wait forever for the lock held here.
  auto lock = StateLock::take(*this, LOCK_EX);
  if (!lock) return lock.error();
  auto doc = readUnlocked(*this, file, fallback);
  if (!doc) return doc.error();
  try {
    // The edit runs inside the try because a value of an unexpected type throws; that too returns
    // before anything is written.
    if (Error e = edit(*doc)) return e;
  } catch (const json::exception& e) {
    return Error::make("state/" + std::string(file) + ": " + e.what());
  }
  return writeAtomic(statePath(file), doc->dump(2) + "\n");
}

Error World::appendLine(std::string_view file, std::string_view line) const {
  if (root_.empty()) return kNoWorld;
  auto lock = StateLock::take(*this, LOCK_EX);
  if (!lock) return lock.error();
  int fd = ::open(statePath(file).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return Error::make("open state/" + std::string(file) + ": " + std::strerror(errno), errno);
  // Text and newline go out in a single write, and a short write is reported as a failure.
  std::string whole = std::string(line) + "\n";
  ssize_t n = ::write(fd, whole.data(), whole.size());
  int e = errno;
  ::close(fd);
  if (n != static_cast<ssize_t>(whole.size())) return Error::make("write state/" + std::string(file), e);
  return {};
}

Error World::putWideExit(int pid, int code) const {
  if (root_.empty()) return kNoWorld;
  if (Error e = createDirectories(root_ + "/state/exit")) return e;
  return writeAtomic(root_ + "/state/exit/" + std::to_string(pid), std::to_string(code));
}

// Each code can be taken once. After putWideExit(4321, 3010) the first call for 4321 gives 3010
// and removes the file, so a later process with the same pid does not inherit it. No file or no
// number in it gives nullopt.
std::optional<int> World::takeWideExit(int pid) const {
  if (root_.empty()) return std::nullopt;
  std::string path = root_ + "/state/exit/" + std::to_string(pid);
  auto text = readFile(path);
  if (!text) return std::nullopt;
  (void)removeFile(path);
  try {
    return std::stoi(*text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace dorv::plat::sim
