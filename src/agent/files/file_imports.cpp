#include "agent/files/file_imports.h"

#include <algorithm>
#include <filesystem>

#include "agent/files/file_errors.h"
#include "agent/files/remote_path.h"
#include "agent/sessions/export_errors.h"
#include "agent/sessions/import_errors.h"
#include "agent/state/data_files.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/with_context.h"

namespace dorv::agent::files {

const Error kNoSession = Error::make("FILES_NO_SESSION");
const Error kBusy = Error::make("FILES_BUSY");

namespace {

// The web client's request: keys matched without regard to letter case.
struct ReqBody {
  std::string Op;
  std::string Path;
  template <class V>
  void fields(V& v) {
    v("op", Op);
    v("path", Path);
  }
};

struct ListAnswer {
  std::vector<FileEntry> Entries;
  bool More = false;
  template <class V>
  void fields(V& v) {
    v("entries", Entries);
    v("more", More);
  }
};

struct StatusAnswer {
  std::vector<FileJob> Jobs;
  std::string Dir;
  std::string Path;
  template <class V>
  void fields(V& v) {
    v("jobs", Jobs);
    v("dir", Dir);
    v("path", Path);
  }
};

struct JobAnswer {
  std::string ID;
  template <class V>
  void fields(V& v) {
    v("id", ID);
  }
};

Task<void> takeLanSlot(std::shared_ptr<FileImport> imp) {
  co_await imp->lanSem.async_send(boost::system::error_code(), asio::use_awaitable);
}

// The web client gets an empty list as a list, where the encoder writes null.
std::string withEmptyList(std::string json, const std::string& key) {
  // Turns {"entries":null,"more":false} into {"entries":[],"more":false}. Quotes inside JSON
  // strings are escaped, so a file name cannot match the pattern.
  const std::string null = "\"" + key + "\":null";
  size_t at = json.find(null);
  if (at != std::string::npos) json.replace(at, null.size(), "\"" + key + "\":[]");
  return json;
}

}  // namespace

std::string filesDir() {
  std::string beside = dataFile("files");
  if (!beside.empty()) return beside;
  return fromPath(std::filesystem::temp_directory_path() / "dorv-files");
}

FileImports::FileImports(Agent& agent, Relays& relays, LanDialer lan, std::shared_ptr<plat::FileSecurity> files,
                         std::string downloadDir)
    : agent_(agent),
      relays_(relays),
      lan_(std::move(lan)),
      files_(std::move(files)),
      downloadDir_(std::move(downloadDir)),
      jobs_(agent.executor(), "file imports") {}

std::vector<std::pair<std::string, Handler>> FileImports::handlers() {
  return {
      {"files.attach", [this](Context ctx, proto::Msg m) { return onAttach(std::move(ctx), std::move(m)); }},
      {"files.req", [this](Context ctx, proto::Msg m) { return onReq(std::move(ctx), std::move(m)); }},
  };
}

void FileImports::connected(Context connection, TaskGroup& tasks) {
  tasks.spawn("file imports: channel watch", endAll(std::move(connection)));
}

// The entry leaves the map under the lock, so of two concurrent calls just one gets the
// generation; the cancel follows once the lock is released.
std::optional<int64_t> FileImports::dropFiles(const std::string& session) {
  std::shared_ptr<FileImport> gone;
  {
    std::lock_guard lock(mu);
    auto it = imports.find(session);
    if (it == imports.end()) return std::nullopt;
    gone = std::move(it->second);
    imports.erase(it);
  }
  gone->ctx.cancel();
  return gone->gen;
}

size_t FileImports::active() const {
  std::lock_guard lock(mu);
  return imports.size();
}

void FileImports::setRestarting(bool on) {
  std::lock_guard lock(mu);
  restarting = on;
}

Task<void> FileImports::onAttach(Context, proto::Msg m) {
  const std::string session = m.Session;
  const int64_t gen = m.Gen;
  Error refusal;
  if (agent_.config().ShareOnly) refusal = kShareOnly;
  if (!refusal && agent_.settings().importerOff) refusal = kReceiveOff;
  const std::string failed = "failed";
  if (refusal) {
    co_await agent_.state(session, gen, failed, refusal, 0);
    co_return;
  }
  auto imp = std::make_shared<FileImport>(agent_.executor(), gen, m.Lan);
  std::shared_ptr<FileImport> replaced;
  bool updating = false;
  {
    std::lock_guard lock(mu);
    updating = restarting;
    if (!updating) {
      auto& slot = imports[session];
      replaced = std::move(slot);
      slot = imp;
    }
  }
  if (replaced) replaced->ctx.cancel();
  if (updating) {
    imp->ctx.cancel();
    co_await agent_.state(session, gen, failed, kUpdating, 0);
    co_return;
  }

  FileReq probe{"list"};
  auto tested = co_await once(session, imp, probe);
  // Dropped while it was tested: nothing is connected any more.
  if (tested && imp->ctx.done()) tested = imp->ctx.err();
  if (!tested) {
    bool ours = false;
    {
      std::lock_guard lock(mu);
      auto it = imports.find(session);
      ours = it != imports.end() && it->second == imp;
      if (ours) imports.erase(it);
    }
    imp->ctx.cancel();
    // Dropped meanwhile (a detach): whoever dropped it reports its end.
    if (!ours) co_return;
    const Error unreachable = Error::withCause("FILES_UNREACHABLE: " + tested.error().message(), tested.error());
    co_await agent_.state(session, gen, failed, unreachable, 0);
    co_return;
  }
  log::info("files: attach", {{"session", session}});
  jobs_.spawn("files: LAN bytes", reportLanBytes(agent_, session, gen, imp->lanBytes, imp->ctx));
  const std::string connected = "connected";
  const Error none;
  co_await agent_.state(session, gen, connected, none, 0);
}

Task<void> FileImports::onReq(Context, proto::Msg m) {
  std::shared_ptr<FileImport> imp;
  {
    std::lock_guard lock(mu);
    auto it = imports.find(m.Session);
    // A request carrying another generation belongs to an import that was replaced, or to one not
    // attached here, and gets FILES_NO_SESSION.
    if (it != imports.end() && it->second->gen == m.Gen) imp = it->second;
  }
  Result<std::string> body = kNoSession;
  if (imp) body = co_await answer(m.Session, imp, m.Body);
  proto::Msg resp;
  resp.Type = "files.resp";
  resp.Session = m.Session;
  // The request's stream number goes back with the answer, failed or not, so the two can be
  // matched.
  resp.Stream = m.Stream;
  if (body) {
    resp.Body = *body;
  } else {
    resp.Error = fileErr(body.error());
  }
  co_await agent_.send(std::move(resp));
}

Task<Result<std::string>> FileImports::answer(std::string session, std::shared_ptr<FileImport> imp,
                                              std::string text) {
  ReqBody req;
  Error bad = json::decode(text, req);
  if (bad) co_return bad;
  if (req.Op == "list") {
    FileReq list{"list", req.Path};
    auto listed = co_await once(session, imp, list);
    if (!listed) co_return listed.error();
    const ListAnswer out{std::move(listed->Entries), listed->More};
    co_return withEmptyList(json::encode(out), "entries");
  }
  if (req.Op == "status") {
    StatusAnswer out;
    {
      std::lock_guard lock(imp->mu);
      // Snapshots are copied out under the lock and encoded after it is released.
      for (const auto& job : imp->jobs) out.Jobs.push_back(job->snapshot());
      out.Path = imp->path;
    }
    out.Dir = downloadDir_;
    co_return withEmptyList(json::encode(out), "jobs");
  }
  if (req.Op == "get") co_return co_await startJob(session, imp, req.Path);
  co_return kBadOp;
}

Task<Result<std::string>> FileImports::startJob(std::string session, std::shared_ptr<FileImport> imp,
                                                std::string path) {
  if (!splitPath(path) || trimSlashes(path).empty()) co_return kBadPath;
  auto job = std::make_shared<CopyJob>(newJobId(), path);
  {
    std::lock_guard lock(imp->mu);
    size_t running = 0;
    for (const auto& j : imp->jobs) running += j->snapshot().State == "run" ? 1 : 0;
    if (running >= kRunningJobs) co_return kBusy;
    imp->jobs.push_back(job);
    if (imp->jobs.size() > kKeptJobs) {
      // The oldest that has ended: a running job stays listed, and counted, until it ends.
      auto ended = std::find_if(imp->jobs.begin(), imp->jobs.end(),
                                [](const auto& j) { return j->snapshot().State != "run"; });
      if (ended != imp->jobs.end()) imp->jobs.erase(ended);
    }
  }
  jobs_.spawn("files: download", download(session, imp, job));
  const JobAnswer out{job->snapshot().ID};
  co_return json::encode(out);
}

Task<void> FileImports::download(std::string session, std::shared_ptr<FileImport> imp,
                                 std::shared_ptr<CopyJob> job) {
  const DownloadPlace place{files_.get(), downloadDir_};
  FilesDial dialer = dialerFor(session, imp);
  // The job runs under the import's context, so dropping the import ends it.
  const Context ctx = imp->ctx;
  Error err = co_await downloadRun(ctx, std::move(dialer), place, job);
  job->end(err);
  const FileJob seen = job->snapshot();
  log::info("files: download", {{"session", session}, {"files", seen.Ok}, {"bytes", seen.Done},
                                {"secs", seen.Secs}, {"err", seen.Err}});
}

FilesDial FileImports::dialerFor(std::string session, std::shared_ptr<FileImport> imp) {
  // The dialer holds the import, which therefore outlives its removal from the map for as long as
  // a job can still dial.
  return [this, session, imp](Context) { return dial(session, imp); };
}

Task<Result<std::shared_ptr<FileConn>>> FileImports::dial(std::string session, std::shared_ptr<FileImport> imp) {
  bool relayOnly = false;
  {
    std::lock_guard lock(imp->mu);
    relayOnly = imp->relay;
  }
  std::string reason;
  if (!relayOnly && lan_ && imp->lan) {
    const proto::Lan offer = *imp->lan;
    const Context ctx = imp->ctx;
    // The wait for a slot ends with the import; a slot taken as it ends goes with the import.
    Error dropped = co_await withContext(ctx, takeLanSlot(imp));
    if (dropped) co_return dropped;
    LanDialed direct = co_await lan_(ctx, session, offer);
    imp->lanSem.try_receive([](boost::system::error_code) {});
    if (direct.conn) {
      const std::string lanPath = "lan", noReason;
      co_await notePath(session, imp, lanPath, noReason);
      co_return std::make_shared<FileConn>(countedLan(std::move(direct.conn), imp->lanBytes));
    }
    reason = direct.reason;
  }
  std::map<std::string, std::string> query{{"session", session}};
  const Context ctx = imp->ctx;
  auto stream = co_await relays_.serverStream(ctx, std::move(query));
  if (!stream) co_return stream.error();
  const std::string internet = "internet";
  co_await notePath(session, imp, internet, reason);
  co_return std::make_shared<FileConn>(std::move(*stream));
}

Task<void> FileImports::notePath(std::string session, std::shared_ptr<FileImport> imp, std::string path,
                                 std::string reason) {
  bool changed = false;
  {
    std::lock_guard lock(imp->mu);
    if (path == "lan") imp->lanOK = true;
    // A server connection before the LAN has worked once settles the import on the server, and
    // later dials skip the LAN attempt. After one LAN success the flag stays off, so a later
    // fallback is temporary and the next dial tries the LAN again.
    if (path == "internet" && !imp->lanOK) imp->relay = true;
    changed = imp->path != path;
    imp->path = path;
  }
  // Each block worker dials for itself, so unchanged paths are not reported again.
  if (!changed) co_return;
  proto::Msg report;
  report.Type = "session.state";
  report.Session = session;
  report.Gen = imp->gen;
  report.State = "path";
  report.Path = path;
  report.Error = reason;
  co_await agent_.send(std::move(report));
}

Task<Result<FileResp>> FileImports::once(std::string session, std::shared_ptr<FileImport> imp, FileReq req) {
  auto conn = co_await dial(session, imp);
  if (!conn) co_return conn.error();
  FileReq request = req;
  auto answered = co_await (*conn)->call(std::move(request));
  (*conn)->close();
  // A failed call comes back here too, after the connection has been closed.
  co_return answered;
}

Task<void> FileImports::endAll(Context connection) {
  co_await waitDone(connection);
  dropAll();
}

void FileImports::dropAll() {
  std::vector<std::string> sessions;
  {
    std::lock_guard lock(mu);
    for (const auto& [session, imp] : imports) sessions.push_back(session);
  }
  for (const auto& session : sessions) (void)dropFiles(session);
}

Task<void> FileImports::stopped() {
  dropAll();
  co_await jobs_.join();
}

}  // namespace dorv::agent::files
