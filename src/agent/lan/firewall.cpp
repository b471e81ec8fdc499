#include "agent/lan/firewall.h"

#include <fmt/format.h>

#include "agent/state/system_text.h"
#include "base/clock.h"
#include "base/log.h"
#include "base/offload.h"
#include "base/strings.h"
#include "platform/host.h"
#include "platform/path.h"

namespace dorv::agent::lan {

namespace {

constexpr auto kNetshLimit = std::chrono::seconds(30);

std::string netshExe() {
  auto root = plat::host().env->getenv("SystemRoot");
  return plat::path::join({root ? *root : std::string(), "System32", "netsh.exe"});
}

// `limited` ends at netsh's limit, counted from the caller's ask.
Error netshBlocking(const Context& limited, const std::string& arguments) {
  const std::string program = netshExe();
  plat::RunRequest request{.program = program,
                           .rawCmdLine = "\"" + program + "\" " + arguments,
                           .timeout = kNetshLimit};
  const plat::RunOutcome outcome = plat::host().runner->run(request, limited);
  Error cause;
  if (!outcome.started) {
    cause = outcome.sysErr ? outcome.sysErr : Error::make("did not start");
  } else if (outcome.canceled || outcome.timedOut) {
    cause = limited.err() ? limited.err() : kDeadlineExceeded;
  } else if (outcome.exitCode != 0) {
    cause = Error::make(fmt::format("exit status {}", outcome.exitCode), outcome.exitCode);
  }
  if (!cause) return Error();
  return Error::withCause(fmt::format("netsh {}: {}: {}", arguments, cause.message(),
                                      trimSpace(decodeOutput(outcome.out))),
                          cause);
}

// A run that waited for a thread until its limit passed never started.
Task<Error> netshQueued(Context limited, Task<std::optional<Error>> running, std::string arguments) {
  std::optional<Error> ran = co_await std::move(running);
  if (ran) co_return *ran;
  co_return Error::withCause(fmt::format("netsh {}: {}", arguments, limited.err().message()), limited.err());
}

}  // namespace

std::string lanRuleText(const std::string& exe, uint16_t port) {
  return fmt::format(
      "dir=in action=allow protocol=TCP localport={} localip=any remoteip=any profile=any "
      "program=\"{}\" enable=yes",
      port, exe);
}

std::string mdnsRuleText(const std::string& exe) {
  return fmt::format(
      "dir=in action=allow protocol=UDP localport=5353 remoteip=localsubnet profile=any "
      "program=\"{}\" enable=yes",
      exe);
}

std::string blockRuleText() {
  // Every remote address but 127.0.0.0/8, :: and ::1.
  return "dir=in action=block protocol=TCP localport=3240 profile=any enable=yes "
         "remoteip=0.0.0.0-126.255.255.255,128.0.0.0-255.255.255.255,"
         "::2-ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff";
}

Task<Error> netshCmd(Context ctx, std::string arguments) {
  Context limited = ctx.withDeadline(timing::now() + kNetshLimit);
  auto running = offloadWhile(Lane::Tools, limited, [limited, arguments] { return netshBlocking(limited, arguments); });
  return netshQueued(std::move(limited), std::move(running), std::move(arguments));
}

// Changing comes before adding because netsh accepts several rules of one name, and adding on
// every upkeep would pile up duplicates. Any failure of the change, not just a missing rule, leads
// to the add.
Task<Error> keepRule(Context ctx, std::string name, std::string text) {
  const std::string set = "advfirewall firewall set rule name=" + name + " new " + text;
  Error changed = co_await netshCmd(ctx, set);
  if (!changed) co_return Error();
  const std::string add = "advfirewall firewall add rule name=" + name + " " + text;
  co_return co_await netshCmd(ctx, add);
}

Task<Error> firewall(Context ctx, bool foreignUsbipd, uint16_t lanPort) {
  const std::string disable = "advfirewall firewall set rule name=usbipd new enable=no";
  (void)co_await netshCmd(ctx, disable);
  if (!foreignUsbipd) {
    const std::string name = kBlockRule, text = blockRuleText();
    Error blocked = co_await keepRule(ctx, name, text);
    if (blocked) log::warn("usbipd 3240 block rule", {{"err", blocked}});
  }
  auto exe = plat::host().env->exePath();
  if (!exe) co_return exe.error();
  const std::string mdns = kMdnsRule, mdnsText = mdnsRuleText(*exe);
  Error mdnsErr = co_await keepRule(ctx, mdns, mdnsText);
  if (mdnsErr) log::info("mDNS firewall rule", {{"err", mdnsErr}});
  const std::string lan = kLanRule, lanText = lanRuleText(*exe, lanPort);
  co_return co_await keepRule(ctx, lan, lanText);
}

Task<std::vector<std::string>> RemoveOwnRules(Context ctx) {
  std::vector<std::string> removed;
  for (const char* name : {kLanRule, kMdnsRule, kBlockRule}) {
    const std::string del = std::string("advfirewall firewall delete rule name=") + name;
    Error err = co_await netshCmd(ctx, del);
    // Deleting a rule that does not exist fails too, so its name is left out and the loop goes on.
    if (!err) removed.push_back(name);
  }
  co_return removed;
}

}  // namespace dorv::agent::lan
