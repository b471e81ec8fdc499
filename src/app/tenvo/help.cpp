/*
 * Holds the client's help in two languages and its bash completion script as raw string literals.
 * The help is a format template, picked by the process language at each call and filled with the
 * default server; the script is returned byte for byte. Nothing here is generated from the command
 * tables or the option parser, so a new command or option has to be added by hand to both helps
 * and to the script.
 */
#include "app/tenvo/help.h"

#include <fmt/core.h>

#include "app/agent/language.h"
#include "proto/build_settings.h"

namespace dorv::app {

namespace {

// A format template: {server} is the one placeholder, and any other literal brace would have to be
// doubled, or formatting throws when the help is asked for. The text starts right behind the
// opening parenthesis, so no blank line comes first. The limits and codes repeat rules kept
// elsewhere: 1 to 600 seconds is what parseTimeout accepts, 2 is what usageError returns, and 3 is
// what makeClient gives without a token.
constexpr std::string_view kEnglish = R"(tenvo — the Linkvane command line (USB devices of your computers, shared over the network)

Usage: tenvo [options] <command> [arguments]

This computer:
  login                              connect this computer to an account
  logout                             disconnect this computer from its account
  status                             this computer's state
  uninstall                          how to remove the program

Account (needs a personal token):
  login --token-stdin                save a personal token read from stdin
  logout --token-only                forget the saved token
  machines                           the account's computers
  devices [computer]                 devices, of all computers or of one
  sessions                           device connections
  connect <computer> <busid> [to]    connect a device to "to" (default: this computer)
  disconnect <session>               end a device connection
  share <computer> <busid>           share a device
  unshare <computer> <busid>         stop sharing a device
  files list <computer> <busid> [path]
                                     a folder of a shared drive (its drives without a path)
  files copy <computer> <busid> <path> [--to computer] [--wait]
                                     copy a file or folder into the download folder of
                                     --to (default: this computer); --wait follows the copy
  files jobs [computer]              the copy jobs of a computer (default: this one)

Other:
  help [command]                     this help
  --version                          the program's version

Options:
  --server URL                       server (--server, TENVO_SERVER, DORV_SERVER, agent.json; default {server})
  --json                             machine-readable output
  --no-color                         no colours (also NO_COLOR)
  --timeout SEC                      request time-out, 1 to 600 seconds (default 15)
  --lang ru|en                       language of the texts

Token: TENVO_TOKEN (or DORV_API_TOKEN), or the one saved by login --token-stdin.
A token is made in the web dashboard: Settings, section API. It is never passed as an argument.
A computer may be given by id or by name.

Exit codes: 0 done, 1 error, 2 wrong command line, 3 no token or no right, 4 not found,
5 server unreachable, 6 refused right now (busy, offline, plan limit).

The old commands keep working: dorv, dorv-agent api.
)";

// Has to use the same {server} name as the English text, since both are formatted with one
// argument list. Columns are lined up by characters, not bytes: a Cyrillic letter takes two bytes
// in UTF-8.
constexpr std::string_view kRussian = R"(tenvo — командная строка Linkvane (USB-устройства ваших компьютеров по сети)

Использование: tenvo [параметры] <команда> [аргументы]

Этот компьютер:
  login                              подключить компьютер к аккаунту
  logout                             отключить компьютер от аккаунта
  status                             состояние этого компьютера
  uninstall                          как удалить программу

Аккаунт (нужен личный токен):
  login --token-stdin                сохранить личный токен из stdin
  logout --token-only                забыть сохранённый токен
  machines                           компьютеры аккаунта
  devices [компьютер]                устройства, всех компьютеров или одного
  sessions                           подключения устройств
  connect <компьютер> <busid> [куда] подключить устройство к «куда» (по умолчанию к этому компьютеру)
  disconnect <сессия>                завершить подключение устройства
  share <компьютер> <busid>          открыть доступ к устройству
  unshare <компьютер> <busid>        закрыть доступ к устройству
  files list <компьютер> <busid> [путь]
                                     папка общего диска (без пути — его тома)
  files copy <компьютер> <busid> <путь> [--to компьютер] [--wait]
                                     скопировать файл или папку в папку загрузок
                                     --to (по умолчанию этот компьютер); --wait — следить до конца
  files jobs [компьютер]             задания копирования компьютера (по умолчанию этого)

Прочее:
  help [команда]                     эта справка
  --version                          версия программы

Параметры:
  --server URL                       сервер (--server, TENVO_SERVER, DORV_SERVER, agent.json; по умолчанию {server})
  --json                             вывод для программ
  --no-color                         без цвета (также NO_COLOR)
  --timeout SEC                      время ожидания запроса, от 1 до 600 секунд (по умолчанию 15)
  --lang ru|en                       язык текстов

Токен: TENVO_TOKEN (или DORV_API_TOKEN) либо сохранённый через login --token-stdin.
Токен создаётся в веб-кабинете: Настройки, раздел API. Аргументом он не передаётся никогда.
Компьютер можно указать по id или по имени.

Коды выхода: 0 готово, 1 ошибка, 2 неверная командная строка, 3 нет токена или прав, 4 не найдено,
5 сервер недоступен, 6 отказ сейчас (занято, не в сети, лимит тарифа).

Старые команды продолжают работать: dorv, dorv-agent api.
)";

// The sh delimiter is needed because the script itself contains a parenthesis followed by a quote,
// which would end a plain raw string. After --lang it offers ru and en, after options with free
// values nothing. A word starting with a dash gets the options; otherwise the loop looks at the
// words between tenvo and the cursor and gives up once one has no dash, as the command is then
// already there. For "tenvo --json ma" it sees just --json and offers machines.
constexpr std::string_view kBashCompletion = R"sh(# bash completion for tenvo: eval "$(tenvo completion bash)"
_tenvo() {
  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}
  case $prev in
    --lang) COMPREPLY=($(compgen -W "ru en" -- "$cur")); return ;;
    --server|--timeout|--to) return ;;
  esac
  if [[ $cur == -* ]]; then
    COMPREPLY=($(compgen -W "--json --no-color --server --timeout --lang --token-stdin --token-only --to --wait --help --version" -- "$cur"))
    return
  fi
  local word
  for word in "${COMP_WORDS[@]:1:COMP_CWORD-1}"; do
    [[ $word != -* ]] && return
  done
  COMPREPLY=($(compgen -W "machines devices sessions connect disconnect share unshare files login logout status uninstall help version completion" -- "$cur"))
}
complete -F _tenvo tenvo
)sh";

}  // namespace

// The template is chosen at run time, so fmt::runtime skips the compile-time check. The language
// is read here, which is why --lang must be parsed before the help is built.
std::string tenvoHelp() {
  return fmt::format(fmt::runtime(russian() ? kRussian : kEnglish), fmt::arg("server", proto::kDefaultServer));
}

// Not formatted, so the braces of the shell's ${...} expansions stay single.
std::string bashCompletion() { return std::string(kBashCompletion); }

}  // namespace dorv::app
