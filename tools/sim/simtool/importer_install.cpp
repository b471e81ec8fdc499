// The importer's installation, emulated step by step on the world: the program files, the
// emulated USB controller, the filter driver's image and service, and the filter bound to the
// controller's root hub (the ZIP package's install script) or to the whole USB class (the
// product's own installer). It stops at the first failure with the installer's own error text,
// and keeps the installer's log in the log path.

#include "sim/simtool/importer_install.h"

#include <filesystem>
#include <fstream>
#include <regex>
#include <algorithm>

#include "base/crypto.h"
#include "base/files.h"
#include "base/strings.h"
#include "platform/sim/json_util.h"
#include "platform/sim/posix_runner.h"
#include "platform/sim/sim_registry.h"
#include "platform/sim/sim_services.h"
#include "platform/win_errors.h"
#include "sim/simtool/device_edits.h"
#include "sim/world/device_fixtures.h"

namespace dorv::simtool {

namespace {

namespace fs = std::filesystem;
using plat::sim::findFold;
using plat::sim::json;
using plat::sim::valueOr;

// Two entry points, installImporter and stockImporterSetup, each build one Install and run a fixed
// list of step functions over it until one returns an error text. The steps share that Install:
// they read its paths and append notes that end up in the log, whether or not the run succeeded.
// Their effects go to the simulated Windows folder, devtree.json, services.json and the simulated
// registry. The order counts, because the hub can be found only once the controller exists, and
// the service needs the path of an image already placed. Nothing is rolled back: what earlier
// steps changed stays after a failure.
constexpr const char* kFilter = "usbip2_filter";
constexpr const char* kFilterSys = "usbip2_filter.sys";
constexpr const char* kUdeHardwareId = "ROOT\\USBIP_WIN2\\UDE";

// State that one run hands from step to step. `call` is a reference, so an Install must not
// outlive its ToolCall. `scoped` decides where the filter image goes, `transcript` feeds the log
// file and `out` the tool's standard output. Both entry points fill the struct by position, so
// reordering the fields changes their meaning there.
struct Install {
  const ToolCall& call;
  fs::path package, program, log;
  bool scoped = false;
  std::vector<std::string> transcript;
  std::string out;

  fs::path systemRoot() const { return call.world.fsPath("Windows"); }
  fs::path driverStore() const { return systemRoot() / "System32" / "DriverStore" / "FileRepository"; }
  void note(const std::string& line) { transcript.push_back(line); }
};

// Runs one step; its error text is what the script's `throw` would print.
using Step = std::optional<std::string> (*)(Install&);

// Compares folder names in lower case and by prefix, so any suffix after "amd64_" counts. With the
// error_code overload a driver store that does not exist gives an empty list instead of an
// exception, which callers take as nothing staged.
std::vector<fs::path> stagedFilterFolders(const Install& in) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(in.driverStore(), ec)) {
    if (e.is_directory() && startsWith(toLower(e.path().filename().string()), "usbip2_filter.inf_amd64_")) {
      out.push_back(e.path());
    }
  }
  return out;
}

// The Authenticode status of a fake driver file: "Valid" unless its first line says
// "signature: <status>" (how test packages carry a bad signature).
std::string signatureStatus(const fs::path& file) {
  std::ifstream in(file);
  std::string first;
  std::getline(in, first);
  // The prefix is 11 characters long, so "signature: NotSigned" gives "NotSigned". An empty first
  // line counts as "Valid".
  return startsWith(first, "signature: ") ? first.substr(11) : "Valid";
}

// Comes first in the script's step list, so a refusal happens before any other step has changed
// the world. The other mode passes at once.
std::optional<std::string> checkScopedPreconditions(Install& in) {
  if (!in.scoped) return std::nullopt;
  // The folder name alone is enough to refuse; whether the folder holds an image is not looked at
  // here.
  if (!stagedFilterFolders(in).empty()) return "stock usbip2_filter.inf is staged";
  fs::path sys = in.package / "drv" / kFilterSys;
  if (!fs::exists(sys)) return "Cannot find path '" + sys.string() + "' because it does not exist.";
  if (std::string status = signatureStatus(sys); status != "Valid") return "usbip2_filter.sys signature: " + status;
  return std::nullopt;
}

std::optional<std::string> copyProgramFiles(Install& in) {
  std::error_code ec;
  fs::create_directories(in.program, ec);
  // A missing bin folder sets `ec` and leaves the loop nothing to do, so the check after the loop
  // reports it like a failed copy.
  for (const auto& e : fs::directory_iterator(in.package / "bin", ec)) {
    fs::path target = in.program / e.path().filename();
    fs::remove(target, ec);  // a link to the fake tool is replaced by the package's file
    fs::copy(e.path(), target, fs::copy_options::overwrite_existing | fs::copy_options::recursive, ec);
    // Leaving at once preserves the error: the next pass would overwrite `ec` in its remove call,
    // and the check below would see only the last file's outcome.
    if (ec) break;
    // Windows runs any .exe it may read; the unpacked package's files carry no such bit here.
    if (endsWith(toLower(target.filename().string()), ".exe")) {
      fs::permissions(target, fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                      fs::perm_options::add, ec);
      if (ec) break;
    }
  }
  if (ec) return "Copy-Item " + (in.package / "bin").string() + ": " + ec.message();
  in.note("copied " + (in.package / "bin").string() + " to " + in.program.string());
  return std::nullopt;
}

std::optional<std::string> driverVersionOf(const fs::path& inf) {
  static const std::regex driverVer(R"(^\s*DriverVer\s*=\s*[^,]*,\s*([0-9.]+))", std::regex::icase);
  std::ifstream in(inf);
  std::smatch m;
  for (std::string line; std::getline(in, line);) {
    if (std::regex_search(line, m, driverVer)) return m[1].str();
  }
  return std::nullopt;
}

// Predicate for findDevices. The device id is ignored because only the hardware id identifies the
// controller, and a node without "hardware_ids" never matches.
bool isController(const std::string&, const json& node) {
  for (const auto& h : valueOr<std::vector<std::string>>(node, "hardware_ids", {})) {
    if (equalFold(h, kUdeHardwareId)) return true;
  }
  return false;
}

// Updates the present emulated controller's driver, or creates the controller with its root
// hub (what `devnode.exe install` does).
std::optional<std::string> installController(Install& in) {
  fs::path inf = in.package / "drv" / "usbip2_ude.inf";
  if (!fs::exists(inf)) return "pnputil.exe /add-driver " + inf.string() + ": the system cannot find the file specified";
  // Looked up before either document is edited. An empty result selects creation in the update
  // below, a non-empty one selects the driver update.
  auto controllers = findDevices(in.call.world, isController);
  if (!controllers) return controllers.error().message();
  std::optional<std::string> version = driverVersionOf(inf);
  json services = json::object();
  Error e = in.call.world.update("devtree.json", json::object(), [&](json& doc) -> Error {
    if (controllers->empty()) {
      // Only creation needs devnode.exe; with a controller present, a package without it still
      // installs.
      if (!fs::exists(in.package / "bin" / "devnode.exe")) return Error::make("devnode install: 1");
      // The fixture works on its own device tree, which then replaces the document, and
      // addImporter puts the service entries it needs into `services`. They are merged into
      // services.json afterwards, since that is a separate document.
      simworld::Fixture f{doc};
      simworld::addImporter(f, services);
      doc = f.devtree;
    }
    // A controller just created is found under the fixture's fixed id. If several are present,
    // only the first gets the new version. An inf without a version leaves "driver_version" as it
    // was.
    std::string id = controllers->empty() ? simworld::kUdeNode : controllers->front();
    if (json* node = findFold(doc["nodes"], id); node && version) (*node)["driver_version"] = *version;
    return {};
  });
  // Runs only when the device tree update succeeded. Entries are added only where no service of
  // that name exists in any letter case, so a service already recorded keeps its settings. For an
  // existing controller `services` is still empty and nothing is added.
  if (!e) e = in.call.world.update("services.json", json::object(), [&](json& doc) -> Error {
    for (auto it = services.begin(); it != services.end(); ++it) {
      if (!findFold(doc, it.key())) doc[it.key()] = it.value();
    }
    return {};
  });
  if (e) return e.message();
  in.note(controllers->empty() ? "created the emulated controller" : "updated the driver of " + controllers->front());
  return std::nullopt;
}

// Considers only staged folders that really hold the .sys file, and picks the one whose folder was
// modified last. `image` is set only on success; with no candidate the caller gets the error text.
std::optional<std::string> newestStagedImage(Install& in, std::string& image) {
  std::vector<fs::path> folders;
  for (const auto& f : stagedFilterFolders(in)) {
    if (fs::exists(f / kFilterSys)) folders.push_back(f);
  }
  if (folders.empty()) return "filter package not in the driver store";
  auto newest = std::max_element(folders.begin(), folders.end(), [](const fs::path& a, const fs::path& b) {
    return fs::last_write_time(a) < fs::last_write_time(b);
  });
  image = "\\SystemRoot\\System32\\DriverStore\\FileRepository\\" + newest->filename().string() + "\\" + kFilterSys;
  return std::nullopt;
}

// Scoped: the image beside the system's drivers. 1809: the package staged in the driver store.
std::optional<std::string> placeFilterImage(Install& in, std::string& image) {
  fs::path drv = in.package / "drv";
  std::error_code ec;
  if (in.scoped) {
    fs::path drivers = in.systemRoot() / "System32" / "drivers";
    // A failure here needs no check of its own: without the folder the copy on the next line fails
    // and reports it.
    fs::create_directories(drivers, ec);
    fs::copy_file(drv / kFilterSys, drivers / kFilterSys, fs::copy_options::overwrite_existing, ec);
    if (ec) return "Copy-Item " + (drv / kFilterSys).string() + ": " + ec.message();
    image = "\\SystemRoot\\System32\\drivers\\usbip2_filter.sys";
  } else {
    auto inf = readFile((drv / "usbip2_filter.inf").string());
    // A package lacking the inf or the .sys stages nothing, but the step can still succeed with an
    // image staged earlier, because the search below looks at the whole store.
    if (inf && fs::exists(drv / kFilterSys)) {
      // The suffix is the first 16 hex digits of the inf's SHA-256. Installing the same inf again
      // reuses its folder and overwrites the files, while a changed inf gets a folder of its own
      // beside the old one.
      fs::path folder = in.driverStore() / ("usbip2_filter.inf_amd64_" + sha256Hex(asBytes(*inf)).substr(0, 16));
      fs::create_directories(folder, ec);
      fs::copy_file(drv / kFilterSys, folder / kFilterSys, fs::copy_options::overwrite_existing, ec);
      fs::copy_file(drv / "usbip2_filter.inf", folder / "usbip2_filter.inf", fs::copy_options::overwrite_existing, ec);
      if (ec) return "pnputil.exe /add-driver: " + ec.message();
    }
    if (auto failed = newestStagedImage(in, image)) return failed;
  }
  in.note("filter image " + image);
  return std::nullopt;
}

// Tries to create the service first and falls back to reconfiguring it, so a repeated install
// succeeds and moves the service to the new image path. Failures of either call are reported with
// the numeric system code.
std::optional<std::string> registerFilterService(Install& in, const std::string& image) {
  plat::sim::SimServiceControl scm(in.call.world, std::make_shared<plat::sim::PosixRunner>(in.call.world));
  Error e = scm.create({kFilter, "USBip Upper Filter for USBHUB3", "", plat::ServiceType::KernelDriver,
                        plat::StartType::Demand, plat::ErrorControl::Severe, image});
  // Must be tested before the general error branch, since "already exists" is an error value too
  // and would otherwise end the installation.
  if (e.isSys(plat::win::kServiceExists)) {
    if (Error c = scm.setConfig(kFilter, plat::StartType::Demand, image)) return "sc config: " + std::to_string(c.sysCode());
    in.note("sc config usbip2_filter");
  } else if (e) {
    return "sc create: " + std::to_string(e.sysCode());
  } else {
    in.note("sc create usbip2_filter");
  }
  // Written after both outcomes, so a service that existed before gets the parameter as well.
  Error p = plat::sim::SimRegistry(in.call.world)
                .set(plat::Hive::LocalMachine, "SYSTEM\\CurrentControlSet\\Services\\usbip2_filter\\Parameters",
                     "VerboseOn", plat::RegValue::ofDword(1), plat::RegView::Default);
  if (p) return p.message();
  return std::nullopt;
}

// The root hub whose parent is the first present emulated controller.
std::optional<std::string> rootHub(const Install& in) {
  auto controllers = findDevices(in.call.world, isController);
  auto doc = in.call.world.read("devtree.json", json::object());
  // A failed lookup, a failed read and an absent controller all collapse into "nothing", which
  // bindFilterToHub reports with one and the same text.
  if (!controllers || controllers->empty() || !doc) return std::nullopt;
  const json* nodes = findFold(*doc, "nodes");
  const json* controller = nodes ? findFold(*nodes, controllers->front()) : nullptr;
  if (!controller) return std::nullopt;
  for (const auto& child : valueOr<std::vector<std::string>>(*controller, "children", {})) {
    const json* node = findFold(*nodes, child);
    // A child without a "present" field counts as present. The id is compared in upper case but
    // returned as the controller's "children" list spells it, and that spelling goes into the
    // registry key.
    if (node && valueOr(*node, "present", true) && startsWith(toUpper(child), "USB\\ROOT_HUB30\\")) return child;
  }
  return std::nullopt;
}

std::optional<std::string> bindFilterToHub(Install& in) {
  auto hub = rootHub(in);
  if (!hub) return "root hub of the emulated controller not found";
  plat::sim::SimRegistry registry(in.call.world);
  std::string key = "SYSTEM\\CurrentControlSet\\Enum\\" + *hub;
  auto old = registry.get(plat::Hive::LocalMachine, key, "UpperFilters", plat::RegView::Default);
  // Two levels are checked: an error ends the step, while a value that does not exist is normal
  // and means an empty list below.
  if (!old) return old.error().message();
  std::vector<std::string> filters;
  // Rebuilds the list without empty entries and without any earlier copy of this filter in
  // whatever case, then appends it once. {"Other", "USBIP2_FILTER"} becomes {"Other",
  // "usbip2_filter"}, so repeated installs do not pile up entries and other filters keep their
  // order.
  for (const auto& f : *old ? (*old)->multi : std::vector<std::string>()) {
    if (!f.empty() && !equalFold(f, kFilter)) filters.push_back(f);
  }
  filters.push_back(kFilter);
  if (Error e = registry.set(plat::Hive::LocalMachine, key, "UpperFilters", plat::RegValue::ofMulti(filters),
                             plat::RegView::Default)) {
    return e.message();
  }
  // Comes after the registry write, so that the restart happens with the new filter list in place.
  auto restarted = restartHubStack(in.call.world, *hub);
  if (!restarted) return restarted.error().message();
  // The device tree is read again after the restart, so the printed stack is what the world now
  // records and not a copy from before. Entries "a" and "b" come out as "stack: a | b".
  auto doc = in.call.world.read("devtree.json", json::object());
  if (!doc) return doc.error().message();
  const json* node = findFold((*doc)["nodes"], *hub);
  std::string stack;
  for (const auto& s : node ? valueOr<std::vector<std::string>>(*node, "stack", {}) : std::vector<std::string>()) {
    stack += (stack.empty() ? "" : " | ") + s;
  }
  in.out += "stack: " + stack + "\r\n";
  in.note("stack: " + stack);
  return std::nullopt;
}

// The product's installer: the filter above every USB hub, through the class key.
std::optional<std::string> bindFilterToClass(Install& in) {
  plat::sim::SimRegistry registry(in.call.world);
  const std::string key = "SYSTEM\\CurrentControlSet\\Control\\Class\\{36fc9e60-c465-11cf-8056-444553540000}";
  auto old = registry.get(plat::Hive::LocalMachine, key, "UpperFilters", plat::RegView::Default);
  if (!old) return old.error().message();
  std::vector<std::string> filters = *old ? (*old)->multi : std::vector<std::string>();
  // Unlike the hub variant, this leaves the existing list untouched and appends only when the
  // filter is absent, so an entry spelled in another case stays as it is.
  if (std::none_of(filters.begin(), filters.end(), [](const std::string& f) { return equalFold(f, kFilter); })) {
    filters.push_back(kFilter);
  }
  if (Error e = registry.set(plat::Hive::LocalMachine, key, "UpperFilters", plat::RegValue::ofMulti(filters),
                             plat::RegView::Default)) {
    return e.message();
  }
  // No hub is restarted here; the setup log's restart line comes from usbip-setup.json instead.
  in.note("class filter " + std::string(kFilter));
  return std::nullopt;
}

// Last in the setup's step list, so the uninstall entry is written only after every other step
// succeeded. The 64-bit view is named explicitly, which on Windows keeps the key apart from the
// one 32-bit programs see.
std::optional<std::string> registerProduct(Install& in) {
  plat::sim::SimRegistry registry(in.call.world);
  const std::string key = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\USBip_is1";
  for (const auto& [name, value] : {std::pair{"DisplayName", "USBip"}, std::pair{"DisplayVersion", "0.9.8.1"}}) {
    if (Error e = registry.set(plat::Hive::LocalMachine, key, name, plat::RegValue::ofSz(value), plat::RegView::Reg64)) {
      return e.message();
    }
  }
  in.note("registered USBip 0.9.8.1");
  return std::nullopt;
}

// Joins two actions in one step because the image path must pass from the first to the second, and
// the Step signature has no room for it.
std::optional<std::string> filterImageAndService(Install& in) {
  std::string image;
  if (auto failed = placeFilterImage(in, image)) return failed;
  return registerFilterService(in, image);
}

// The failure text goes after the notes, so the log shows which steps finished before it. An Error
// from here means that the log itself could not be written.
Error writeTranscript(const Install& in, const std::optional<std::string>& failure) {
  std::string text = "**********************\r\nWindows PowerShell transcript start\r\n**********************\r\n";
  for (const auto& line : in.transcript) text += line + "\r\n";
  if (failure) text += *failure + "\r\n";
  text += "**********************\r\nWindows PowerShell transcript end\r\n**********************\r\n";
  if (Error e = createDirectories(in.log.parent_path().string())) return e;
  return writeAtomic(in.log.string(), text);
}

// The payload the product's installer unpacks into a temporary folder before it installs: the
// tools run as the simulated host's usbip, the driver files are placeholders.
Error unpackPayload(const ToolCall& call, const fs::path& folder) {
  std::error_code ec;
  // Clears what an interrupted earlier run may have left, so that copyProgramFiles cannot pick up
  // stale files.
  fs::remove_all(folder, ec);
  fs::create_directories(folder / "bin", ec);
  fs::create_directories(folder / "drv", ec);
  if (ec) return Error::make("unpack: " + ec.message());
  const std::string tool = call.world.root() + "/bin/simtool";
  // Under its own name simtool cannot tell which tool is wanted, so the launcher says "tool
  // usbip". `exec` replaces the shell, which makes the tool's exit code the launcher's, and the
  // quoted "$@" keeps arguments with blanks whole.
  const std::string launcher = "#!/bin/sh\nexec " + tool + " tool usbip \"$@\"\n";
  // The contents matter to later steps: driverVersionOf reads the DriverVer line,
  // installController requires devnode.exe when it creates a controller, and placeFilterImage
  // stages only when both filter files are there.
  const std::pair<const char*, std::string> files[] = {
      {"bin/usbip.exe", launcher},          {"bin/devnode.exe", launcher},
      {"bin/libusbip.dll", "library"},      {"bin/resources.dll", "resources"},
      {"drv/usbip2_ude.inf", "DriverVer = 01/01/2025,0.9.8.1\n"},
      {"drv/usbip2_filter.inf", "stock filter inf"}, {"drv/usbip2_filter.sys", "filter driver"}};
  for (const auto& [name, bytes] : files) {
    if (Error e = writeAtomic((folder / name).string(), bytes)) return e;
  }
  return {};
}

// The restart line appears only after a success; a failed run ends with the exception line and
// ignores `restart`.
Error writeSetupLog(const Install& in, const std::optional<std::string>& failure, bool restart) {
  std::string text = "Log opened.\r\nSetup version: Inno Setup version 6.2.2\r\n";
  for (const auto& line : in.transcript) text += line + "\r\n";
  if (failure) {
    text += "Fatal exception during installation: " + *failure + "\r\n";
  } else {
    text += "Installation process succeeded.\r\n";
    text += std::string("Need to restart Windows? ") + (restart ? "Yes" : "No") + "\r\n";
  }
  text += "Log closed.\r\n";
  if (Error e = createDirectories(in.log.parent_path().string())) return e;
  return writeAtomic(in.log.string(), text);
}

// The value of a "/NAME=value" switch, or nothing.
std::optional<std::string> switchValue(const std::vector<std::string>& args, std::string_view name) {
  for (const auto& a : args) {
    // `name` must be given in upper case, since only the argument is folded. The value keeps its
    // case: "/dir=C:\Apps" asked for "/DIR" gives "C:\Apps". The first match wins.
    if (startsWith(toUpper(a), std::string(name) + "=")) return a.substr(name.size() + 1);
  }
  return std::nullopt;
}

}  // namespace

ToolResult stockImporterSetup(const ToolCall& call) {
  const std::vector<std::string> fixed = {"/VERYSILENT", "/SUPPRESSMSGBOXES", "/NORESTART", "/SP-",
                                          "/COMPONENTS=main,client", "/TASKS=vcredist"};
  const auto dir = switchValue(call.args, "/DIR"), log = switchValue(call.args, "/LOG");
  // Six fixed switches plus /DIR and /LOG make eight arguments. With the count exact and each one
  // found, there is no room for an extra or repeated switch, but the order is free. The fixed ones
  // must match in case.
  const bool expected = call.args.size() == fixed.size() + 2 && dir && log &&
                        std::all_of(fixed.begin(), fixed.end(), [&](const std::string& f) {
                          return std::find(call.args.begin(), call.args.end(), f) != call.args.end();
                        });
  if (!expected) return ToolResult::fail(1, "", "USBip setup: unsupported command line " + joined(call.args) + "\n");
  auto answers = call.world.read("usbip-setup.json", json::object());
  if (!answers) return stateFailure(call, answers.error());
  // A test can make the setup fail at this point: a non-zero "exit" is returned before anything is
  // unpacked, changed or logged.
  if (int code = valueOr(*answers, "exit", 0)) return ToolResult{code, "", ""};

  const fs::path payload = call.world.root() + "/tmp/is-usbip";
  if (Error e = unpackPayload(call, payload)) return stateFailure(call, e);
  // `scoped` is false, so the filter is staged in the driver store and not put beside the system's
  // drivers.
  Install in{call, payload, *dir, *log, false, {}, ""};
  std::optional<std::string> failure;
  for (Step step : {copyProgramFiles, installController, filterImageAndService, bindFilterToClass, registerProduct}) {
    // The assignment is intended: it keeps the error text for the log and ends the loop as soon as
    // there is one.
    if ((failure = step(in))) break;
  }
  std::error_code ec;
  // The payload goes away after success and failure alike, and an error in removing it does not
  // change the result.
  fs::remove_all(payload, ec);
  if (Error e = writeSetupLog(in, failure, valueOr(*answers, "restart", false))) return stateFailure(call, e);
  // Inno Setup's exit code for a failure during the installation itself.
  return failure ? ToolResult::fail(7, "", "") : ToolResult::ok();
}

ToolResult installImporter(const ToolCall& call, const std::vector<std::string>& args) {
  if (args.size() != 4) return ToolResult::fail(1, "", "install.ps1: four arguments expected\n");
  // Any fourth argument other than exactly "scoped" selects the driver store variant.
  Install in{call, args[0], args[1], args[2], args[3] == "scoped", {}, ""};
  std::optional<std::string> failure;
  // The preconditions stand before every change, and the hub comes last because it needs both the
  // controller and the registered filter service.
  for (Step step : {checkScopedPreconditions, copyProgramFiles, installController, filterImageAndService, bindFilterToHub}) {
    if ((failure = step(in))) break;
  }
  // Written before the outcome is returned, so a failed install leaves its log too. If the log
  // cannot be written, that error replaces the installation's own result.
  if (Error e = writeTranscript(in, failure)) return stateFailure(call, e);
  if (failure) return ToolResult::fail(1, in.out, *failure + "\n");
  return ToolResult::ok(in.out);
}

}  // namespace dorv::simtool
