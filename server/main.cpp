// dorv-server: the reference coordination server with its built-in relay, and the admin
// commands that manage its accounts.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <cstdlib>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/log.h"
#include "net/server/http_server.h"
#include "server/core/dev_tls.h"
#include "server/core/device_table.h"
#include "server/core/endpoints.h"
#include "server/core/hub.h"
#include "server/core/release_key.h"
#include "server/core/releases.h"
#include "server/core/settings_admin.h"
#include "server/core/store.h"
#include "server/core/updates.h"

namespace dorv::server {
namespace {

// How soon a release added to the folder, or an update an administrator forced, is offered.
constexpr auto kReleaseWatchEvery = std::chrono::seconds(5);

// Printed to stderr in three places: after a parse error in run(), when admin() matches no
// command, and when settingsCommand() returns 2. It is plain text, so a command or option changed
// in parse(), run() or admin() has to be changed here by hand.
constexpr const char* kUsage = R"(Usage: dorv-server [options] [command]

Commands:
  serve                                run the server (the default)
  account create <name>                make an account
  token create <account>               make a personal API token (printed once)
  pair confirm <code> <account>        confirm a pairing code for an account
  machines [account]                   list machines, with their diagnostic mode and the time
                                       of their last metrics and log
  diag <machine>                       print the machine's last metrics record and log
  devices [account]                    list every machine's USB devices from its last inventory
                                       and whether each is shared (and if not, why)
  settings <account>                   show the account's settings (JSON)
  settings <account> set <key> <value> lenient, no_warn_open, no_auto_update, diag: on|off;
                                       allow: models joined by "," (VVVV:PPPP), "" for none
  settings <account> machine <machine> share_off|recv_off on|off
  release-key <file>                   make an Ed25519 release key (unless the file exists)
                                       and print its public key for the agent build
  release add <file> <version> <os> <arch>
                                       copy an agent build into the --releases folder; a running
                                       server offers it to older agents within seconds
  update force <machine>               have the computer install the newest release now, in use
                                       or not (the running server offers it within seconds)
  update auto <machine> on|off         the computer's automatic updates (from its next connection)

Options:
  --listen host:port     listening address (default 127.0.0.1:8443)
  --data dir             state folder (default $XDG_DATA_HOME/dorv-server or ~/.local/share/dorv-server)
  --tls-cert file        TLS certificate chain (PEM)
  --tls-key file         TLS private key (PEM)
  --dev-tls              make and keep a self-signed pair in the data folder
  --insecure-http        plain HTTP (local use only)
  --public-url url       the address agents and browsers reach (default from --listen)
  --relay                offer the built-in relay at the public address
  --no-anon              switch anonymous registration off
  --releases dir         offer the agent releases of this folder ("/v1/agent/latest", "/dl/")
                         and offer the newest to older agents; files are named
                         dorv-agent_<version>_<os>_<arch>[.ext] ("release add" names them so)
  --release-key file     the Ed25519 key (PEM) that signs their manifests
)";

// The command line after parse(): named options in their fields, everything else in `words` in the
// order given. run() and admin() pick the command by the count and content of `words`.
struct Options {
  std::string listen = "127.0.0.1:8443";
  std::string data, tlsCert, tlsKey, publicUrl, releases, releaseKey;
  bool devTls = false, insecure = false, relay = false, anonymous = true;
  std::vector<std::string> words;
};

Result<Options> parse(int argc, char** argv) {
  Options o;
  // Both maps hold pointers into `o`, so the loop below writes straight into the result. A new
  // option that takes a value needs only a field and an entry here.
  std::map<std::string, std::string*> valued = {{"--listen", &o.listen}, {"--data", &o.data},
                                                {"--tls-cert", &o.tlsCert}, {"--tls-key", &o.tlsKey},
                                                {"--public-url", &o.publicUrl}, {"--releases", &o.releases},
                                                {"--release-key", &o.releaseKey}};
  std::map<std::string, bool*> flags = {{"--dev-tls", &o.devTls}, {"--insecure-http", &o.insecure},
                                        {"--relay", &o.relay}};
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--no-anon") {
      o.anonymous = false;
    } else if (auto f = flags.find(arg); f != flags.end()) {
      *f->second = true;
    } else if (auto v = valued.find(arg); v != valued.end()) {
      // The next argument is taken as the value as it stands, even when it begins with dashes. An
      // option that comes last has none and is refused.
      if (++i >= argc) return errorf("{} needs a value", arg);
      *v->second = argv[i];
    } else if (arg.rfind("--", 0) == 0) {
      // Only a double dash marks an option. Something like "-h" becomes a command word, matches
      // nothing and ends at the usage text.
      return errorf("unknown option {}", arg);
    } else {
      o.words.push_back(arg);
    }
  }
  // Needed for every command, because run() opens the store before it looks at the words. A
  // variable that is set but empty counts as unset.
  if (o.data.empty()) {
    const char* xdg = std::getenv("XDG_DATA_HOME");
    const char* home = std::getenv("HOME");
    if (xdg && *xdg) {
      o.data = std::string(xdg) + "/dorv-server";
    } else if (home && *home) {
      o.data = std::string(home) + "/.local/share/dorv-server";
    } else {
      return errorf("no data folder: give --data");
    }
  }
  // The same test as in run(), and the two must agree: otherwise the server could start without
  // the checks below.
  bool serving = o.words.empty() || (o.words.size() == 1 && o.words[0] == "serve");
  // Serving needs exactly one way to listen: no option gives 0 and --dev-tls with --insecure-http
  // gives 2, and both are refused. Admin commands open no port and skip this.
  int modes = (o.insecure ? 1 : 0) + (o.devTls ? 1 : 0) + (!o.tlsCert.empty() ? 1 : 0);
  if (serving && modes != 1) {
    return errorf("choose one of --tls-cert/--tls-key, --dev-tls, --insecure-http");
  }
  if (!o.tlsCert.empty() && o.tlsKey.empty()) return errorf("--tls-cert needs --tls-key");
  // Checked for serving only: "release add" uses --releases alone, without the key.
  if (serving && o.releases.empty() != o.releaseKey.empty()) {
    return errorf("--releases and --release-key go together");
  }
  while (!o.publicUrl.empty() && o.publicUrl.back() == '/') o.publicUrl.pop_back();
  return o;
}

// Runs one command against the store and returns the exit code: 0 when done, 1 when the store
// reports an error, 2 for wrong usage. Word counts are matched exactly, apart from "settings", so
// a superfluous word leads to the usage text and not to a half-understood command.
int admin(Store& store, const std::vector<std::string>& w) {
  auto fail = [](const Error& err) {
    std::cerr << "dorv-server: " << err.message() << "\n";
    return 1;
  };
  auto accountNamed = [&](const std::string& name) { return store.accountByName(name); };
  if (w.size() == 3 && w[0] == "account" && w[1] == "create") {
    auto a = store.createAccount(w[2]);
    if (!a) return fail(a.error());
    std::cout << "account " << a->name << " (" << a->id << ")\n";
    return 0;
  }
  if (w.size() == 3 && w[0] == "token" && w[1] == "create") {
    auto a = accountNamed(w[2]);
    if (!a) return fail(Error::wrap("account " + w[2], a.error()));
    auto token = store.createApiToken(a->id);
    if (!token) return fail(token.error());
    // Nothing but the token goes to stdout, so a script can capture it.
    std::cout << *token << "\n";
    return 0;
  }
  if (w.size() == 4 && w[0] == "pair" && w[1] == "confirm") {
    auto a = accountNamed(w[3]);
    if (!a) return fail(Error::wrap("account " + w[3], a.error()));
    // This only marks the code as confirmed. The machine and its token come into being when the
    // waiting computer polls next.
    if (Error err = store.confirmPairing(w[2], a->id, systemUnixTime())) return fail(Error::wrap("code " + w[2], err));
    std::cout << "confirmed\n";
    return 0;
  }
  if (w.size() >= 2 && w[0] == "settings") {
    int code = settingsCommand(store, {w.begin() + 1, w.end()}, std::cout, std::cerr);
    // settingsCommand() shares the exit codes used here, so 2 means wrong usage and brings the
    // full text.
    if (code == 2) std::cerr << kUsage;
    return code;
  }
  if ((w.size() == 1 || w.size() == 2) && (w[0] == "machines" || w[0] == "devices")) {
    // Stays empty when no account was named; an unknown name ends the command and is not treated
    // as "no account".
    std::string accountId;
    if (w.size() == 2) {
      auto a = accountNamed(w[1]);
      if (!a) return fail(Error::wrap("account " + w[1], a.error()));
      accountId = a->id;
    }
    auto list = store.machines(accountId);
    if (!list) return fail(list.error());
    for (const auto& m : *list) {
      if (w[0] == "machines") {
        auto d = store.diagnostics(m.id);
        // Failed diagnostics do not stop the list: that machine is shown with "off" and zero
        // times, the same as one that never sent any.
        std::cout << m.id << "\t" << m.name << "\t" << m.os << "\tdiag " << (d && d->diag ? "on" : "off")
                  << "\tmetrics " << (d ? d->metricsAt : 0) << "\tlog " << (d ? d->logAt : 0) << "\n";
        continue;
      }
      for (const auto& d : devicesOf(m)) {
        std::cout << m.name << "\t" << d.BusID << "\t" << d.Description << "\t" << sharingState(d) << "\n";
      }
    }
    return 0;
  }
  if (w.size() == 2 && w[0] == "diag") {
    // An id the store never heard of is no error here: it prints zero times and empty texts.
    auto d = store.diagnostics(w[1]);
    if (!d) return fail(d.error());
    std::cout << "metrics " << d->metricsAt << "\n" << d->metrics << "\nlog " << d->logAt << "\n" << d->log;
    return 0;
  }
  if (w.size() == 3 && w[0] == "update" && w[1] == "force") {
    // Only leaves an order in the store. The running server finds it in Updates::offerForced(), on
    // its next round of kReleaseWatchEvery, and clears it once the computer is online, has said
    // hello and the offer was tried.
    if (Error err = store.setUpdateForced(w[2], true)) return fail(err);
    std::cout << "update ordered\n";
    return 0;
  }
  // The last word is checked here, so a misspelt "on" gives the usage text instead of being read
  // as "off" below.
  if (w.size() == 4 && w[0] == "update" && w[1] == "auto" && (w[3] == "on" || w[3] == "off")) {
    if (Error err = store.setAutoUpdate(w[2], w[3] == "on")) return fail(err);
    std::cout << "automatic updates " << w[3] << "\n";
    return 0;
  }
  std::cerr << kUsage;
  return 2;
}

// Copies an agent build into the releases folder under the name that says what it is.
int addRelease(const Options& o, const std::vector<std::string>& w) {
  // parse() lets a missing folder pass when not serving, so it is checked here.
  if (o.releases.empty()) {
    std::cerr << "dorv-server: release add needs --releases\n";
    return 2;
  }
  const std::string& file = w[2];
  // The search starts after the last slash, so a dot in a folder name does not count; without a
  // slash, npos + 1 wraps to 0 and the whole name is searched. For "out.d/agent.tar.gz" the slash
  // is at 5, the dot found at 11, and the extension is ".tar.gz".
  const size_t dot = file.find('.', file.find_last_of('/') + 1);
  const std::string extension = dot == std::string::npos ? "" : file.substr(dot);
  // Version 1.4.0, linux and amd64 with that extension give "dorv-agent_1.4.0_linux_amd64.tar.gz".
  const std::string name = "dorv-agent_" + w[3] + "_" + w[4] + "_" + w[5] + extension;
  auto bytes = readFile(file);
  // The first failure stays in `err` and skips the later steps, so `*bytes` is used only after a
  // successful read.
  Error err = bytes ? createDirectories(o.releases) : bytes.error();
  // A running server may read the folder at any moment, so the build has to appear under its final
  // name in one step.
  if (!err) err = writeAtomic(o.releases + "/" + name, *bytes);
  if (err) {
    std::cerr << "dorv-server: " << err.message() << "\n";
    return 1;
  }
  std::cout << name << "\n";
  return 0;
}

int makeReleaseKey(const std::string& file) {
  Error err = createReleaseKey(file);
  // The key is read back from the file, so running the command again on an existing file prints
  // that file's public key. Failing to make it and failing to load it end in the same error
  // branch.
  auto key = err ? Result<std::unique_ptr<ReleaseKey>>(err) : ReleaseKey::load(file);
  if (!key) {
    std::cerr << "dorv-server: " << key.error().message() << "\n";
    return 1;
  }
  std::cout << (*key)->publicBase64() << "\n";
  return 0;
}

// Sets up everything before the event loop runs, and returns 1 when a step fails. The coroutines
// and routes use the locals of this function by reference or raw pointer, so these have to stay
// alive as long as `io` runs.
int serve(Store& store, const Options& o) {
  net::server::ServerOptions serverOptions;
  serverOptions.listen = o.listen;
  if (o.devTls) {
    std::string host = o.listen.substr(0, o.listen.rfind(':'));
    net::server::TlsFiles files{o.data + "/dev-cert.pem", o.data + "/dev-key.pem"};
    if (Error err = ensureDevCertificate(files.certFile, files.keyFile, host)) {
      log::error("dev tls", {{"err", err}});
      return 1;
    }
    serverOptions.tls = files;
  } else if (!o.tlsCert.empty()) {
    serverOptions.tls = net::server::TlsFiles{o.tlsCert, o.tlsKey};
  }
  // Stays null without --releases; then there is no Updates either, and addRoutes() gets two null
  // pointers.
  std::unique_ptr<Releases> releases;
  if (!o.releases.empty()) {
    auto key = ReleaseKey::load(o.releaseKey);
    if (!key) {
      log::error("release key", {{"err", key.error()}});
      return 1;
    }
    log::info("offering releases", {{"folder", o.releases}, {"key", (*key)->publicBase64()}});
    releases = std::make_unique<Releases>(o.releases, std::move(*key));
  }
  asio::io_context io;
  // Routes are added once the address is bound: with port 0 the public URL needs the real port.
  auto router = std::make_shared<net::server::Router>();
  auto server = net::server::HttpServer::listen(io.get_executor(), serverOptions, router);
  if (!server) {
    log::error("listen", {{"err", server.error()}});
    return 1;
  }
  HubOptions hubOptions;
  hubOptions.publicUrl = o.publicUrl.empty()
                             ? (o.insecure ? "http://" : "https://") + (*server)->address()
                             : o.publicUrl;
  hubOptions.relay = o.relay;
  hubOptions.anonymous = o.anonymous;
  Hub hub(io.get_executor(), store, hubOptions);
  std::unique_ptr<Updates> updates;
  const Context watching = Context::background().withCancel();
  if (releases) {
    updates = std::make_unique<Updates>(hub, *releases);
    // Attached before the server starts, so no hello is missed: Updates learns a computer's build
    // only from its hello and offers nothing to one it has not heard.
    updates->attach();
    // Nothing runs until io.run(), and watch() sleeps before its first round.
    asio::co_spawn(io, updates->watch(watching, kReleaseWatchEvery), asio::detached);
  }
  addRoutes(*router, hub, releases.get(), updates.get());
  hub.watchSettings();
  (*server)->start();
  log::info("serving", {{"addr", (*server)->address()}, {"public", hubOptions.publicUrl}, {"relay", o.relay}});
  asio::signal_set signals(io, SIGINT, SIGTERM);
  // Waits for one signal only. A second one during the shutdown is still caught by the set, so it
  // does not kill the process.
  signals.async_wait([&](const boost::system::error_code& ec, int) {
    if (ec) return;
    log::info("shutting down");
    watching.cancel();
    // The watch loop and other pending work could keep io.run() going, so the loop is stopped
    // outright once the shutdown has finished, even if it ended in an exception.
    asio::co_spawn(io, (*server)->shutdown(std::chrono::seconds(5)), [&](std::exception_ptr) { io.stop(); });
  });
  // The only thread that runs `io`: handlers never overlap, but state shared between coroutines
  // can change across a co_await.
  io.run();
  return 0;
}

int run(int argc, char** argv) {
  auto options = parse(argc, argv);
  if (!options) {
    std::cerr << "dorv-server: " << options.error().message() << "\n" << kUsage;
    return 2;
  }
  // Done for every command, so even "release-key" creates the data folder and opens the database.
  if (Error err = createDirectories(options->data)) {
    std::cerr << "dorv-server: " << err.message() << "\n";
    return 1;
  }
  auto store = Store::open(options->data + "/dorv-server.db");
  if (!store) {
    std::cerr << "dorv-server: " << store.error().message() << "\n";
    return 1;
  }
  const auto& words = options->words;
  if (words.size() == 2 && words[0] == "release-key") return makeReleaseKey(words[1]);
  if (words.size() == 6 && words[0] == "release" && words[1] == "add") return addRelease(*options, words);
  // Whatever is not matched up to here goes to admin(), which also answers unknown commands.
  if (words.empty() || (words.size() == 1 && words[0] == "serve")) return serve(**store, *options);
  return admin(**store, words);
}

}  // namespace
}  // namespace dorv::server

int main(int argc, char** argv) { return dorv::server::run(argc, argv); }
