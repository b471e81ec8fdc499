#include "agent/sessions/sessions.h"

#include <set>

#include "base/log.h"
#include "proto/catalogue.h"

namespace dorv::agent {

namespace {
constexpr auto kKeepImports = std::chrono::seconds(120);
// An exporter keeps a little longer, so the importer's end decides.
constexpr auto kKeepExportsLonger = std::chrono::seconds(30);
// What the ejects of a stopping agent may take, inside the 20 s the service manager gives.
constexpr auto kStopWindow = std::chrono::seconds(14);
}  // namespace

Sessions::Sessions(Agent& agent, Imports& imports, Exports& exports)
    : agent_(agent), imports_(imports), exports_(exports), tasks_(agent.executor(), "device sessions") {}

std::vector<std::pair<std::string, Handler>> Sessions::handlers() {
  return {
      // A detach with its safe eject may take minutes: it runs on past the connection.
      {std::string(proto::type::kSessionDetach),
       [this](Context, proto::Msg m) { return detachLater(std::move(m)); }},
      {std::string(proto::type::kSessionRestored),
       [this](Context, proto::Msg m) { return onRestored(std::move(m)); }},
      {std::string(proto::type::kServerRestart), [this](Context, proto::Msg) { return onServerRestart(); }},
  };
}

Task<void> Sessions::run(Context ctx) {
  {
    std::lock_guard lock(mu);
    running_ = ctx;
  }
  co_await waitDone(ctx);
}

bool Sessions::stopping() const {
  std::lock_guard lock(mu);
  return running_ && running_->done();
}

void Sessions::connected(Context connection, TaskGroup& tasks) {
  auto watch = [](std::shared_ptr<Sessions> self, Context connection) -> Task<void> {
    co_await waitDone(connection);
    // The agent's own end takes every session down in `stopped`, flushed while its stream
    // still works.
    if (self->stopping()) co_return;
    co_await self->cleanupAll();
  };
  tasks.spawn("sessions: channel watch", watch(shared_from_this(), std::move(connection)));
}

Task<void> Sessions::addToHello(proto::Msg& hello) {
  hello.Held = held();
  co_return;
}

Task<void> Sessions::detachLater(proto::Msg m) {
  tasks_.spawn("sessions: detach", onDetach(m.Session, m.Force));
  co_return;
}

Task<void> Sessions::onDetach(std::string session, bool force) {
  co_await endSession(std::move(session), force, std::nullopt);
}

Task<void> Sessions::endSession(std::string session, bool force, std::optional<Context> stopping) {
  {
    std::lock_guard lock(mu);
    kept_.erase(session);
  }
  const std::string detached(proto::state::kDetached);
  // Awaited into named locals: g++ 12 miscompiles a co_await inside a condition.
  const auto imported = stopping ? co_await imports_.stopImport(session, *stopping)
                                 : co_await imports_.cleanupImport(session, force);
  if (imported) co_await agent_.state(session, *imported, detached, Error(), 0);
  if (dropFiles_) {
    const auto files = co_await dropFiles_(session);
    if (files) co_await agent_.state(session, *files, detached, Error(), 0);
  }
  co_await exports_.endExport(session);
}

Task<void> Sessions::cleanupAll() {
  const auto keep = timing::now() + timing::scaled(kKeepImports);
  std::vector<std::string> ending;
  size_t keptNow = 0;
  {
    std::lock_guard lock(mu);
    for (const auto& imp : imports_.briefs()) {
      if (imp.vport > 0 && imp.overLan) {
        kept_.emplace(imp.session, keep);
      } else {
        ending.push_back(imp.session);
      }
    }
    for (const auto& ex : exports_.briefs()) {
      if (ex.overLan) {
        kept_.emplace(ex.session, keep + timing::scaled(kKeepExportsLonger));
      } else {
        ending.push_back(ex.session);
      }
    }
    keptNow = kept_.size();
  }
  if (keptNow > 0) {
    log::warn("control channel lost: LAN sessions kept until the server restores them",
              {{"sessions", static_cast<int64_t>(keptNow)}, {"for", timing::Duration(kKeepImports)}});
    tasks_.spawn("sessions: kept deadline", dropKeptAfter(kKeepImports));
    tasks_.spawn("sessions: kept deadline", dropKeptAfter(kKeepImports + kKeepExportsLonger));
  }
  // Not awaited: the reconnect does not wait for the detaches' tool runs.
  for (const auto& session : ending) tasks_.spawn("sessions: detach", onDetach(session, true));
  co_return;
}

Task<void> Sessions::dropKeptAfter(timing::Duration wait) {
  // An error means stopped() cancelled life_. It detaches the sessions itself, so the timer just
  // leaves.
  const Error stopped = co_await sleepFor(life_, wait);
  if (stopped) co_return;
  co_await dropKept();
}

Task<void> Sessions::dropKept() {
  const auto now = timing::now();
  std::vector<std::string> expired;
  {
    std::lock_guard lock(mu);
    for (const auto& [session, deadline] : kept_) {
      if (deadline <= now) expired.push_back(session);
    }
  }
  for (const auto& session : expired) {
    log::warn("kept session not restored by the server: ended", {{"session", session}});
    tasks_.spawn("sessions: detach", onDetach(session, false));
  }
  co_return;
}

std::vector<proto::Held> Sessions::held() const {
  std::map<std::string, proto::Held> live;
  for (const auto& imp : imports_.briefs()) {
    live[imp.session] = proto::Held{imp.session, imp.gen, imp.busid, "importer", "lan", imp.vport};
  }
  for (const auto& ex : exports_.briefs()) {
    // An export with generation 0 is not listed. If a session has both halves here, the exporter's
    // entry replaces the importer's.
    if (ex.gen != 0) live[ex.session] = proto::Held{ex.session, ex.gen, ex.busid, "exporter", "", 0};
  }
  std::vector<proto::Held> out;
  std::lock_guard lock(mu);
  // A kept session that has no live half any more is left out, so the server isn't told of
  // something that can't be continued.
  for (const auto& [session, deadline] : kept_) {
    if (auto it = live.find(session); it != live.end()) out.push_back(it->second);
  }
  return out;
}

bool Sessions::kept(const std::string& session) const {
  std::lock_guard lock(mu);
  return kept_.count(session) > 0;
}

bool Sessions::busy() const { return exports_.busy() || !imports_.briefs().empty(); }

Task<void> Sessions::onRestored(proto::Msg m) {
  const auto ex = exports_.exportOf(m.Session);
  // The generation has to match one of the halves. If the session runs here as generation 4 and
  // the message says 3, it is ignored and the deadline stands.
  const bool matches = imports_.genOf(m.Session) == m.Gen || (ex && ex->gen == m.Gen);
  if (!matches) co_return;
  std::lock_guard lock(mu);
  kept_.erase(m.Session);
}

Task<void> Sessions::onServerRestart() {
  const int flushing = imports_.flushImports();
  if (flushing > 0) log::info("server restart notice: imported volumes flushed", {{"devices", flushing}});
  co_return;
}

Task<void> Sessions::stopped() {
  life_.cancel();
  std::set<std::string> sessions;
  for (const auto& imp : imports_.briefs()) sessions.insert(imp.session);
  for (const auto& ex : exports_.briefs()) sessions.insert(ex.session);
  // All at once, each import flushed first: the stop's window is too short to take them one
  // after the other.
  const Context window = Context::background().withTimeout(kStopWindow);
  imports_.stopping(window);
  for (const auto& session : sessions) tasks_.spawn("sessions: stop", endSession(session, false, window));
  co_await tasks_.join();
  window.cancel();
  co_await imports_.join();
  co_await exports_.join();
}

}  // namespace dorv::agent
