/*
 * Shows, connects and disconnects this computer through the agent's local data. localStatus
 * gathers the configuration, the machine file and the service state into a StatusInfo, which
 * printStatusText turns into lines. loginThisComputer does not connect anything itself: it watches
 * the machine file until an id appears there. logoutThisComputer takes the server and token from
 * the configuration and asks the server to unlink. The machine file is read afresh by each
 * function, as the service may change it meanwhile.
 */
#include "app/tenvo/this_computer.h"

#include <fmt/core.h>

#include <cerrno>
#include <ostream>

#include "app/account_api/agent_unlink.h"
#include "app/account_api/say.h"
#include "app/agent/config.h"
#include "app/console/machine_info.h"
#include "app/console/show_code.h"
#include "app/service/service_commands.h"
#include "base/files.h"
#include "base/paths.h"
#include "base/strings.h"
#include "compstate/components_file.h"
#include "compstate/report.h"
#include "platform/host.h"
#include "proto/build_settings.h"

namespace dorv::app {

namespace {

// Counted in calls of waitSecond, so it means seconds only while that callback waits about one
// second.
constexpr int kNoCodeNoticeSeconds = 20;

// Two spaces, the label padded to 14 and one more space put the value at offset 17; a longer label
// pushes it right.
std::string statusLine(std::string_view label, const std::string& value) {
  return fmt::format("  {:<14} {}\n", label, value);
}

}  // namespace

StatusInfo localStatus() {
  auto config = loadConfig();
  // An unreadable configuration is replaced by a default one, so a status is still produced.
  Config cfg = config ? *config : Config{};
  MachineInfo machine = readMachine();
  StatusInfo s;
  s.Version = std::string(proto::kVersion);
  // The configured server takes precedence over the one in the machine file.
  s.Server = serverOr(!cfg.Server.empty() ? std::string_view(cfg.Server) : std::string_view(machine.server));
  s.Service = serviceRunning() ? "running" : "stopped";
  // Either sign is enough. With a token but no machine id yet, the computer counts as paired while
  // its name may still be empty.
  s.Paired = !cfg.Token.empty() || !machine.machine.empty();
  s.Computer = machine.name.empty() ? machine.machine : machine.name;
  s.Account = machine.account;
  if (auto text = readFile(joinPath(dataDir(), "components.json"))) {
    s.Components = compstate::Report(compstate::Parse(*text).components);
  }
  return s;
}

// The order of the branches is the priority: a stopped service hides everything else, a live
// connection hides an error, and an error hides missing pairing. Running, paired, not online and
// without an error therefore reads "connecting".
void printStatusText(std::ostream& out, const StatusInfo& s) {
  out << "\n  Linkvane " << s.Version << "\n\n";
  std::string service;
  if (s.Service != "running") {
    service = say("not running", "не запущена");
  } else if (s.Online) {
    service = say("running, connected to ", "работает, на связи с ") + s.Server;
  } else if (!s.Error.empty()) {
    service = say("running, no connection to the server: ", "работает, нет связи с сервером: ") + s.Error;
  } else if (!s.Paired) {
    service = say("waiting to be connected to an account — tenvo login", "ждёт подключения к аккаунту — tenvo login");
  } else {
    service = say("running, connecting…", "работает, подключается…");
  }
  out << statusLine(say("Service:", "Служба:"), service);
  out << statusLine(say("Computer:", "Компьютер:"),
                    s.Paired ? s.Computer : say("not connected to an account", "не подключён к аккаунту"));
  if (s.Paired && !s.Account.empty()) out << statusLine(say("Account:", "Аккаунт:"), s.Account);
  std::string components = compstate::ReportLine(s.Components);
  if (!components.empty()) out << statusLine(say("Components:", "Компоненты:"), components);
  out << "\n";
}

// An id already present ends in success with an explanation, and a stopped service ends with code
// 1. Otherwise the loop runs until the id appears.
ExitError loginThisComputer(std::ostream& out, const std::function<void()>& waitSecond) {
  MachineInfo machine = readMachine();
  // The machine id decides, not the account: a computer may have an id and no account, and then
  // gets a different hint.
  if (!machine.machine.empty()) {
    if (machine.account.empty()) {
      out << say("Running without an account:", "Работает без аккаунта:") << " " << who(machine, russian()) << ".\n"
          << say("To sign in: the Linkvane window → «Sign in» (or an «Add a PC» code from the web dashboard).",
                 "Войти в аккаунт: окно Linkvane → «Войти» (или код «Добавить ПК» из веб-кабинета).")
          << "\n";
    } else {
      out << say("Already connected:", "Уже подключено:") << " " << who(machine, russian()) << ".\n"
          << say("To use another account: tenvo logout, then tenvo login (as Administrator).",
                 "Подключить к другому аккаунту: tenvo logout, затем tenvo login (от имени администратора).")
          << "\n";
    }
    return {};
  }
  // Checked before the loop, which has no time limit and would otherwise wait for an id that a
  // stopped service does not write.
  if (!serviceRunning()) {
    return {1, say("the DORVAgent service is not running: start it (Windows Services) or reinstall the program",
                   "служба DORVAgent не запущена: запустите её (Службы Windows) или переустановите программу")};
  }
  std::string shownCode;
  for (int seconds = 0;; ++seconds) {
    // Assigned to the outer variable, so the closing message uses the record that ended the loop.
    machine = readMachine();
    if (!machine.machine.empty()) break;
    // Each change of code is shown once. Reading none, A, A, B prints A, then the expiry line and
    // B. A code that disappears leaves the last one remembered.
    if (!machine.pairCode.empty() && machine.pairCode != shownCode) {
      if (!shownCode.empty()) {
        out << say("  The previous code expired, here is a new one.", "  Прежний код истёк, вот новый.") << "\n";
      }
      shownCode = machine.pairCode;
      showCode(out, serverOr(machine.server), shownCode, russian());
    }
    // Testing for equality prints the notice once, on the pass after 20 waits, and only if no code
    // has been shown by then.
    if (shownCode.empty() && seconds == kNoCodeNoticeSeconds) {
      out << say("  The service has no code from the server yet. Check the internet connection.",
                 "  Служба ещё не получила код от сервера. Проверьте интернет.")
          << "\n";
    }
    // Without the flush a new code could sit in the buffer during the wait.
    out.flush();
    waitSecond();
  }
  out << "\n  " << bold(say("Done:", "Готово:")) << " " << who(machine, russian()) << ".\n\n";
  return {};
}

ExitError logoutThisComputer(std::ostream& out) {
  auto config = loadConfig();
  // A missing configuration is not a failure: it falls through to the "not connected" answer.
  // Another read error must stop here, because whether there is a token is then unknown. Denied
  // access gets its own code 3, recognised by either error number.
  if (!config && !config.error().is(kNotExist)) {
    if (config.error().isSys(EACCES) || config.error().isSys(5 /* ERROR_ACCESS_DENIED */)) {
      return {3, say("needs Administrator: run the command prompt as Administrator",
                     "нужны права администратора: запустите командную строку от имени администратора")};
    }
    return {1, config.error().message()};
  }
  // The order matters: the configuration is dereferenced only when it was read. Having nothing to
  // unlink counts as success.
  if (!config || config->Token.empty()) {
    out << say("This computer is not connected to an account.", "Этот компьютер не подключён к аккаунту.") << "\n";
    return {};
  }
  // Returning here also stops runTenvo before it removes the saved token, so the whole logout can
  // be repeated.
  if (auto refused = unlinkAgent(config->Server, config->Token)) {
    return {5, fmt::format(fmt::runtime(say(
                               "the server is unreachable ({}): the computer stays in the account; try later or remove it in the web dashboard",
                               "сервер недоступен ({}): компьютер остаётся в аккаунте; попробуйте позже или удалите его в веб-кабинете")),
                           refused->text())};
  }
  MachineInfo machine = readMachine();
  // Clears the account in this copy only, before who() builds the name for the message; the file
  // is not written here.
  machine.account.clear();
  out << fmt::format(fmt::runtime(say("Done: {} is disconnected from the account. To connect again: tenvo login",
                                      "Готово: {} отключён от аккаунта. Подключить снова: tenvo login")),
                     who(machine, russian()))
      << "\n";
  return {};
}

// Removes nothing and returns the instruction as a failure. Code 2 makes tenvoMain print it as
// text, with the help line, even with --json.
ExitError uninstallThisComputer() {
  return {2, say("remove the program in Settings → Apps → Linkvane", "удалите программу через «Параметры → Приложения → Linkvane»")};
}

}  // namespace dorv::app
