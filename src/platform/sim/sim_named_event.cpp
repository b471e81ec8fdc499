/*
 * Models a named event between processes with a lock file and a FIFO. The opener that gets the
 * lock is the creator and makes a fresh FIFO; while it lives, others find the lock held and use
 * the same FIFO. signal writes a byte and wait drains them, so a pending signal is simply unread
 * data.
 */
#include "platform/sim/sim_named_event.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "base/files.h"
#include "platform/sim/errno_error.h"
#include "platform/sim/unique_fd.h"

namespace dorv::plat::sim {

namespace {

using namespace std::chrono_literals;

class SimNamedEvent : public NamedEvent {
 public:
  SimNamedEvent(std::string fifo, UniqueFd creatorLock) : fifo_(std::move(fifo)), lock_(std::move(creatorLock)) {}

  Error signal() override {
    // An opener can come between the creator's lock and its FIFO: give the creator a moment.
    for (int attempt = 0;; ++attempt) {
      UniqueFd fd(::open(fifo_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
      if (fd.valid()) {
        char one = 1;
        if (::write(fd.get(), &one, 1) == 1 || errno == EAGAIN) return {};  // a full FIFO is signalled
        return errnoError("signal event " + fifo_, errno);
      }
      // ENOENT means there is no FIFO yet, and ENXIO that nobody has it open for reading. Both are
      // retried with 20 pauses of 5 ms, about 100 ms in all.
      if ((errno != ENOENT && errno != ENXIO) || attempt == 20) return errnoError("signal event " + fifo_, errno);
      std::this_thread::sleep_for(5ms);
    }
  }

  Error wait(const Context& ctx) override {
    if (!reader_.valid()) {
      // Opened for writing too, so the FIFO always has a writer and poll does not report a hangup
      // when a signaller closes its end.
      reader_ = UniqueFd(::open(fifo_.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
      if (!reader_.valid()) return errnoError("wait for event " + fifo_, errno);
    }
    while (!ctx.done()) {
      pollfd p{reader_.get(), POLLIN, 0};
      // Short waits let the loop notice a cancelled context within about 50 ms.
      int n = ::poll(&p, 1, 50);
      if (n < 0 && errno != EINTR) return errnoError("wait for event " + fifo_, errno);
      if (n <= 0) continue;
      char drain[64];
      // Takes all pending bytes, so three signals before a wait wake it once.
      while (::read(reader_.get(), drain, sizeof drain) > 0) {
      }
      return {};
    }
    return ctx.err();
  }

  void openReader(UniqueFd fd) { reader_ = std::move(fd); }

 private:
  std::string fifo_;
  // Held, never read: it marks the creator as alive. Empty in other openers.
  UniqueFd lock_;
  UniqueFd reader_;
};

// Keeps the name to a single path component: "Local\a/b" becomes "Local_a_b".
std::string fileName(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    if (c == '\\' || c == '/') c = '_';
  }
  return out;
}

}  // namespace

Result<OpenedEvent> openSimEvent(const World& world, std::string_view name) {
  if (world.root().empty()) return kNoWorld;
  std::string dir = world.root() + "/events";
  if (Error e = createDirectories(dir)) return e;
  std::string base = dir + "/" + fileName(name);
  UniqueFd lock(::open((base + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!lock.valid()) return errnoError("event " + base, errno);
  // flock belongs to the open file, so a second open within the same process also finds it taken.
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) return errnoError("event " + base, errno);
    return OpenedEvent{std::make_unique<SimNamedEvent>(base + ".fifo", UniqueFd()), true};
  }
  // A new event starts unsignalled: a FIFO left by an ended creator goes with its bytes.
  std::string fifo = base + ".fifo";
  ::unlink(fifo.c_str());
  if (::mkfifo(fifo.c_str(), 0600) != 0) return errnoError("event " + fifo, errno);
  // The event owns the lock from here, so a failure below releases it along with the event.
  auto event = std::make_unique<SimNamedEvent>(fifo, std::move(lock));
  // The creator reads from the start, so signals before its first wait are kept.
  UniqueFd reader(::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
  if (!reader.valid()) return errnoError("event " + fifo, errno);
  event->openReader(std::move(reader));
  return OpenedEvent{std::move(event), false};
}

}  // namespace dorv::plat::sim
