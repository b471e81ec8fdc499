/*
 * Pairs this computer by a code that a person confirms in a browser. pairCommand reads the options
 * and runs pairByCode in the foreground; that coroutine asks the server for a code, prints it,
 * waits for the confirmation, then saves the configuration and the machine file.
 */
#include <fmt/core.h>

#include <ostream>

#include "agent/pairing/open_browser.h"
#include "agent/pairing/pairing_client.h"
#include "agent/state/public_files.h"
#include "app/agent/commands.h"
#include "app/agent/config.h"
#include "app/agent/options.h"
#include "app/agent/run_command.h"
#include "base/offload.h"
#include "base/strings.h"
#include "proto/build_settings.h"

namespace dorv::app {

namespace {

namespace pairing = agent::pairing;

const Error kCodeExpired = Error::make("время подтверждения истекло, запустите pair ещё раз");

Task<Error> pairByCode(Context ctx, std::string server, std::string name, bool openBrowser,
                       std::ostream& out) {
  // The trimmed address is used for the request and is also what both files record.
  server = std::string(trimRight(server, '/'));
  auto started = co_await pairing::pairStart(ctx, server, name);
  if (!started) co_return started.error();
  out << fmt::format(
      "\n  Код подтверждения / Confirmation code:  {}\n\n  Откройте / Open: {}\n"
      "  и нажмите «Подключить этот компьютер», если код совпадает.\n\n",
      started->code, started->url);
  // The wait below can be long, so the code must leave the buffer before it starts.
  out.flush();
  if (openBrowser) {
    // The printed link is the way on when no browser opens.
    (void)co_await offload([url = started->url] { return pairing::openBrowser(url); });
  }
  auto paired = co_await pairing::pairWait(ctx, started->via, started->poll);
  // Only expiry gets its own text telling the user to run pair again; other errors pass through
  // unchanged.
  if (!paired) co_return paired.error().is(pairing::kPairingExpired) ? kCodeExpired : paired.error();

  Config cfg;
  cfg.Server = server;
  cfg.Token = paired->token;
  // The token is saved first, so a failed save ends the command before the machine file names a
  // pairing that was not kept.
  if (Error err = co_await offload([&cfg] { return saveConfig(cfg); })) co_return err;
  co_await offload([&] { agent::writeMachineFile(server, paired->machine, paired->name, paired->account); });
  out << fmt::format("  Готово: компьютер «{}» привязан. Config: {}\n", paired->name, configPath());
  co_return Error();
}

}  // namespace

int pairCommand(const std::vector<std::string>& args, Console& io) {
  FlagSet flags("pair");
  flags.text("server", std::string(proto::kDefaultServer), "Linkvane server URL");
  flags.text("name", "", "computer name shown in the cabinet (default: hostname)");
  flags.flag("no-browser", "only print the link");
  if (auto code = parseOptions(flags, args, io)) return *code;
  std::string server = flags.textValue("server"), name = flags.textValue("name");
  bool openBrowser = !flags.flagValue("no-browser");
  // The lambda may hold references to these locals because runInForeground returns only after the
  // loop has ended.
  return runInForeground(
      [&](Context ctx) { return pairByCode(ctx, server, name, openBrowser, io.out); }, io);
}

}  // namespace dorv::app
