// Ending imports: the detach with its safe eject, and what the rest of the sessions ask of the
// imports (their briefs for keeping them, the flush before a server restart).

#include <fmt/format.h>

#include <atomic>

#include "agent/sessions/elapsed.h"
#include "agent/sessions/imports.h"
#include "agent/tools/usbip.h"
#include "base/log.h"
#include "proto/catalogue.h"

namespace dorv::agent {

namespace {
constexpr auto kOpenFilesGrace = std::chrono::seconds(15);
}  // namespace

Imports::Imports(Agent& agent, Relays& relays, ImportEject eject)
    : agent_(agent),
      relays_(relays),
      eject_(std::move(eject)),
      tasks_(agent.executor(), "import sessions") {}

std::vector<std::pair<std::string, Handler>> Imports::handlers() {
  return {{std::string(proto::type::kSessionAttach),
           [this](Context ctx, proto::Msg m) { return onAttach(std::move(ctx), std::move(m)); }}};
}

Task<void> Imports::fail(std::string session, int64_t gen, Error err) {
  std::string failed(proto::state::kFailed);
  co_await agent_.state(std::move(session), gen, std::move(failed), std::move(err), 0);
}

Task<void> Imports::step(std::string session, int64_t gen, std::string_view name, int tries,
                         std::string error) {
  proto::Msg m;
  m.Type = proto::type::kSessionState;
  m.Session = std::move(session);
  m.Gen = gen;
  m.State = proto::state::kStep;
  m.Step = name;
  m.Try = tries;
  m.Error = std::move(error);
  co_await agent_.send(std::move(m));
}

Task<std::optional<int64_t>> Imports::cleanupImport(std::string session, bool force) {
  co_return co_await endImport(std::move(session), force, std::nullopt);
}

Task<std::optional<int64_t>> Imports::stopImport(std::string session, Context window) {
  co_return co_await endImport(std::move(session), false, std::move(window));
}

std::shared_ptr<Import> Imports::takeForEnd(const std::string& session, bool force,
                                            const std::shared_ptr<Import>& only, const Context& ejectsEnd) {
  std::lock_guard lock(mu);
  auto it = imports.find(session);
  if (it == imports.end() || (only && it->second != only)) return nullptr;
  std::shared_ptr<Import> imp = it->second;
  if (imp->gone) {
    // Its detach runs already and reports its end; a forced one does not wait for the eject.
    if (force && !imp->force) {
      imp->force = true;
      imp->ejecting.cancel();
    }
    return nullptr;
  }
  imp->gone = true;
  imp->force = force;
  imp->ejecting = ejectsEnd.withCancel();
  return imp;
}

Task<void> Imports::failImport(std::string session, std::shared_ptr<Import> imp, Error err) {
  const int64_t gen = imp->gen;
  const auto ended = co_await endImport(session, true, std::nullopt, std::move(imp));
  if (ended) co_await fail(std::move(session), gen, std::move(err));
}

Task<std::optional<int64_t>> Imports::endImport(std::string session, bool force,
                                                std::optional<Context> stopping,
                                                std::shared_ptr<Import> only) {
  const auto t0 = timing::now();
  std::shared_ptr<Import> imp = takeForEnd(session, force, only, stopping ? *stopping : ejectsEnd_);
  if (!imp) co_return std::nullopt;
  int vport = 0;
  Context ejecting = Context::background();
  {
    std::lock_guard lock(mu);
    vport = imp->vport;
    ejecting = imp->ejecting;
  }
  log::info("import: detach", {{"session", session}, {"vport", vport}, {"force", force}});
  // Bounded by the eject's and the tools' own limits; the channel may be gone already.
  const Context unbounded = Context::background();
  Ejected ejected;
  if (!force && vport > 0) {
    // An agent on its way out gives nobody time to close files: the eject flushes, asks once
    // and takes the device within the stop's window.
    std::optional<OpenWarn> warn;
    if (!stopping) warn = warnOpen(session, imp->gen);
    ejected = co_await eject_.safeEject(ejecting, vport, std::move(warn));
    if (ejected.err) {
      log::warn("safe eject failed, detaching by force",
                {{"session", session}, {"err", ejected.err}, {"ms", msSince(t0)}});
    }
  }
  {
    // A newer import of the session may have taken the entry meanwhile: it stays.
    std::lock_guard lock(mu);
    auto it = imports.find(session);
    if (it != imports.end() && it->second == imp) imports.erase(it);
  }
  imp->ln->close();
  imp->life.cancel();
  if (vport > 0) {
    const Error err = co_await tools::detach(unbounded, vport);
    if (err) log::warn("detach", {{"session", session}, {"err", err}});
  }
  ejected.release();
  const std::string busid = imp->busid;
  co_await tools::stopAttach(unbounded, imp->port, busid);
  imp->undo();
  log::info("import: detached", {{"session", session}, {"ms", msSince(t0)}});
  co_return imp->gen;
}

OpenWarn Imports::warnOpen(std::string session, int64_t gen) {
  OpenWarn w;
  w.held = [this, session, gen](std::vector<std::string> names, timing::Duration wait) -> Task<void> {
    const auto seconds = std::chrono::duration_cast<std::chrono::milliseconds>(wait).count();
    const int tries = static_cast<int>((seconds + 999) / 1000);
    std::string joined = fmt::format("{}", fmt::join(names, ","));
    co_await step(session, gen, proto::step::kFilesOpen, tries, std::move(joined));
  };
  w.cut = leaving_;
  w.grace = [this, session, held = w.held]() -> Task<timing::Duration> {
    if (leaving_.done()) co_return timing::Duration::zero();  // the agent stops: no time to give
    if (agent_.settings().noWarnOpen) {
      log::info("eject: files open, taken without the warning (setting off)", {{"session", session}});
      co_return timing::Duration::zero();
    }
    const std::vector<std::string> unknown;
    const timing::Duration grace = kOpenFilesGrace;
    co_await held(unknown, grace);
    co_return grace;
  };
  return w;
}

std::vector<ImportBrief> Imports::briefs() const {
  std::lock_guard lock(mu);
  std::vector<ImportBrief> out;
  for (const auto& [session, imp] : imports) {
    if (imp->gone) continue;
    // `path` is the text reportPath stores, with the path as its first line, so the prefix "lan\n"
    // matches exactly that word.
    out.push_back(ImportBrief{session, imp->gen, imp->busid, imp->vport,
                              imp->path.starts_with("lan\n")});
  }
  return out;
}

std::optional<int64_t> Imports::genOf(const std::string& session) const {
  std::lock_guard lock(mu);
  auto it = imports.find(session);
  if (it == imports.end()) return std::nullopt;
  return it->second->gen;
}

std::vector<int> Imports::attachedPorts() const {
  std::vector<int> ports;
  std::lock_guard lock(mu);
  for (const auto& [session, imp] : imports) {
    if (imp->vport > 0 && !imp->gone) ports.push_back(imp->vport);
  }
  return ports;
}

int Imports::flushImports() {
  const std::vector<int> ports = attachedPorts();
  for (int vport : ports) tasks_.spawn("import: flush", eject_.flushImport(Context::background(), vport));
  return static_cast<int>(ports.size());
}

Task<FlushedImports> Imports::flushImportsWait(Context limit) {
  const std::vector<int> ports = attachedPorts();
  // Ends when the last flush has, or with the limit.
  const Context allFlushed = limit.withCancel();
  auto left = std::make_shared<std::atomic<size_t>>(ports.size());
  auto flushOne = [](ImportEject eject, Context limit, int vport, std::shared_ptr<std::atomic<size_t>> left,
                     Context allFlushed) -> Task<void> {
    co_await eject.flushImport(std::move(limit), vport);
    if (--*left == 0) allFlushed.cancel();
  };
  for (int vport : ports) tasks_.spawn("import: flush", flushOne(eject_, limit, vport, left, allFlushed));
  if (ports.empty()) co_return FlushedImports{};
  co_await waitDone(allFlushed);
  co_return FlushedImports{static_cast<int>(ports.size()), !limit.done()};
}

void Imports::setRestarting(bool on) {
  std::lock_guard lock(mu);
  restarting = on;
}

void Imports::stopping(Context window) {
  leaving_.cancel();
  std::lock_guard lock(mu);
  windowLink_ = window.onDone([ejects = ejectsEnd_] { ejects.cancel(); });
}

Task<void> Imports::join() { co_await tasks_.join(); }

ImportEject ImportEject::simple() {
  ImportEject e;
  e.safeEject = [](Context, int, std::optional<OpenWarn>) -> Task<Ejected> { co_return Ejected{}; };
  e.flushImport = [](Context, int) -> Task<void> { co_return; };
  e.skipCDPart = [](Context, int) -> Task<void> { co_return; };
  return e;
}

}  // namespace dorv::agent
