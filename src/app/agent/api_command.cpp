/*
 * Runs one account command and prints its result. Options and environment settle the server and
 * token first, then the first remaining word picks the branch: the reading commands all fetch
 * "/api/state" and differ in what they print of it, while the acting ones go through printAnswer,
 * which posts a JSON body and prints the server's answer unparsed. A missing or unknown command,
 * or too few arguments, also prints the usage text.
 */
#include <fmt/core.h>

#include <nlohmann/json.hpp>
#include <ostream>

#include "app/account_api/api_client.h"
#include "app/agent/commands.h"
#include "app/agent/config.h"
#include "app/agent/options.h"
#include "app/console/machine_info.h"
#include "app/tenvo/account_client.h"
#include "app/tenvo/report.h"
#include "base/strings.h"
#include "platform/host.h"
#include "proto/build_settings.h"
#include "proto/servers.h"

namespace dorv::app {

namespace {

constexpr std::string_view kApiCommands = R"(commands:
  machines
  devices [machine]
  sessions
  connect <machine> <busid> [to]
  disconnect <session>
  share|unshare <machine> <busid>
  state
The token comes from -token or DORV_API_TOKEN; the server from -server, DORV_SERVER or agent.json.
)";

std::string env(std::string_view name) { return plat::host().env->getenv(name).value_or(""); }

// A configuration that cannot be loaded counts like one without a server: both give the built-in
// default.
std::string configuredServer() {
  auto config = loadConfig();
  if (config && !config->Server.empty()) return std::string(trimRight(config->Server, '/'));
  return std::string(proto::kDefaultServer);
}

// The raw answer of an action, or the failure.
Error printAnswer(const ApiClient& api, std::ostream& out, const std::string& path, const nlohmann::json& body) {
  // The server's refusal and a transport failure both come back as plain text here, so the HTTP
  // status does not shape the exit code.
  ApiReply reply = api.call("POST", path, jsonText(body));
  if (reply.error) return Error::make(reply.error->text());
  out << reply.body << "\n";
  return Error();
}

}  // namespace

// The older account client: "dorv-agent api [-server URL] [-token T] <command> ...".
int apiCommand(const std::vector<std::string>& args, Console& io) {
  FlagSet flags("api");
  // The environment values are the options' defaults, so an option on the command line wins over
  // its variable.
  flags.text("server", env("DORV_SERVER"), "DORV server URL");
  flags.text("token", env("DORV_API_TOKEN"), "personal API token");
  if (auto code = parseOptions(flags, args, io)) return *code;
  auto usageFailure = [&](const Error& err) {
    io.err << flags.usage() << kApiCommands;
    return fail(io, err);
  };
  const std::vector<std::string>& words = flags.rest();
  if (words.empty()) return usageFailure(Error::make("no command"));
  // Trimming comes before the check, so a server given as "/" counts as empty and the configured
  // one is used.
  std::string server(trimRight(flags.textValue("server"), '/'));
  if (server.empty()) server = configuredServer();
  const std::string& token = flags.textValue("token");
  if (token.empty()) return fail(io, Error::make("no token: pass -token or set DORV_API_TOKEN (cabinet → Settings → API)"));
  ApiClient api{.bases = proto::Candidates(server), .token = token};

  const std::string& command = words[0];
  // words[0] is the command itself, so two arguments need three words.
  auto needs = [&](size_t count) { return words.size() >= count + 1; };
  auto missing = [&](size_t count) { return usageFailure(errorf("{}: {} argument(s) needed", command, count)); };
  if (command == "state" || command == "machines" || command == "sessions" || command == "devices") {
    ApiReply reply = api.call("GET", "/api/state");
    if (reply.error) return fail(io, Error::make(reply.error->text()));
    if (command == "state") {
      // ordered_json keeps the members in the order the server sent them; plain json would sort
      // them by name.
      auto parsed = nlohmann::ordered_json::parse(reply.body, nullptr, false);
      if (parsed.is_discarded()) return fail(io, Error::make("state: the answer is not JSON"));
      printJSON(io.out, parsed);
      return 0;
    }
    ApiState state;
    if (Error err = json::decode(reply.body, state)) return fail(io, err);
    // The second word is the optional machine of "devices [machine]"; without one an empty string
    // is passed.
    printState(io.out, state, command, words.size() > 1 ? words[1] : "");
    return 0;
  }
  Error err;
  if (command == "connect") {
    if (!needs(2)) return missing(2);
    // In "connect pc1 1-4 pc2" words[3] is "pc2", which gets the device; without it this computer
    // does, provided it is paired.
    std::string target = words.size() > 3 ? words[3] : readMachine().machine;
    if (target.empty()) return fail(io, Error::make("connect: which computer gets the device? (this one is not paired)"));
    err = printAnswer(api, io.out, "/api/connect", {{"BusID", words[2]}, {"Machine", words[1]}, {"Target", target}});
  } else if (command == "share" || command == "unshare") {
    if (!needs(2)) return missing(2);
    err = printAnswer(api, io.out, "/api/share", {{"BusID", words[2]}, {"Machine", words[1]}, {"On", command == "share"}});
  } else if (command == "disconnect") {
    if (!needs(1)) return missing(1);
    // The session id becomes part of the URL path, hence pathSegment. The action has no
    // parameters, so the body is an empty object.
    err = printAnswer(api, io.out, "/api/sessions/" + pathSegment(words[1]) + "/disconnect", nlohmann::json::object());
  } else {
    return usageFailure(errorf("unknown api command {}", quote(command)));
  }
  return err ? fail(io, err) : 0;
}

}  // namespace dorv::app
