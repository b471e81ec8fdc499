// File sessions for the account API: a session whose exporter serves a drive's files and whose
// importer copies them, and the web client's requests passed to the importer.

#include <boost/asio/as_tuple.hpp>
#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "base/log.h"
#include "proto/catalogue.h"
#include "server/core/hub.h"

namespace dorv::server {

using nlohmann::json;

namespace {

// The exporter looks for the drive's volumes and the importer tries one request first.
constexpr auto kFilesReadyLimit = std::chrono::seconds(30);
// Readiness is polled, not signalled: at this pace an unscaled wait of 30 seconds looks about 600
// times.
constexpr auto kFilesReadyPoll = std::chrono::milliseconds(50);
// A listing of a large folder or the first connection over the server may take a while.
constexpr auto kFilesAnswerLimit = std::chrono::seconds(60);

}  // namespace

// Opening is repeatable: a live file session with the same account-checked ends and bus id is
// waited for instead of starting a second one. Otherwise the exporter is ordered to serve the
// drive, and the answer comes only once the session is connected, has ended or has run out of
// time.
Task<Hub::Answer> Hub::openFiles(const Account& account, std::string busid, std::string exporter,
                                 std::string importer) {
  auto ends = sessionEnds(account, busid, exporter, importer);
  if (auto* refused = std::get_if<Answer>(&ends)) co_return std::move(*refused);
  for (const auto& [id, s] : sessions_) {
    if (s.files && s.exporter == exporter && s.importer == importer && s.busid == busid) {
      // `id` belongs to the map entry, but awaitFilesReady takes its own copy and the loop is left
      // here, so changes to the map during the wait do no harm.
      co_return co_await awaitFilesReady(id);
    }
  }
  if (!online(exporter) || !online(importer)) co_return Answer{409, errorBody("offline")};
  DeviceSession s = newSession(account, exporter, importer, busid);
  s.files = true;
  const std::string id = s.id;
  proto::Msg order;
  order.V = proto::kProtocolVersion;
  order.Type = std::string(proto::type::kFilesExport);
  order.Session = id;
  order.Gen = s.gen;
  order.BusID = busid;
  order.Lan = proto::Lan{.Key = s.lanKey};
  // Entered before the order goes out, because reports for a session missing from the map are
  // dropped. A failed send takes the entry out again.
  sessions_.emplace(id, std::move(s));
  log::info("file session export", {{"session", id}, {"exporter", exporter}, {"importer", importer},
                                    {"busid", busid}});
  if (Error err = co_await sendTo(exporter, order)) {
    sessions_.erase(id);
    co_return Answer{409, errorBody("offline")};
  }
  co_return co_await awaitFilesReady(id);
}

Task<Hub::Answer> Hub::awaitFilesReady(std::string session) {
  const auto deadline = timing::Clock::now() + timing::scaled(kFilesReadyLimit);
  asio::steady_timer poll(executor_);
  for (;;) {
    // Looked up afresh in each round: the session may be erased while the timer sleeps, which
    // would leave an old iterator dangling.
    auto live = sessions_.find(session);
    if (live == sessions_.end()) {
      // endSession moves a failed session into failed_, so its error text can still be told after
      // it has left sessions_.
      for (const auto& [s, ended] : failed_) {
        if (s.id == session) co_return Answer{409, errorBody(s.error.empty() ? "failed" : s.error)};
      }
      co_return Answer{409, errorBody("session ended")};
    }
    if (live->second.state == proto::state::kConnected) co_return Answer{200, json{{"id", session}}.dump()};
    if (timing::Clock::now() >= deadline) co_return Answer{504, errorBody("the computers did not connect")};
    poll.expires_after(kFilesReadyPoll);
    co_await poll.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

Task<Hub::Answer> Hub::filesRequest(const Account& account, std::string session, std::string op,
                                    std::string path) {
  auto it = sessions_.find(session);
  // Another account's session and a device session get the same 404 as an unknown id.
  if (it == sessions_.end() || it->second.account != account.id || !it->second.files) {
    co_return Answer{404, errorBody("session not found")};
  }
  if (it->second.state != proto::state::kConnected) co_return Answer{409, errorBody("not connected")};
  // Copied, since the map entry may be gone after the first suspension.
  const std::string importer = it->second.importer;
  // A fresh id for each request: the importer's reply carries it back, so several requests in one
  // session stay apart.
  const std::string stream = randomHex(16);
  proto::Msg req;
  req.V = proto::kProtocolVersion;
  req.Type = std::string(proto::type::kFilesReq);
  req.Session = session;
  req.Gen = it->second.gen;
  req.Stream = stream;
  req.Body = json{{"op", op}, {"path", path}}.dump();
  // One timer is both time limit and wake-up: onFilesResp and endSession cancel it, and as_tuple
  // turns that into a normal return instead of an exception.
  auto wake = std::make_shared<asio::steady_timer>(executor_, timing::scaled(kFilesAnswerLimit));
  // Must be in the table before the send, because onFilesResp ignores a reply whose stream it does
  // not find.
  filesReqs_[stream] = PendingFilesReq{session, std::nullopt, wake};
  Error unsent = co_await sendTo(importer, req);
  if (!unsent) co_await wake->async_wait(asio::as_tuple(asio::use_awaitable));
  // Takes the entry out whatever the outcome, so a late reply finds nothing to fill.
  auto pending = filesReqs_.extract(stream);
  if (unsent) co_return Answer{409, errorBody("offline")};
  // A reply that did arrive wins even if the session has ended meanwhile; without one, the missing
  // session tells an ended session from a silent computer.
  if (!pending.mapped().resp && !sessions_.contains(session)) co_return Answer{409, errorBody("session ended")};
  if (!pending.mapped().resp) co_return Answer{504, errorBody("the computer did not answer")};
  const proto::Msg& resp = *pending.mapped().resp;
  if (!resp.Error.empty()) co_return Answer{409, errorBody(resp.Error)};
  co_return Answer{200, resp.Body};
}

// Accepts a reply only from the importer of the session the request was made for. The reply is
// stored before the timer is cancelled, so the woken request finds it.
void Hub::onFilesResp(const AgentLink& link, const proto::Msg& resp) {
  auto it = filesReqs_.find(resp.Stream);
  if (it == filesReqs_.end() || it->second.session != resp.Session) return;
  auto s = sessions_.find(resp.Session);
  if (s == sessions_.end() || s->second.importer != link.machine) return;
  it->second.resp = resp;
  it->second.wake->cancel();
}

}  // namespace dorv::server
