/*
 * Finds window programs still running from an older build, starts a replacement in sessions that
 * have no current instance, then waits for the old ones and terminates those that remain.
 * StaleWindows does the choosing on plain values and touches no process; RestartStaleWindows feeds
 * it a snapshot and acts on its plans. The snapshot's handles stay open until the end, so waiting
 * and terminating reach the processes that were examined, not a later one with the same pid.
 */
#include "agent/window_client/stale_windows.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "base/log.h"
#include "platform/host.h"

namespace dorv::agent {

namespace {

using Clock = std::chrono::steady_clock;

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// Folder and file name of a Windows path, either separator.
std::pair<std::string, std::string> split(const std::string& path) {
  const size_t cut = path.find_last_of("/\\");
  if (cut == std::string::npos) return {"", path};
  return {path.substr(0, cut), path.substr(cut + 1)};
}

struct Snapshot {
  std::vector<WindowProc> procs;
  std::map<uint32_t, std::unique_ptr<plat::ProcessHandle>> handles;
};

// Failures shrink the snapshot instead of being reported: without a process list it is empty, and
// a process whose handle, image, start time or session cannot be had is left out, so it is neither
// replaced nor ended.
Snapshot windowProcs() {
  Snapshot out;
  auto& processes = *plat::host().processes;
  auto& sessions = *plat::host().sessions;
  auto all = processes.snapshot();
  if (!all) return out;
  for (const auto& entry : *all) {
    if (!lower(entry.exeName).starts_with("dorv.exe")) continue;
    auto handle = processes.open(entry.pid);
    if (!handle) continue;
    auto image = (*handle)->imagePath();
    auto started = (*handle)->creationTime();
    auto session = sessions.sessionOfProcess(entry.pid);
    if (!image || !started || !session) continue;
    out.procs.push_back({entry.pid, *session, *image, *started});
    out.handles[entry.pid] = std::move(*handle);
  }
  return out;
}

struct StaleRun {
  StaleRestart plan;
  std::unique_ptr<plat::ProcessHandle> started;
};

void endStale(std::vector<StaleRun>& runs, Snapshot& snapshot, std::chrono::milliseconds wait) {
  // One deadline covers all runs: with a wait of 30 s, if the first old instance takes 12 s to go,
  // the others share the remaining 18 s. Once it has passed, the wait is zero, not negative.
  const auto deadline = Clock::now() + wait;
  for (StaleRun& run : runs) {
    for (uint32_t pid : run.plan.Stale) {
      auto& old = snapshot.handles[pid];
      if (!old) continue;
      const auto left = std::max(std::chrono::milliseconds(0),
                                 std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
      auto ended = old->wait(left);
      if (ended && *ended) continue;
      const uint32_t session = run.plan.Session;
      // Reached when the wait ran out or failed. If the replacement has exited already, the old
      // window stays, since ending it could leave the session with none.
      if (run.started && run.started->exited()) {
        log::warn("stale window kept: the new one ended at once", {{"pid", pid}, {"session", session}});
        continue;
      }
      if (Error err = old->terminate(0)) {
        log::warn("stale window: end", {{"pid", pid}, {"session", session}, {"err", err}});
      } else {
        log::info("stale window ended", {{"pid", pid}, {"session", session}});
      }
    }
  }
}

}  // namespace

std::vector<StaleRestart> StaleWindows(const std::vector<WindowProc>& processes, const std::string& path,
                                       std::chrono::system_clock::time_point since) {
  const auto [folder, name] = split(path);
  const std::string folderKey = lower(folder), pathKey = lower(path);
  std::map<uint32_t, std::vector<const WindowProc*>> stale;
  std::map<uint32_t, bool> served;
  for (const WindowProc& p : processes) {
    if (p.Session == 0 || p.Image.empty()) continue;
    const auto [imageFolder, imageName] = split(p.Image);
    const std::string file = lower(imageName);
    if (lower(imageFolder) != folderKey || !(file == "dorv.exe" || file.starts_with("dorv.exe.old"))) continue;
    // With `since` at 10:00, an instance of `path` started at 9:55 is stale and one started at
    // 10:00 is current.
    const bool current = lower(p.Image) == pathKey && (since == std::chrono::system_clock::time_point() || p.Started >= since);
    if (current) {
      served[p.Session] = true;
    } else {
      stale[p.Session].push_back(&p);
    }
  }
  std::vector<StaleRestart> plans;
  for (auto& [session, procs] : stale) {
    std::stable_sort(procs.begin(), procs.end(), [](auto* a, auto* b) { return a->Started < b->Started; });
    // Indexing `served` adds a false entry for a session without a current instance, which turns
    // Launch on.
    StaleRestart plan{session, {}, !served[session]};
    for (const WindowProc* p : procs) plan.Stale.push_back(p->PID);
    plans.push_back(std::move(plan));
  }
  return plans;
}

void RestartStaleWindows(const std::string& path, std::chrono::system_clock::time_point since,
                         std::chrono::milliseconds wait) {
  Snapshot snapshot = windowProcs();
  std::vector<StaleRun> runs;
  for (StaleRestart& plan : StaleWindows(snapshot.procs, path, since)) {
    StaleRun run{std::move(plan), nullptr};
    if (run.plan.Launch) {
      // A plan exists only for a session with a stale process, so front() is valid; further old
      // ones are left to endStale.
      const std::vector<std::string> args = {"--tray", "--replace", std::to_string(run.plan.Stale.front())};
      auto started = plat::host().sessions->launchInSession(run.plan.Session, path, args);
      if (!started) {
        log::warn("stale window: start the new one", {{"session", run.plan.Session}, {"err", started.error()}});
        // Without a replacement the plan is dropped, so the session's old windows keep running.
        continue;
      }
      std::string old;
      for (uint32_t pid : run.plan.Stale) old += (old.empty() ? "" : " ") + std::to_string(pid);
      log::info(fmt::format("stale window restarted in session {}", run.plan.Session), {{"old", old}});
      run.started = std::move(*started);
    }
    runs.push_back(std::move(run));
  }
  // Waiting begins after the last launch, so a slow old window in one session does not delay the
  // replacement in another.
  endStale(runs, snapshot, wait);
}

}  // namespace dorv::agent
