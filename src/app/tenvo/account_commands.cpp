#include "app/tenvo/account_commands.h"

#include <map>
#include <nlohmann/json.hpp>

#include "app/account_api/say.h"
#include "app/console/machine_info.h"
#include "app/tenvo/account_client.h"
#include "app/tenvo/report.h"
#include "base/json.h"

namespace dorv::app {

namespace {

// Least and most arguments after the command; the keys also decide which words count as account
// commands. connect takes 2 or 3 because its last argument, the receiving computer, may be left
// out.
const std::map<std::string, Arity, std::less<>> kArity = {
    {"machines", {0, 0}}, {"sessions", {0, 0}}, {"devices", {0, 1}}, {"connect", {2, 3}},
    {"share", {2, 2}},    {"unshare", {2, 2}},  {"disconnect", {1, 1}},
};

ExitError act(const ApiClient& api, const TenvoOptions& o, std::ostream& out, const std::string& path,
              const nlohmann::json& body) {
  ApiReply reply = api.call("POST", path, jsonText(body));
  if (reply.error) return toExitError(*reply.error);
  // Any answer that is no JSON is shown as text, but a cut one is not the server's answer.
  if (reply.cut && !json::valid(reply.body)) return unreadableAnswer(reply, "");
  printActResult(out, o.json, reply.body);
  return {};
}

ExitError connectDevice(const ApiClient& api, const TenvoOptions& o, const std::vector<std::string>& args,
                        const ApiState& state, std::ostream& out) {
  auto source = state.resolve(args[0]);
  if (source.error) return source.error;
  std::string target;
  if (args.size() == 3) {
    auto to = state.resolve(args[2]);
    if (to.error) return to.error;
    target = to.id;
  } else {
    // Left out, the receiver is this computer; an empty id here means it has no account, and
    // nothing is posted.
    target = readMachine().machine;
    if (target.empty()) {
      return {2, say("connect: which computer gets the device? This one is not connected to an account — give “to”",
                     "connect: какому компьютеру подключить? Этот не подключён к аккаунту — укажите «куда»")};
    }
  }
  return act(api, o, out, "/api/connect", {{"BusID", args[1]}, {"Machine", source.id}, {"Target", target}});
}

}  // namespace

bool isAccountCommand(const std::string& command) { return kArity.contains(command); }

ExitError runAccountCommand(const TenvoOptions& o, const std::string& command, const std::vector<std::string>& args,
                            std::ostream& out) {
  // The iterator is used unchecked: call this only for a command that isAccountCommand accepts.
  const Arity& arity = kArity.find(command)->second;
  if (!arity.admits(args.size())) {
    return {2, fmt::format(fmt::runtime(say("{}: wrong number of arguments (tenvo help)",
                                            "{}: неверное число аргументов (tenvo help)")),
                           command)};
  }
  Client client = makeClient(o);
  if (client.error) return client.error;
  // The session id goes into the path as given, so no state is read first.
  if (command == "disconnect") {
    return act(client.api, o, out, "/api/sessions/" + pathSegment(args[0]) + "/disconnect", nlohmann::json::object());
  }
  StateRead read = readState(client.api);
  if (read.error) return read.error;
  if (command == "connect") return connectDevice(client.api, o, args, read.state, out);
  if (command == "share" || command == "unshare") {
    auto machine = read.state.resolve(args[0]);
    if (machine.error) return machine.error;
    return act(client.api, o, out, "/api/share", {{"BusID", args[1]}, {"Machine", machine.id}, {"On", command == "share"}});
  }
  return reportState(out, read.state, o.json, command, args.empty() ? "" : args[0]);
}

}  // namespace dorv::app
