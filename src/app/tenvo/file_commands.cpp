#include "app/tenvo/file_commands.h"

#include <algorithm>
#include <iostream>
#include <map>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/account_api/say.h"
#include "app/console/machine_info.h"
#include "app/tenvo/account_client.h"
#include "app/tenvo/file_report.h"
#include "app/tenvo/report.h"
#include "base/clock.h"
#include "platform/host.h"

namespace dorv::app {

namespace {

using nlohmann::json;

// Without the subcommand.
const std::map<std::string, Arity, std::less<>> kFileArity = {{"list", {2, 3}}, {"copy", {3, 3}}, {"jobs", {0, 1}}};

constexpr auto kPollEvery = std::chrono::milliseconds(500);
// Off a terminal, progress goes out as plain lines, this far apart.
constexpr auto kPlainLineEvery = std::chrono::seconds(5);

ExitError wrongArguments() {
  return {2, say("files: wrong number of arguments (tenvo help)", "files: неверное число аргументов (tenvo help)")};
}

// The computer given (by id or name), else this one.
ApiState::Resolved targetOf(const ApiState& state, const std::string& given) {
  if (!given.empty()) return state.resolve(given);
  std::string self = readMachine().machine;
  if (self.empty()) {
    return {"", {2, say("files: which computer gets the files? This one is not connected to an account — give --to",
                        "files: какой компьютер получит файлы? Этот не подключён к аккаунту — укажите --to")}};
  }
  return {self, {}};
}

struct Reply {
  json body;
  ExitError error;
};

Reply call(const ApiClient& api, const std::string& method, const std::string& path, const json& body) {
  ApiReply reply = api.call(method, path, method == "GET" ? "" : jsonText(body));
  if (reply.error) return {{}, toExitError(*reply.error)};
  json parsed = json::parse(reply.body, nullptr, false);
  if (parsed.is_discarded()) {
    return {{}, notJsonAnswer(reply)};
  }
  return {std::move(parsed), {}};
}

// The file session between the drive's computer and the target: its id, and whether this
// command opened it (no such session was there before).
struct Opened {
  std::string session;
  ExitError error;
  bool fresh = false;
};
Opened openSession(const ApiClient& api, const ApiState& state, const std::string& computer,
                   const std::string& busid, const std::string& to) {
  auto source = state.resolve(computer);
  if (source.error) return {"", source.error};
  auto target = targetOf(state, to);
  if (target.error) return {"", target.error};
  const bool existed = std::any_of(state.Sessions.begin(), state.Sessions.end(), [&](const StateSession& s) {
    return s.Files && s.State != "failed" && s.Source == source.id && s.Target == target.id && s.BusID == busid;
  });
  Reply opened = call(api, "POST", "/api/files/open", {{"machine", source.id}, {"busid", busid}, {"target", target.id}});
  if (opened.error) return {"", opened.error};
  return {opened.body.value("id", ""), {}, !existed};
}

Reply jobsOf(const ApiClient& api, const std::string& session) {
  return call(api, "GET", "/api/files/" + pathSegment(session) + "/jobs", json::object());
}

// Ends a file session this command opened once no job of it runs any more, so that the
// account shows no connection the user never asked for. Best effort: the command's work is done.
void endWhenIdle(const ApiClient& api, const std::string& session) {
  Reply status = jobsOf(api, session);
  if (status.error) return;
  for (const auto& j : status.body.value("jobs", json::array())) {
    if (j.value("state", "") == "run") return;
  }
  (void)call(api, "POST", "/api/sessions/" + pathSegment(session) + "/disconnect", json::object());
}

// Compares addresses: the console check matters only when the caller passed std::cout itself, so
// output into another stream gets plain lines.
bool onTerminal(const std::ostream& out) { return &out == &std::cout && plat::host().sysInfo->stdoutIsConsole(); }

// Polls the job until it ends; the progress on one rewritten line on a terminal, else as
// plain lines now and then.
ExitError follow(const ApiClient& api, const TenvoOptions& o, const std::string& session, const std::string& job,
                 std::ostream& out) {
  // JSON output turns progress off altogether, so that `out` receives just the final record.
  const bool terminal = !o.json && onTerminal(out);
  // Counting starts now, so the first plain line appears after 5 seconds at the earliest and a
  // short copy prints just its closing line.
  auto lastLine = timing::Clock::now();
  for (;;) {
    Reply status = jobsOf(api, session);
    if (status.error) return status.error;
    // A default json is null, and it stays so unless a job's id matches; that tells a vanished job
    // from a finished one.
    json found;
    for (const auto& j : status.body.value("jobs", json::array())) {
      if (j.value("id", "") == job) found = j;
    }
    if (found.is_null()) return {1, say("the copy job is gone", "задание копирования пропало")};
    const std::string state = found.value("state", "");
    // Every state but "run" counts as the end, "failed" being the one that gives an error. With
    // --json the record is printed in both cases, before the exit code is decided.
    if (state != "run") {
      if (terminal) out << "\r\033[K";
      if (o.json) printJSON(out, found);
      if (state == "failed") {
        return {1, fmt::format(fmt::runtime(say("copy failed: {}", "копирование не удалось: {}")), found.value("err", ""))};
      }
      if (!o.json) out << doneLine(found) << "\n";
      return {};
    }
    if (terminal) {
      // The carriage return goes back to the line's start and the escape sequence erases to its
      // end, so a shorter text leaves no remains of a longer one. The flush is needed since no
      // newline follows.
      out << "\r\033[K" << progressLine(found) << std::flush;
    } else if (!o.json && timing::Clock::now() - lastLine >= kPlainLineEvery) {
      out << progressLine(found) << "\n" << std::flush;
      lastLine = timing::Clock::now();
    }
    std::this_thread::sleep_for(kPollEvery);
  }
}

ExitError listFolder(const ApiClient& api, const TenvoOptions& o, const ApiState& state,
                     const std::vector<std::string>& args, std::ostream& out) {
  Opened opened = openSession(api, state, args[0], args[1], o.to);
  if (opened.error) return opened.error;
  const std::string path = args.size() > 2 ? args[2] : "";
  Reply listing = call(api, "POST", "/api/files/" + pathSegment(opened.session) + "/list", {{"path", path}});
  if (opened.fresh) endWhenIdle(api, opened.session);
  if (listing.error) return listing.error;
  if (o.json) {
    printJSON(out, listing.body);
  } else {
    printListing(out, listing.body);
  }
  return {};
}

ExitError copyPath(const ApiClient& api, const TenvoOptions& o, const ApiState& state,
                   const std::vector<std::string>& args, std::ostream& out) {
  Opened opened = openSession(api, state, args[0], args[1], o.to);
  if (opened.error) return opened.error;
  Reply started = call(api, "POST", "/api/files/" + pathSegment(opened.session) + "/copy", {{"path", args[2]}});
  if (started.error) return started.error;
  const std::string job = started.body.value("id", "");
  if (o.wait) {
    ExitError followed = follow(api, o, opened.session, job, out);
    if (opened.fresh) endWhenIdle(api, opened.session);
    return followed;
  }
  if (o.json) {
    printJSON(out, started.body);
  } else {
    out << say("Copy started. Job: ", "Копирование начато. Задание: ") << job << "\n";
  }
  return {};
}

// The jobs of every file session the computer takes files in.
ExitError listJobs(const ApiClient& api, const TenvoOptions& o, const ApiState& state,
                   const std::vector<std::string>& args, std::ostream& out) {
  auto target = targetOf(state, args.empty() ? "" : args[0]);
  if (target.error) return target.error;
  json jobs = json::array();
  for (const auto& s : state.Sessions) {
    if (!s.Files || s.Target != target.id || s.State != "connected") continue;
    Reply status = jobsOf(api, s.ID);
    // One failed request ends the whole listing, so a partial table is not shown.
    if (status.error) return status.error;
    for (auto j : status.body.value("jobs", json::array())) {
      // The session id is added because the records are merged from several sessions; j is a copy,
      // so it may be changed and moved.
      j["session"] = s.ID;
      jobs.push_back(std::move(j));
    }
  }
  if (o.json) {
    printJSON(out, jobs);
  } else {
    printJobs(out, jobs);
  }
  return {};
}

}  // namespace

ExitError runFileCommand(const TenvoOptions& o, const std::vector<std::string>& args, std::ostream& out) {
  if (args.empty()) return wrongArguments();
  auto arity = kFileArity.find(args[0]);
  if (arity == kFileArity.end()) {
    return {2, fmt::format(fmt::runtime(say("files: unknown subcommand {} (list, copy or jobs)",
                                            "files: неизвестная подкоманда {} (list, copy или jobs)")),
                           args[0])};
  }
  // Arity counts what follows the subcommand, so "copy A 1-2 docs" has 3, which kFileArity
  // requires.
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  if (!arity->second.admits(rest.size())) return wrongArguments();
  Client client = makeClient(o);
  if (client.error) return client.error;
  StateRead read = readState(client.api);
  if (read.error) return read.error;
  if (args[0] == "list") return listFolder(client.api, o, read.state, rest, out);
  if (args[0] == "copy") return copyPath(client.api, o, read.state, rest, out);
  return listJobs(client.api, o, read.state, rest, out);
}

}  // namespace dorv::app
