// The streams of an export: dialled when the server announces them, checked by the USB/IP gate
// (behind the E2E responder when the session has a peer) and piped to usbipd-win.

#include <fmt/format.h>

#include "agent/sessions/export_pipe.h"
#include "agent/sessions/elapsed.h"
#include "agent/sessions/exports.h"
#include "agent/sessions/usbipd_port.h"
#include "agent/state/e2e_key.h"
#include "agent/tools/usbipd.h"
#include "agent/tools/veto_apps.h"
#include "base/clock.h"
#include "base/log.h"
#include "e2e/handshake.h"
#include "proto/catalogue.h"
#include "usbip/gate.h"
#include "usbip/request_guard.h"

namespace dorv::agent {

namespace {
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr auto kGateWait = seconds(15);
constexpr auto kUsbipdDialLimit = seconds(5);
constexpr auto kVetoQueryLimit = seconds(23);
constexpr uint32_t kStatusBusy = 2;
// An import reply (version 0x0111, code 0x0003) with status 1: the importer's usbip fails at
// once instead of waiting.
constexpr uint8_t kRefusedReply[] = {0x01, 0x11, 0x00, 0x03, 0x00, 0x00, 0x00, 0x01};
}  // namespace

Task<void> Exports::onOpen(Context, proto::Msg m) {
  auto ex = exportOf(m.Session);
  if (!ex || ex->gen != m.Gen) co_return;
  // The stream belongs to the export, not to the control connection that announced it: a kept
  // export's pipe goes on while the channel is down, and ends with the export.
  background_.spawn("export: announced stream", serveAnnounced(std::move(m), std::move(ex)));
}

Task<void> Exports::serveAnnounced(proto::Msg m, std::shared_ptr<Export> ex) {
  auto pipeCtx = Context::background().withCancel();
  auto stream = co_await dialStream(pipeCtx, m);
  if (stream) {
    std::shared_ptr<net::Stream> shared = std::move(*stream);
    const std::string path = "internet";
    co_await pipeExport(m.Session, ex, std::move(shared), path);
  }
  pipeCtx.cancel();
}

// A relay named in the message is the only way tried: if its dial fails, the error is returned and
// the server's own stream is not used in its place. Failures are logged here, so onOpen simply
// ends.
Task<Result<std::unique_ptr<net::Stream>>> Exports::dialStream(Context ctx,
                                                                const proto::Msg& open) {
  if (open.Relay) {
    const std::string streamId;  // the exporting side names no stream
    auto stream = co_await relays_.dialRelay(ctx, *open.Relay, streamId);
    if (!stream) log::warn("relay dial", {{"relay", open.Relay->Name}, {"err", stream.error()}});
    co_return stream;
  }
  std::map<std::string, std::string> query{{"stream", open.Stream}, {"token", open.Token}};
  auto stream = co_await relays_.serverStream(ctx, std::move(query));
  if (!stream) log::warn("stream dial", {{"err", stream.error()}});
  co_return stream;
}

// The streams are recorded first and the export checked second. In the reverse order, an export
// that ended between the two steps would gain streams while this call still reported it as
// current. On false just the streams passed in are closed; the caller closes whatever else it
// holds.
Task<bool> Exports::track(std::string session, std::shared_ptr<Export> ex,
                          std::vector<std::shared_ptr<net::Stream>> streams) {
  {
    std::lock_guard lock(ex->mu);
    ex->conns.insert(ex->conns.end(), streams.begin(), streams.end());
  }
  if (exportLive(session, ex)) co_return true;
  for (auto& s : streams) s->close();
  co_return false;
}

// Without a peer key the stream comes back as it is; otherwise the result is the encrypted
// connection around it. On null the stream has already been closed here, so the caller has nothing
// left to clean up.
Task<std::shared_ptr<net::Stream>> Exports::secure(std::string session, std::shared_ptr<Export> ex,
                                                   std::shared_ptr<net::Stream> stream,
                                                   std::string path) {
  if (ex->peer.empty()) co_return stream;
  const auto& key = e2eKey();
  if (!key) {
    stream->close();
    co_return nullptr;
  }
  // The importer runs the same handshake as initiator in Imports::serveConnection, with the same
  // session id. The two roles have to stay opposite.
  auto conn = co_await e2e::handshake(stream, key->priv, ex->peer, session, e2e::Role::responder);
  if (conn) co_return std::shared_ptr<net::Stream>(std::move(*conn));
  log::warn("E2E handshake", {{"session", session}, {"path", path}, {"err", conn.error()}});
  stream->close();
  // Only this failure cannot heal by itself: the two computers must pair again.
  if (conn.error().is(e2e::kKeyMismatch)) co_await fail(session, ex->gen, e2e::kKeyMismatch);
  co_return nullptr;
}

// Two counts are kept: one by bus id over all exports, which streaming() reads, and one in the
// export's own record. The locks are taken one after the other, never nested, so for a moment the
// two counts can differ.
void Exports::countPipe(const std::shared_ptr<Export>& ex, int by) {
  {
    std::lock_guard lock(mu);
    int& count = pipes[ex->busid];
    count += by;
    // An entry goes at zero, so the map holds just bus ids with live pipes. Two pipes on one bus
    // count 1, 2, then 1 as the first ends, and the second's end erases the entry. `count` refers
    // into the map and must not be used after this.
    if (count <= 0) pipes.erase(ex->busid);
  }
  std::lock_guard lock(ex->mu);
  ex->pipes += by;
}

Task<void> Exports::pipeExport(std::string session, std::shared_ptr<Export> ex,
                               std::shared_ptr<net::Stream> stream, std::string path) {
  if (ex->files) {
    co_await serveFilesExport(session, ex, stream, path);
    co_return;
  }
  ex->onLAN = path == "lan";
  std::vector<std::shared_ptr<net::Stream>> accepted{stream};
  const bool current = co_await track(session, ex, std::move(accepted));
  if (!current) co_return;
  auto conn = co_await secure(session, ex, stream, path);
  if (!conn) co_return;

  conn->setDeadline(timing::now() + timing::scaled(kGateWait));
  auto request = co_await usbip::Gate(*conn, ex->busid);
  if (!request) {
    log::warn("usbip request refused", {{"session", session}, {"path", path},
                                        {"err", request.error()}});
    const ByteView refused(kRefusedReply, sizeof kRefusedReply);
    Error ignored = co_await conn->write(refused);  // the stream closes either way
    conn->close();
    co_return;
  }
  conn->setDeadline(std::nullopt);

  const auto t0 = timing::now();
  auto dialCtx = Context::background().withTimeout(kUsbipdDialLimit);
  const std::string loopback = "127.0.0.1";
  auto dialed = co_await net::dialTcp(dialCtx, loopback, usbipdPort());
  dialCtx.cancel();
  if (!dialed) {
    log::warn("usbipd dial", {{"session", session}, {"err", dialed.error()}});
    conn->close();
    co_return;
  }
  std::shared_ptr<net::TcpStream> usbipd = std::move(*dialed);
  std::vector<std::shared_ptr<net::Stream>> toUsbipd{usbipd};
  const bool stillCurrent = co_await track(session, ex, std::move(toUsbipd));
  if (!stillCurrent) {
    conn->close();
    co_return;
  }
  Error wrote = co_await usbipd->write(*request);
  if (wrote) {
    conn->close();
    usbipd->close();
    co_return;
  }

  countPipe(ex, 1);
  // Locals, not the parameters: g++ 12 may capture a parameter's original instead of the
  // coroutine's copy.
  auto self = shared_from_this();
  const std::string sessionId = session;
  const std::shared_ptr<Export> record = ex;
  const std::string pathName = path;
  ReplyWatch watch([self, sessionId, record, t0](uint32_t status, bool importReply) {
    if (importReply) record->replied = true;
    self->background_.spawn("export: usbipd replied",
                            self->onReply(sessionId, record, status, importReply, msSince(t0)));
  });
  relay::Observer seen = [&watch](ByteView chunk) { watch.seen(chunk); };
  // The gate goes on past the import: a later request never reaches usbipd either.
  usbip::RequestGuard guard;
  Admit admit = [&guard, sessionId, pathName](ByteView chunk) {
    auto passed = guard.admit(chunk);
    if (!passed) {
      log::warn("usbip request refused",
                {{"session", sessionId}, {"path", pathName}, {"err", passed.error()}});
    }
    return passed;
  };
  auto totals = co_await exportPipe(*conn, *usbipd, seen, admit);
  log::info("export stream closed", {{"session", session}, {"path", path}, {"rx", totals.aToB},
                                     {"tx", totals.bToA}, {"ms", msSince(t0)}});
  countPipe(ex, -1);
}

// `error` holds no failure here but the comma-joined names of the programs keeping the device,
// empty while they are unknown.
Task<void> Exports::step(std::string session, int64_t gen, std::string error) {
  proto::Msg m;
  m.Type = proto::type::kSessionState;
  m.Session = std::move(session);
  m.Gen = gen;
  m.State = proto::state::kStep;
  m.Step = proto::step::kBusy;
  m.Error = std::move(error);
  co_await agent_.send(std::move(m));
}

// A busy import is reported in two steps: at once without names, then again with them if the query
// finds some. For status 2 and holders A and B the server gets "" and later "A,B"; any other
// status, or a reply that is not to an import, is just logged. The export is checked before each
// message because it may end during the query.
Task<void> Exports::onReply(std::string session, std::shared_ptr<Export> ex, uint32_t status,
                            bool importReply, int64_t ms) {
  log::info("export: usbipd replied", {{"session", session}, {"busid", ex->busid},
                                       {"status", status}, {"op", importReply}, {"ms", ms}});
  if (!importReply || status != kStatusBusy) co_return;
  const std::string noNames;
  if (exportLive(session, ex)) co_await step(session, ex->gen, noNames);
  auto limit = Context::background().withTimeout(kVetoQueryLimit);
  const std::string vetoes = co_await tools::vetoHoldersHost(limit, volumes_);
  limit.cancel();
  const std::string apps = fmt::format("{}", fmt::join(tools::vetoApps(vetoes), ","));
  log::warn("export: usbipd busy", {{"session", session}, {"busid", ex->busid}, {"apps", apps}});
  if (!apps.empty() && exportLive(session, ex)) co_await step(session, ex->gen, apps);
}

}  // namespace dorv::agent
