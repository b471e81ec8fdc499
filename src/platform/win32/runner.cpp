#include "platform/win32/runner.h"

#include <windows.h>

#include <atomic>

#include "base/utf16_win32.h"
#include "platform/command_line.h"
#include "platform/win32/handle.h"

namespace dorv::plat::win32 {

namespace {

// After a kill, how long the output pipes may stay open (a tool's own children may hold them).
constexpr auto kPipeGrace = std::chrono::seconds(5);
constexpr DWORD kPipeBufferBytes = 64 * 1024;

// Our end is overlapped, so one thread can wait on the process, its output and its input at
// once; the tool's end is an ordinary inheritable handle. Anonymous pipes cannot be overlapped,
// hence a uniquely named one.
struct PipeEnds {
  Handle ours;
  Handle theirs;
};

Result<PipeEnds> makePipe(bool weRead) {
  // The process id separates running programs and the counter separates calls within this one. It
  // is atomic because runs may overlap on several threads.
  static std::atomic<unsigned> counter{0};
  std::wstring name = widen(fmt::format(R"(\\.\pipe\dorv-run-{}-{})", ::GetCurrentProcessId(), ++counter));
  // The first-instance flag makes creation fail if a pipe of this name already exists, instead of
  // joining it.
  DWORD access = (weRead ? PIPE_ACCESS_INBOUND : PIPE_ACCESS_OUTBOUND) | FILE_FLAG_OVERLAPPED |
                 FILE_FLAG_FIRST_PIPE_INSTANCE;
  Handle ours(::CreateNamedPipeW(name.c_str(), access, PIPE_TYPE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1,
                                 kPipeBufferBytes, kPipeBufferBytes, 0, nullptr));
  if (!ours) return lastWinError("create output pipe");
  // Only the tool's end is inheritable. Our end was created without attributes and so stays out of
  // child processes.
  SECURITY_ATTRIBUTES inherit{.nLength = sizeof(SECURITY_ATTRIBUTES), .lpSecurityDescriptor = nullptr, .bInheritHandle = TRUE};
  Handle theirs(::CreateFileW(name.c_str(), weRead ? GENERIC_WRITE | FILE_READ_ATTRIBUTES : GENERIC_READ, 0, &inherit,
                              OPEN_EXISTING, 0, nullptr));
  if (!theirs) return lastWinError("open output pipe");
  return PipeEnds{std::move(ours), std::move(theirs)};
}

Result<Handle> nulDevice() {
  SECURITY_ATTRIBUTES inherit{.nLength = sizeof(SECURITY_ATTRIBUTES), .lpSecurityDescriptor = nullptr, .bInheritHandle = TRUE};
  Handle nul(::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                           OPEN_EXISTING, 0, nullptr));
  if (!nul) return lastWinError("open NUL");
  return nul;
}

// One overlapped transfer in flight on a pipe of ours.
struct Transfer {
  // While a transfer is pending the system uses ov and buf, so the object must stay where it is
  // until finish or abandon.
  Handle pipe;
  Handle event = Handle(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  OVERLAPPED ov{};
  bool pending = false;
  char buf[16384];

  // Starts a read (or the one write of `data`); false when the pipe is already closed.
  bool start(std::string_view data = {}) {
    ov = OVERLAPPED{};
    ov.hEvent = event.get();
    // Empty data means a read, so an empty write can't be asked for. Written data is not copied
    // and must outlive the transfer.
    BOOL ok = data.empty() ? ::ReadFile(pipe.get(), buf, sizeof buf, nullptr, &ov)
                           : ::WriteFile(pipe.get(), data.data(), static_cast<DWORD>(data.size()), nullptr, &ov);
    // A call that completes at once counts as pending too: its event is signaled, so the wait loop
    // collects it like any other.
    pending = ok || ::GetLastError() == ERROR_IO_PENDING;
    if (!pending) pipe.reset();
    return pending;
  }
  // The bytes moved by the finished transfer; 0 and the pipe closed at its end.
  DWORD finish() {
    pending = false;
    DWORD n = 0;
    // Doesn't wait, so call it only once the event is signaled.
    if (!::GetOverlappedResult(pipe.get(), &ov, &n, FALSE)) pipe.reset();
    return n;
  }
  // Cancels the transfer and waits for it to end. Without that wait the system could still write
  // into buf or ov after they are gone.
  void abandon() {
    if (!pending) return;
    ::CancelIoEx(pipe.get(), &ov);
    DWORD n = 0;
    ::GetOverlappedResult(pipe.get(), &ov, &n, TRUE);
    pending = false;
  }
  ~Transfer() { abandon(); }
};

// With a limit of 100 and 90 bytes held, a chunk of 30 adds 10. The caller keeps reading beyond
// the limit, so a talkative tool does not block on a full pipe.
void appendCapped(std::string& into, const char* data, size_t n, size_t limit) {
  if (into.size() < limit) into.append(data, std::min(n, limit - into.size()));
}

// Starts `cmdLine` suspended with exactly `inherited` handles passed on.
Result<PROCESS_INFORMATION> createProcess(const std::wstring& program, std::wstring cmdLine, DWORD flags,
                                          STARTUPINFOW base, std::vector<HANDLE> inherited) {
  // The first call is expected to fail; it only reports how many bytes the list needs.
  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  // Whole 8-byte units keep the list aligned, and the added one covers the rounding: 20 bytes give
  // 3 units, or 24 bytes.
  std::vector<unsigned long long> storage(size / sizeof(unsigned long long) + 1);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
  if (!::InitializeProcThreadAttributeList(attrs, 1, 0, &size)) return lastWinError("process attributes");
  STARTUPINFOEXW si{};
  si.StartupInfo = base;
  si.StartupInfo.cb = sizeof si;
  si.lpAttributeList = attrs;
  bool inherit = !inherited.empty();
  // The list keeps a pointer to the handles rather than a copy, so inherited must live until the
  // list is deleted.
  if (inherit && !::UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                                              inherited.size() * sizeof(HANDLE), nullptr, nullptr)) {
    ::DeleteProcThreadAttributeList(attrs);
    return lastWinError("process attributes");
  }
  PROCESS_INFORMATION pi{};
  BOOL ok = ::CreateProcessW(program.empty() ? nullptr : program.c_str(), cmdLine.data(), nullptr, nullptr, inherit,
                             flags | EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT, nullptr, nullptr,
                             &si.StartupInfo, &pi);
  // Read at once, because the cleanup on the next line could replace the last error.
  DWORD code = ::GetLastError();
  ::DeleteProcThreadAttributeList(attrs);
  if (!ok) return winError("create process", code);
  return pi;
}

// The job that ends the program's whole tree at its limit; with `killOnClose`, also when this
// process ends.
Handle treeJob(bool killOnClose) {
  Handle job(::CreateJobObjectW(nullptr, nullptr));
  if (!job || !killOnClose) return job;
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  ::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits);
  return job;
}

}  // namespace

RunOutcome WinRunner::run(const RunRequest& request, const Context& ctx) {
  if (Error ended = ctx.err()) return endedBeforeStart(ended);
  RunOutcome outcome;
  std::wstring program = request.rawCmdLine ? std::wstring() : widen(request.program);
  std::wstring cmdLine = widen(request.rawCmdLine ? *request.rawCmdLine : joinCommandLine(request.program, request.args));

  auto out = makePipe(true);
  if (!out) return outcome.sysErr = out.error(), outcome;
  Result<PipeEnds> err = PipeEnds{};
  if (!request.mergeOutput && !(err = makePipe(true))) return outcome.sysErr = err.error(), outcome;
  Result<PipeEnds> in = PipeEnds{};
  if (!request.stdinData.empty() && !(in = makePipe(false))) return outcome.sysErr = in.error(), outcome;
  auto nul = nulDevice();
  if (!nul) return outcome.sysErr = nul.error(), outcome;

  STARTUPINFOW si{};
  si.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
  si.wShowWindow = SW_HIDE;
  si.hStdInput = in->theirs ? in->theirs.get() : nul->get();
  si.hStdOutput = out->theirs.get();
  si.hStdError = request.mergeOutput ? out->theirs.get() : err->theirs.get();
  std::vector<HANDLE> inherited{si.hStdInput, si.hStdOutput};
  if (si.hStdError != si.hStdOutput) inherited.push_back(si.hStdError);

  Handle job = treeJob(!request.outlivesCaller);
  auto pi = createProcess(program, cmdLine, CREATE_NO_WINDOW | CREATE_SUSPENDED, si, inherited);
  if (!pi) return outcome.sysErr = Error::wrap(fmt::format("start {}", request.program), pi.error()), outcome;
  Handle process(pi->hProcess);
  Handle thread(pi->hThread);
  if (job) ::AssignProcessToJobObject(job.get(), process.get());
  ::ResumeThread(thread.get());
  outcome.started = true;
  out->theirs.reset();
  err->theirs.reset();
  in->theirs.reset();
  nul->reset();

  Transfer outT{.pipe = std::move(out->ours)};
  Transfer errT{.pipe = std::move(err->ours)};
  Transfer inT{.pipe = std::move(in->ours)};
  std::vector<std::pair<Transfer*, std::string*>> readers{{&outT, &outcome.out}};
  if (!request.mergeOutput) readers.push_back({&errT, &outcome.err});
  for (auto& [t, into] : readers) t->start();
  if (inT.pipe) inT.start(request.stdinData);

  Handle canceled(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  HANDLE cancelEvent = canceled.get();
  auto sub = ctx.onDone([cancelEvent] { ::SetEvent(cancelEvent); });

  auto deadline = timing::Clock::now() + request.timeout;
  bool killed = false;
  bool exited = false;
  auto kill = [&] {
    if (job) ::TerminateJobObject(job.get(), 1);
    ::TerminateProcess(process.get(), 1);
    killed = true;
    deadline = timing::Clock::now() + kPipeGrace;
  };
  for (;;) {
    std::vector<HANDLE> waits;
    std::vector<Transfer*> owners;
    if (!exited) waits.push_back(process.get()), owners.push_back(nullptr);
    if (!killed) waits.push_back(cancelEvent), owners.push_back(nullptr);
    for (auto& [t, into] : readers)
      if (t->pending) waits.push_back(t->event.get()), owners.push_back(t);
    if (inT.pending) waits.push_back(inT.event.get()), owners.push_back(&inT);
    bool readersOpen = std::any_of(readers.begin(), readers.end(), [](auto& r) { return r.first->pending; });
    if (exited && !readersOpen) break;

    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - timing::Clock::now());
    DWORD r = ::WaitForMultipleObjects(static_cast<DWORD>(waits.size()), waits.data(), FALSE,
                                       static_cast<DWORD>(std::max<long long>(left.count(), 0)));
    if (r == WAIT_TIMEOUT || r == WAIT_FAILED) {
      if (killed) break;  // the grace for the pipes is over; whatever holds them is left alone
      outcome.timedOut = true;
      kill();
      continue;
    }
    HANDLE signaled = waits[r - WAIT_OBJECT_0];
    if (signaled == process.get()) {
      exited = true;
    } else if (signaled == cancelEvent) {
      outcome.canceled = true;
      kill();
    } else if (Transfer* t = owners[r - WAIT_OBJECT_0]; t == &inT) {
      inT.finish();
      inT.pipe.reset();  // all of it went: the tool sees the end of its input
    } else {
      DWORD n = t->finish();
      for (auto& [reader, into] : readers)
        if (reader == t) appendCapped(*into, t->buf, n, request.outputLimit);
      if (t->pipe) t->start();
    }
  }
  if (!exited) {
    if (!killed) kill();
    // Killed already: one that still has not ended after the grace is left behind rather than
    // holding the caller forever.
    const auto grace = std::chrono::duration_cast<std::chrono::milliseconds>(kPipeGrace);
    exited = ::WaitForSingleObject(process.get(), static_cast<DWORD>(grace.count())) == WAIT_OBJECT_0;
  }
  DWORD code = 0;
  if (exited && ::GetExitCodeProcess(process.get(), &code)) outcome.exitCode = static_cast<int>(code);
  return outcome;
}

Result<uint32_t> WinRunner::spawnDetached(const std::string& program, const std::vector<std::string>& args,
                                          std::optional<std::string> stdinData) {
  auto nul = nulDevice();
  if (!nul) return nul.error();
  // Both stay null without input, so the handles made from them are empty and stdin falls back to
  // NUL.
  HANDLE readEnd = nullptr, writeEnd = nullptr;
  if (stdinData) {
    // Room for all of the input, so writing it never waits for the new process.
    SECURITY_ATTRIBUTES inherit{.nLength = sizeof(SECURITY_ATTRIBUTES), .lpSecurityDescriptor = nullptr, .bInheritHandle = TRUE};
    if (!::CreatePipe(&readEnd, &writeEnd, &inherit, static_cast<DWORD>(stdinData->size() + 4096)))
      return lastWinError("create input pipe");
    ::SetHandleInformation(writeEnd, HANDLE_FLAG_INHERIT, 0);
  }
  Handle in(readEnd), feed(writeEnd);
  STARTUPINFOW si{};
  si.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
  si.wShowWindow = SW_HIDE;
  si.hStdInput = in ? in.get() : nul->get();
  si.hStdOutput = nul->get();
  si.hStdError = nul->get();
  std::vector<HANDLE> inherited{si.hStdInput};
  // Without input stdin is the NUL handle too, so it is listed only once.
  if (si.hStdOutput != si.hStdInput) inherited.push_back(si.hStdOutput);
  std::wstring cmdLine = widen(joinCommandLine(program, args));
  DWORD flags = DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP;
  // Outlives this process even when a job of ours would end it, where the job allows.
  auto pi = createProcess(widen(program), cmdLine, flags | CREATE_BREAKAWAY_FROM_JOB, si, inherited);
  // The second try drops the breakaway flag, since a job that forbids leaving makes the first
  // fail. createProcess takes the command line by value, so this try starts from the unmodified
  // text.
  if (!pi) pi = createProcess(widen(program), cmdLine, flags, si, inherited);
  if (!pi) return Error::wrap(fmt::format("start {}", program), pi.error());
  ::CloseHandle(pi->hThread);
  ::CloseHandle(pi->hProcess);
  // Leaves the new process as the holder of the read end. The write end closes on return, which
  // ends its input.
  in.reset();
  if (stdinData) {
    DWORD written = 0;
    ::WriteFile(feed.get(), stdinData->data(), static_cast<DWORD>(stdinData->size()), &written, nullptr);
  }
  return static_cast<uint32_t>(pi->dwProcessId);
}

}  // namespace dorv::plat::win32
