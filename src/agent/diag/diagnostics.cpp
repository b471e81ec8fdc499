/*
 * Collects the driver doctor's report and the agent's figures, and sends them with the log's tail
 * as control messages. Each connection gets its own `metricsLoop`, which builds a report on every
 * round and adds it to a metrics record only in diagnostic mode. Blocking reads go through
 * `offload`, while network checks and version queries are awaited in turn. `doctorLog_` belongs to
 * the object, not to a connection, so a reconnect does not log an unchanged report again.
 */
#include "agent/diag/diagnostics.h"

#include "agent/diag/log_tail.h"
#include "agent/state/identity.h"
#include "base/clock.h"
#include "base/offload.h"
#include "net/http_client.h"
#include "platform/host.h"
#include "proto/build_settings.h"
#include "proto/catalogue.h"

namespace dorv::agent {

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr auto kFirstMetrics = 30s;
constexpr auto kMetricsEvery = 300s;
constexpr auto kRttLimit = 10s;
constexpr uint16_t kUsbipdPort = 3240;

proto::Msg message(std::string_view type, std::string body) {
  proto::Msg m;
  m.Type = std::string(type);
  m.Body = std::move(body);
  return m;
}

// A source that was not set counts as 0, so its key still appears in the record.
int64_t call(const std::function<int64_t()>& f) { return f ? f() : 0; }

}  // namespace

Diagnostics::Diagnostics(Agent& agent, DiagSources sources) : agent_(agent), sources_(std::move(sources)) {}

std::vector<std::pair<std::string, Handler>> Diagnostics::handlers() {
  // The handler keeps `this`, so the object must outlive every use of it.
  Handler logreq = [this](Context, proto::Msg) { return sendLog(); };
  return {{std::string(proto::type::kDiagLogReq), std::move(logreq)}};
}

void Diagnostics::connected(Context connection, TaskGroup& tasks) {
  tasks.spawn("metrics loop", metricsLoop(std::move(connection)));
}

Task<void> Diagnostics::metricsLoop(Context ctx) {
  auto wait = kFirstMetrics;
  // The sleep comes first and ends the loop when the connection does. The time spent on a round
  // adds to the 300 s, so the rounds drift.
  while (!co_await sleepFor(ctx, wait)) {
    wait = kMetricsEvery;
    // Built even when diagnostic mode is off, because this call is also what logs a changed
    // report.
    json report = co_await doctorReport(ctx);
    if (!diagOn()) continue;
    json record = co_await metrics(ctx);
    record["doctor"] = std::move(report);
    co_await agent_.send(message(proto::type::kDiagMetrics, record.dump()));
  }
}

Task<void> Diagnostics::sendLog() {
  const std::string path = sources_.logPath ? sources_.logPath() : "";
  if (!diagOn() || path.empty()) co_return;
  auto read = [path] { return logTail(path); };
  auto tail = co_await offload(read);
  // A log that can't be read sends nothing, and the requester gets no error message.
  if (!tail) co_return;
  co_await agent_.send(message(proto::type::kDiagLog, std::move(*tail)));
}

Task<json> Diagnostics::doctorReport(Context ctx) {
  // The callback is copied into the lambda and called there, because it may block.
  auto snapshot = [rebootPending = sources_.rebootPending] {
    auto& host = plat::host();
    json report = diag::driverSnapshot(*host.services, *host.deviceTree);
    report["reboot_pending"] = rebootPending && rebootPending();
    return report;
  };
  json report = co_await offload(snapshot);
  report["usbipd_3240"] = co_await diag::listening(ctx, "127.0.0.1", kUsbipdPort);
  report["lan_3242"] = sources_.lanState ? sources_.lanState() : "";
  // Noted only after all keys are in, so a change of the port 3240 check or the LAN state is
  // logged too.
  doctorLog_.note(report);
  co_return report;
}

Task<json> Diagnostics::metrics(Context ctx) {
  auto read = [facts = agent_.facts()] {
    return std::pair{plat::host().sysInfo->selfStats(), facts.windowsVersion ? facts.windowsVersion() : ""};
  };
  const auto facts = co_await offload(read);
  const auto up = std::chrono::system_clock::now() - processStartTime();
  // Awaited one by one in plain statements: g++ 12 mishandles a co_await inside an initialiser
  // list or a conditional expression.
  const int64_t rttMs = co_await rtt(ctx);
  std::string exporter, importer;
  if (sources_.exporterVersion) exporter = co_await sources_.exporterVersion();
  if (sources_.importerVersion) importer = co_await sources_.importerVersion();
  // The shift by 20 drops the fraction: 10000000 heap bytes give 9. "goroutines" holds the count
  // of running `TaskGroup` tasks.
  json m = {{"version", std::string(proto::kVersion)},
            {"os", facts.second},
            {"uptime_s", std::chrono::duration_cast<std::chrono::seconds>(up).count()},
            {"heap_mb", static_cast<int64_t>(facts.first.heapBytes >> 20)},
            {"goroutines", static_cast<int64_t>(TaskGroup::runningInProcess())},
            {"imports", call(sources_.imports)},
            {"exports", call(sources_.exports)},
            {"devices", call(sources_.devices)},
            {"denied", call(sources_.denied)},
            {"reconnects", agent_.reconnects()},
            {"rtt_ms", rttMs},
            {"exporter", exporter},
            {"importer", importer}};
  co_return m;
}

Task<int64_t> Diagnostics::rtt(Context ctx) {
  // Only the time matters, so no body is wanted and a longer one is to be cut.
  net::HttpRequest request{.url = agent_.server() + "/healthz", .timeout = kRttLimit, .maxBody = 0,
                           .cutLongBody = true};
  const auto started = timing::now();
  auto answer = co_await net::httpRequest(ctx, std::move(request));
  if (!answer) co_return -1;
  // The cast truncates: 12.9 ms is reported as 12, and anything under 1 ms as 0.
  co_return std::chrono::duration_cast<std::chrono::milliseconds>(timing::now() - started).count();
}

}  // namespace dorv::agent
