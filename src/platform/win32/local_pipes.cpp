#include "platform/win32/local_pipes.h"

#include <windows.h>
#include <sddl.h>

#include <memory>

#include "base/utf16_win32.h"
#include "platform/win32/handle.h"
#include "platform/win_errors.h"

namespace dorv::plat::win32 {

namespace {

constexpr DWORD kBufferBytes = 64 * 1024;

std::wstring pipePath(std::string_view name) {
  constexpr std::string_view prefix = R"(\\.\pipe\)";
  return widen(name.starts_with(prefix) ? std::string(name) : std::string(prefix) + std::string(name));
}

// Waits for an overlapped operation on `h` for at most `limitMs`, cancelling it when it takes
// longer; returns the bytes moved.
Result<DWORD> finishIo(HANDLE h, OVERLAPPED& ov, BOOL started, std::string_view what, DWORD limitMs) {
  if (!started && ::GetLastError() != ERROR_IO_PENDING) return lastWinError(what);
  if (::WaitForSingleObject(ov.hEvent, limitMs) != WAIT_OBJECT_0) {
    ::CancelIoEx(h, &ov);
    DWORD n = 0;
    ::GetOverlappedResult(h, &ov, &n, TRUE);
    return winError(what, ERROR_TIMEOUT);
  }
  DWORD n = 0;
  if (!::GetOverlappedResult(h, &ov, &n, FALSE)) return lastWinError(what);
  return n;
}

// How often a flush past its limit is cancelled again, and how many times before its client is
// disconnected.
constexpr DWORD kCancelGapMs = 50;
constexpr int kCancelTries = 20;

// FlushFileBuffers waits until the client has read everything and has no limit of its own, so
// it runs on a thread of its own that is cancelled at the limit. The thread uses the pipe
// handle, which the caller closes once this returns, so it is always waited for.
Error flushBounded(HANDLE pipe, DWORD limitMs) {
  struct Flush {
    HANDLE pipe;
    DWORD error = ERROR_SUCCESS;
  } flush{pipe};
  auto run = [](void* arg) -> DWORD {
    auto* job = static_cast<Flush*>(arg);
    if (!::FlushFileBuffers(job->pipe)) job->error = ::GetLastError();
    return 0;
  };
  Handle thread(::CreateThread(nullptr, 0, run, &flush, 0, nullptr));
  if (!thread) return lastWinError("flush pipe");
  if (::WaitForSingleObject(thread.get(), limitMs) == WAIT_OBJECT_0) {
    return flush.error == ERROR_SUCCESS ? Error() : winError("flush pipe", flush.error);
  }
  // A cancel that comes before the thread is inside the call misses it, so it is repeated; a
  // disconnect ends a flush that cancelling does not reach.
  for (int tries = 1;; ++tries) {
    ::CancelSynchronousIo(thread.get());
    if (tries > kCancelTries) ::DisconnectNamedPipe(pipe);
    if (::WaitForSingleObject(thread.get(), kCancelGapMs) == WAIT_OBJECT_0) break;
  }
  return flush.error == ERROR_SUCCESS ? Error() : winError("flush pipe", ERROR_TIMEOUT);
}

class WinPipeClient : public PipeClient {
 public:
  WinPipeClient(Handle pipe, uint32_t pid, DWORD ioLimitMs)
      : pipe_(std::move(pipe)), pid_(pid), ioLimitMs_(ioLimitMs) {}
  ~WinPipeClient() override { ::DisconnectNamedPipe(pipe_.get()); }

  uint32_t pid() const override { return pid_; }

  Error write(std::string_view bytes) override {
    while (!bytes.empty()) {
      Handle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
      OVERLAPPED ov{};
      ov.hEvent = event.get();
      DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size(), kBufferBytes));
      BOOL ok = ::WriteFile(pipe_.get(), bytes.data(), chunk, nullptr, &ov);
      auto n = finishIo(pipe_.get(), ov, ok, "write to pipe client", ioLimitMs_);
      if (!n) return n.error();
      bytes.remove_prefix(*n);
    }
    return {};
  }

  Error flush() override { return flushBounded(pipe_.get(), ioLimitMs_); }

 private:
  Handle pipe_;
  uint32_t pid_;
  DWORD ioLimitMs_;
};

class WinPipeServer : public PipeServer {
 public:
  WinPipeServer(std::wstring path, PSECURITY_DESCRIPTOR sd, DWORD ioLimitMs)
      : path_(std::move(path)), sd_(sd), ioLimitMs_(ioLimitMs) {}
  ~WinPipeServer() override { ::LocalFree(sd_); }

  Error createInstance(bool first) {
    SECURITY_ATTRIBUTES sa{.nLength = sizeof(SECURITY_ATTRIBUTES), .lpSecurityDescriptor = sd_, .bInheritHandle = FALSE};
    DWORD mode = PIPE_ACCESS_OUTBOUND | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
    pending_ = Handle(::CreateNamedPipeW(path_.c_str(), mode, PIPE_TYPE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                                         PIPE_UNLIMITED_INSTANCES, kBufferBytes, kBufferBytes, 0, &sa));
    if (!pending_) return lastWinError(fmt::format("create pipe {}", narrow(path_)));
    return {};
  }

  Result<std::unique_ptr<PipeClient>> waitClient(const Context& ctx) override {
    if (!pending_) {
      if (Error err = createInstance(false)) return err;
    }
    Handle connected(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    Handle canceled(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    OVERLAPPED ov{};
    ov.hEvent = connected.get();
    if (!::ConnectNamedPipe(pending_.get(), &ov)) {
      DWORD code = ::GetLastError();
      if (code == ERROR_IO_PENDING) {
        HANDLE cancelEvent = canceled.get();
        auto sub = ctx.onDone([cancelEvent] { ::SetEvent(cancelEvent); });
        HANDLE events[] = {connected.get(), canceled.get()};
        if (::WaitForMultipleObjects(2, events, FALSE, INFINITE) != WAIT_OBJECT_0) {
          ::CancelIoEx(pending_.get(), &ov);
          DWORD n = 0;
          ::GetOverlappedResult(pending_.get(), &ov, &n, TRUE);
          return ctx.err() ? ctx.err() : Error::make("waiting for a pipe client failed");
        }
        DWORD n = 0;
        if (!::GetOverlappedResult(pending_.get(), &ov, &n, FALSE)) return lastWinError("pipe client");
      } else if (code != ERROR_PIPE_CONNECTED) {
        return winError("pipe client", code);
      }
    }
    ULONG pid = 0;
    ::GetNamedPipeClientProcessId(pending_.get(), &pid);
    Handle client = std::move(pending_);
    // The next client finds an instance while this one is served.
    if (Error err = createInstance(false)) return err;
    return std::unique_ptr<PipeClient>(
        std::make_unique<WinPipeClient>(std::move(client), pid, ioLimitMs_));
  }

 private:
  std::wstring path_;
  PSECURITY_DESCRIPTOR sd_;
  DWORD ioLimitMs_;
  Handle pending_;
};

// How the end of the server's writing shows on the client's side.
bool serverGone(DWORD code) { return code == ERROR_BROKEN_PIPE || code == ERROR_PIPE_NOT_CONNECTED; }

Result<std::string> readUntilClosed(HANDLE pipe, DWORD limitMs) {
  std::string out;
  char buf[4096];
  for (;;) {
    Handle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    OVERLAPPED ov{};
    ov.hEvent = event.get();
    BOOL ok = ::ReadFile(pipe, buf, sizeof buf, nullptr, &ov);
    if (!ok && serverGone(::GetLastError())) return out;
    auto n = finishIo(pipe, ov, ok, "read pipe", limitMs);
    if (!n) {
      if (serverGone(static_cast<DWORD>(n.error().sysCode()))) return out;
      return n.error();
    }
    out.append(buf, *n);
  }
}

DWORD milliseconds(std::chrono::milliseconds limit) { return static_cast<DWORD>(limit.count()); }

}  // namespace

Result<std::unique_ptr<PipeServer>> WinLocalPipes::listen(std::string_view name, std::string_view sddl) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(widen(sddl).c_str(), SDDL_REVISION_1, &sd, nullptr))
    return lastWinError(fmt::format("security descriptor {}", sddl));
  auto server = std::make_unique<WinPipeServer>(pipePath(name), sd, milliseconds(ioLimit_));
  // The first instance makes the name ours: a second server of the same name fails here.
  if (Error err = server->createInstance(true)) return err;
  return std::unique_ptr<PipeServer>(std::move(server));
}

Result<std::string> WinLocalPipes::readAll(std::string_view name, int tries, std::chrono::milliseconds gap) {
  std::wstring path = pipePath(name);
  for (int attempt = 1;; ++attempt) {
    Handle pipe(::CreateFileW(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr));
    if (pipe) return readUntilClosed(pipe.get(), milliseconds(ioLimit_));
    DWORD code = ::GetLastError();
    if (code == ERROR_FILE_NOT_FOUND) return Error::wrap(fmt::format("open pipe {}", name), kPipeNotFound);
    if (code != ERROR_PIPE_BUSY) return winError(fmt::format("open pipe {}", name), code);
    if (attempt >= tries) return Error::wrap(fmt::format("open pipe {}", name), kPipeBusy);
    ::WaitNamedPipeW(path.c_str(), static_cast<DWORD>(gap.count()));
  }
}

}  // namespace dorv::plat::win32
