// Diagnostics for the maker's support: a computer's diagnostic mode, switched by its account and
// told in "welcome"; the metrics records and log tails it sends, kept in the store; and asking
// it for its log.

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "proto/catalogue.h"
#include "server/core/hub.h"
#include "server/core/message.h"

namespace dorv::server {

using nlohmann::json;

void Hub::onDiagnostics(const std::string& machine, const proto::Msg& msg) {
  const bool metrics = msg.Type == proto::type::kDiagMetrics;
  if (metrics && !json::parse(msg.Body, nullptr, false).is_object()) {
    log::warn("agent sent malformed metrics", {{"machine", machine}});
    return;
  }
  Error err = metrics ? store_.saveMetrics(machine, msg.Body, options_.unixTime())
                      : store_.saveLog(machine, msg.Body, options_.unixTime());
  if (err) log::warn("saving diagnostics", {{"machine", machine}, {"err", err}});
}

std::optional<Hub::Answer> Hub::notTheAccounts(const Account& account, const std::string& machine) {
  auto m = store_.machine(machine);
  if (!m || m->removed || m->account != account.id) return Answer{404, errorBody("machine not found")};
  return std::nullopt;
}

Hub::Answer Hub::diagnosticsOf(const Account& account, const std::string& machine) {
  if (auto refused = notTheAccounts(account, machine)) return *refused;
  auto d = store_.diagnostics(machine);
  if (!d) return Answer{500, errorBody("internal error")};
  json metrics = d->metrics.empty() ? json(nullptr) : json::parse(d->metrics, nullptr, false);
  return Answer{200, json{{"diag", d->diag}, {"metrics", metrics}, {"metrics_at", d->metricsAt},
                          {"log", d->log}, {"log_at", d->logAt}}
                         .dump()};
}

Task<Hub::Answer> Hub::setDiag(const Account& account, std::string machine, bool on) {
  if (auto refused = notTheAccounts(account, machine)) co_return *refused;
  if (Error err = store_.setDiag(machine, on)) co_return Answer{500, errorBody("internal error")};
  log::info("diagnostic mode", {{"machine", machine}, {"on", on}});
  // A connected computer hears of it at once; another at its next connection.
  auto m = store_.machine(machine);
  if (m && online(machine)) co_await tell(machine, welcomeFor(*m));
  co_return Answer{200, json{{"diag", on}}.dump()};
}

Task<Hub::Answer> Hub::askLog(const Account& account, std::string machine) {
  if (auto refused = notTheAccounts(account, machine)) co_return *refused;
  if (!online(machine)) co_return Answer{409, errorBody("offline")};
  if (Error err = co_await sendTo(machine, message(proto::type::kDiagLogReq))) {
    co_return Answer{409, errorBody("offline")};
  }
  co_return Answer{202, json{{"asked", true}}.dump()};
}

}  // namespace dorv::server
