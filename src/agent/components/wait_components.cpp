/*
 * Polls the keeper's file until it shows a finished pass for the wanted stamp, a failure, or the
 * time limit. look turns one reading of the file into a Look, and WaitComponents decides from it
 * whether to return, report progress or sleep for two seconds. The file is the only link with the
 * keeper.
 */
#include "agent/components/wait_components.h"

#include <vector>

#include "base/clock.h"
#include "base/files.h"
#include "base/offload.h"
#include "compstate/components_file.h"

namespace dorv::agent {

namespace {

using namespace std::chrono_literals;

constexpr auto kPoll = 2s;

std::string joined(const std::vector<std::string>& parts, const std::string& sep) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : sep) + p;
  return out;
}

// All fields empty means there is no verdict yet, and the wait goes on.
struct Look {
  bool finished = false;
  Error failed;
  std::string pending;
  std::string unreadable;  // why the file could not be read
};

Look look(const std::string& path, const std::string& stamp) {
  auto text = readFile(path);
  if (!text) return {.unreadable = text.error().message()};
  auto file = compstate::decode(*text);
  if (!file) return {.unreadable = path + ": " + file.error().message()};
  // Results stored for another stamp are not taken for this one's.
  if (file->checked.empty() || file->checked != stamp) return {};
  std::vector<std::string> pending, failures;
  for (const auto& [name, c] : file->components) {
    if (c.state.empty() || c.state == "off" || c.state == "reboot_required") continue;
    // Broken with no tries is the grace time before the first try. Broken with tries = 1 is
    // already a failure here, although the keeper will try again.
    if (c.state == "installing" || (c.state == "broken" && c.tries == 0)) {
      pending.push_back(name);
    } else {
      failures.push_back(name + ": " + c.state + " " + c.error);
    }
  }
  // A failure ends the wait even while other components are pending.
  if (!failures.empty()) return {.failed = Error::make(joined(failures, "; "))};
  return {.finished = pending.empty(), .pending = joined(pending, ", ")};
}

}  // namespace

Task<Error> WaitComponents(Context ctx, std::string path, std::string stamp, timing::Duration timeout,
                           std::function<void(const std::string& pending)> progress) {
  const auto deadline = timing::now() + timeout;
  std::string last;
  for (;;) {
    auto read = [&path, &stamp] { return look(path, stamp); };
    Look seen = co_await offload(read);
    if (seen.failed) co_return seen.failed;
    if (seen.finished) co_return Error();
    if (!seen.pending.empty() && seen.pending != last) {
      last = seen.pending;
      if (progress) progress(last);
    }
    // Tested after the look, so even a zero timeout reads the file once.
    if (timing::now() >= deadline) {
      co_return Error::make("TIMEOUT: " + (seen.unreadable.empty() ? last : seen.unreadable));
    }
    if (Error stopped = co_await sleepFor(ctx, kPoll)) co_return stopped;
  }
}

}  // namespace dorv::agent
