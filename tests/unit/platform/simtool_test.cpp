// The fake Windows tools, run as the agent runs them: through the process runner, at their
// paths in the world's Windows folders.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "base/files.h"

#include "platform/sim/posix_runner.h"
#include "platform/sim/sim_host.h"
#include "support/sim_world.h"

namespace dorv::plat {
namespace {

using namespace std::chrono_literals;

// Relative to fs/ like the other tool paths here, because runTool resolves it with fsPath.
const std::string kPs =
    "Windows/System32/WindowsPowerShell/v1.0/powershell.exe";

// One command line with what it must yield. The tests fill it by position, so the order of the
// members is part of its use: tool, args, exit, contains, then the input if there is one. An empty
// `contains` accepts any output, because finding an empty string succeeds at position 0.
struct ToolRun {
  std::string tool;  // relative to fs/
  std::vector<std::string> args;
  int exit;
  std::string contains;  // expected in the merged output
  std::string stdinData = "";
};

// Runs the tool through the host's own runner and hands back the raw outcome. `exit` and
// `contains` are not looked at here, so a test that calls this directly has to check the result
// itself.
RunOutcome runTool(testing::SimWorld& pc, const ToolRun& t, timing::Duration timeout = 10s) {
  RunRequest request;
  request.program = pc.fsPath(t.tool);
  request.args = t.args;
  request.stdinData = t.stdinData;
  request.timeout = timeout;
  return pc.host().runner->run(request, Context::background());
}

// Runs the rows in order on one world, so a row may depend on the state an earlier row left:
// reordering them can change the expected exit codes. The checks are EXPECTs, so a failed row does
// not stop the later ones, and the command line is rebuilt to show which row it was.
void expectRuns(testing::SimWorld& pc, const std::vector<ToolRun>& runs) {
  for (const auto& t : runs) {
    auto r = runTool(pc, t);
    std::string line = t.tool;
    for (const auto& a : t.args) line += " " + a;
    EXPECT_TRUE(r.started) << line << ": " << r.sysErr.message();
    EXPECT_EQ(r.exitCode, t.exit) << line << "\n" << r.out;
    EXPECT_NE(r.out.find(t.contains), std::string::npos) << line << "\n" << r.out;
  }
}

// Follows one rule through its life: setting it fails while it does not exist, adding it makes the
// same `set` succeed, and deleting it works once. Deleting a rule that was never added is an error
// with exit code 1.
TEST(SimTools, Netsh) {
  testing::SimWorld pc;
  const std::string netsh = "Windows/System32/netsh.exe";
  // Passed as a single argument that contains spaces and quotes, and expected back unchanged as
  // the rule's text.
  const std::string lan = "dir=in action=allow protocol=TCP localport=3242 program=\"C:\\D\\dorv-agent.exe\" enable=yes";
  // The third row gives the whole command as one argument and must be understood like the split
  // form. The fourth changes a rule that no row adds, so the world has to start with a `usbipd`
  // rule.
  expectRuns(pc, {
      {netsh, {"advfirewall", "firewall", "set", "rule", "name=DORV-LAN", "new", lan}, 1, "No rules match the specified criteria."},
      {netsh, {"advfirewall", "firewall", "add", "rule", "name=DORV-LAN", lan}, 0, "Ok."},
      {netsh, {"advfirewall firewall set rule name=DORV-LAN new " + lan}, 0, "Updated 1 rule(s)."},
      {netsh, {"advfirewall", "firewall", "set", "rule", "name=usbipd", "new", "enable=no"}, 0, "Updated 1 rule(s)."},
      {netsh, {"advfirewall", "firewall", "delete", "rule", "name=DORV-mDNS"}, 1, "No rules match"},
      {netsh, {"advfirewall", "firewall", "show", "rule", "name=all"}, 1, "unsupported command"},
  });
  // Two rules remain: the world's own, now disabled by `enable=no`, and the added one after it.
  // The failed `set` and `delete` rows must not have left a rule behind.
  auto rules = pc.state("firewall.json")["rules"];
  ASSERT_EQ(rules.size(), 2u);
  EXPECT_EQ(rules[0]["name"], "usbipd");
  EXPECT_EQ(rules[0]["enabled"], false);
  EXPECT_EQ(rules[1]["text"], lan);
  expectRuns(pc, {{netsh, {"advfirewall", "firewall", "delete", "rule", "name=DORV-LAN"}, 0, "Deleted 1 rule(s)."}});
}

// A fault is looked up by tool, verb and target, and replaces the output, exit code or speed of
// that one command. Other targets of the same tool keep working, as the DORV-mDNS row shows.
TEST(SimTools, InjectedFaultsOutputDelayAndOemBytes) {
  testing::SimWorld pc({.oemCodePage = 866});
  // `times` limits how often a fault strikes: with 1, the first add of DORV-LAN fails and the
  // second succeeds. `out_hex` carries output that is not valid UTF-8 and so could not stand in
  // the JSON as text.
  pc.setState("faults.json",
              {{"netsh add DORV-LAN", {{"exit", 1}, {"out", "The requested operation requires elevation (Run as administrator)."}, {"times", 1}}},
               {"usbipd bind 1-4", {{"exit", 1}, {"out_hex", "8ee8a8a1aaa0"}}},
               {"usbipd unbind 1-5", {{"exit", 0}, {"delay_ms", 5000}}}});
  const std::string netsh = "Windows/System32/netsh.exe";
  expectRuns(pc, {
      {netsh, {"advfirewall", "firewall", "add", "rule", "name=DORV-LAN", "x"}, 1, "requires elevation"},
      {netsh, {"advfirewall", "firewall", "add", "rule", "name=DORV-LAN", "x"}, 0, "Ok."},  // used up
      {netsh, {"advfirewall", "firewall", "add", "rule", "name=DORV-mDNS", "x"}, 0, "Ok."},
  });
  auto oem = runTool(pc, {"Program Files/usbipd-win/usbipd.exe", {"bind", "--busid", "1-4"}, 1, ""});
  // The runner must pass on the tool's bytes untouched. Only decodeOem, using the world's code
  // page 866, turns the six bytes into six Cyrillic letters.
  EXPECT_EQ(oem.out, "\x8e\xe8\xa8\xa1\xaa\xa0");
  EXPECT_EQ(pc.host().sysInfo->decodeOem(oem.out), "Ошибка");
  // The fault delays the tool by 5000 ms and the runner allows it 200 ms, so the run has to end as
  // timed out. The exit code 0 in the braces only fills the member and is not checked.
  auto hung = runTool(pc, {"Program Files/usbipd-win/usbipd.exe", {"unbind", "--busid", "1-5"}, 0, ""}, 200ms);
  EXPECT_TRUE(hung.timedOut);
}

TEST(SimTools, UsbipdCommandLine) {
  testing::SimWorld pc;
  const std::string usbipd = "Program Files/usbipd-win/usbipd.exe";
  // A device that is bound but not plugged in has no bus ID to name it by, so the rows below
  // unbind it by its GUID.
  pc.editState("devtree.json", [](auto& d) {
    d["usbipd_unplugged"] = {{{"instance_id", "USB\\VID_1234&PID_0001\\SER1"}, {"persisted_guid", "{0a0b0c0d-0000-0000-0000-000000000001}"}}};
  });
  // The GUID is stored in lower case and first unbound in upper case, so the comparison must
  // ignore case. The second unbind spells it exactly as stored and still fails, because the first
  // one already removed the binding.
  expectRuns(pc, {
      {usbipd, {"--version"}, 0, "5.3.0+42.Branch.master.Sha.0a1b2c3"},
      {usbipd, {"bind", "--busid", "1-3"}, 0, ""},
      {usbipd, {"bind", "--busid", "9-9"}, 1, "usbipd: error: There is no device with busid '9-9'."},
      {usbipd, {"unbind", "--guid", "{0A0B0C0D-0000-0000-0000-000000000001}"}, 0, ""},
      {usbipd, {"unbind", "--guid", "{0a0b0c0d-0000-0000-0000-000000000001}"}, 1, "error"},
      {usbipd, {"list"}, 1, "unsupported command"},
  });
  // Reads the state the rows above left. Only 1-3 was bound, so it alone may have a persisted
  // GUID, and it has no client address because nobody has attached it. The unplugged device would
  // show up here as a further entry with a GUID if its unbind had not worked.
  auto r = runTool(pc, {usbipd, {"state"}, 0, ""});
  auto doc = nlohmann::json::parse(r.out);
  ASSERT_EQ(doc["Devices"].size(), 3u);
  for (const auto& d : doc["Devices"]) {
    if (d["BusId"] == "1-3") {
      EXPECT_TRUE(d["PersistedGuid"].is_string());
      EXPECT_EQ(d["InstanceId"], "USB\\VID_0781&PID_5567\\4C530001");
      EXPECT_TRUE(d["ClientIPAddress"].is_null());
    } else {
      EXPECT_TRUE(d["PersistedGuid"].is_null());
    }
  }
  // With this flag set the tool prints something that does not parse as JSON, which lets other
  // tests feed a reader of the state broken output.
  pc.editState("devtree.json", [](auto& d) { d["state_garbage"] = true; });
  EXPECT_FALSE(nlohmann::json::accept(runTool(pc, {usbipd, {"state"}, 0, ""}).out));
}

TEST(SimTools, UsbipCommandLine) {
  testing::SimWorld pc;
  const std::string usbip = "Program Files/USBip/usbip.exe";
  // Port 1 is in use from the start, importing 1-3 over TCP port 50123. `busy_times` makes one
  // attach fail as busy.
  pc.setState("vhci.json", {{"ports", {{"1", {{"tcp", 50123}, {"busid", "1-3"}, {"vidpid", "0781:5567"}}}}}, {"busy_times", 1}});
  // The attach takes the one busy answer. Port 7 was never in use, so detaching it is an error,
  // while port 1 is freed without output. The version is given for `version` only; the dashed
  // spelling is refused.
  expectRuns(pc, {
      {usbip, {"version"}, 0, "usbip (0.9.8.1)"},
      {usbip, {"--version"}, 1, "usbip: unknown option '--version'"},
      {usbip, {"port"}, 0, "Port 01: <Port in Use>"},
      {usbip, {"port"}, 0, "127.0.0.1:50123/1-3"},
      {usbip, {"--tcp-port", "50124", "attach", "--remote", "127.0.0.1", "--bus-id", "1-4", "--once", "--terse"}, 1,
       "usbip: error: Device busy (exported)"},
      {usbip, {"--tcp-port", "50123", "attach", "--remote", "127.0.0.1", "--bus-id", "1-3", "--stop"}, 0, "stopped"},
      {usbip, {"detach", "--port", "7"}, 1, "usbip: error: invalid port 7"},
      {usbip, {"detach", "--port", "1"}, 0, ""},
      {usbip, {"attach", "-r", "10.0.0.1"}, 1, "unsupported command"},
  });
  // Port 1 was the only one in use, so its detach empties the list. It also shows that the attach
  // refused as busy did not leave a port behind.
  EXPECT_TRUE(pc.state("vhci.json")["ports"].empty());
}

// Runs the device commands in both of their forms, pnputil and PowerShell, and then reads the
// device tree to see that both changed the same nodes.
TEST(SimTools, PnputilAndPowerShellDeviceCommands) {
  testing::SimWorld pc({.devices = {"flash", "keyboard", "bluetooth"}});
  const std::string pnputil = "Windows/System32/pnputil.exe";
  const std::string kb = "USB\\VID_413C&PID_2113\\5&2a1b&0&4";
  // The order matters for the two removals: the first takes the node away, so the second cannot
  // find it. In a single-quoted PowerShell string a doubled quote stands for one, so the fifth row
  // asks for `USB\NO'NE`, a device that does not exist. A script the tool does not recognise ends
  // with exit code 1 and a message, so a changed command in the agent cannot pass unnoticed.
  expectRuns(pc, {
      {pnputil, {"/disable-device", kb}, 0, "Device disabled successfully."},
      {pnputil, {"/remove-device", "ROOT\\USB\\0000"}, 0, "Device removed successfully."},
      {pnputil, {"/remove-device", "ROOT\\USB\\0000"}, 1, "The system cannot find the file specified."},
      {kPs, {"-NoProfile", "-NonInteractive", "-Command", "Disable-PnpDevice -InstanceId 'USB\\VID_0781&PID_5567\\4C530001' -Confirm:$false -EA Stop"}, 0, ""},
      {kPs, {"-NoProfile", "-NonInteractive", "-Command", "Disable-PnpDevice -InstanceId 'USB\\NO''NE' -Confirm:$false -EA Stop"}, 1, ""},
      {kPs, {"-NoProfile", "-NonInteractive", "-Command", "(Get-PnpDevice -PresentOnly -InstanceId 'USB\\VID_413C*' -EA SilentlyContinue).InstanceId"}, 0, kb},
      {kPs, {"-NoProfile", "-NonInteractive", "-Command", "Get-PnpDevice -PresentOnly -Class Bluetooth -InstanceId 'USB\\*' -ErrorAction SilentlyContinue | ? Status -eq OK | % { pnputil /restart-device $_.InstanceId | Out-Null; $_.InstanceId }"}, 0, "USB\\VID_8087&PID_0026"},
      {kPs, {"-NoProfile", "-NonInteractive", "-Command", "Get-Process"}, 1, "simtool: unrecognised PowerShell command"},
      {kPs, {"-Command", "Get-Date"}, 1, "simtool: unrecognised PowerShell command"},
  });
  auto nodes = pc.state("devtree.json")["nodes"];
  // Windows reports problem code 22 for a disabled device. The keyboard got it through pnputil,
  // the flash disk through PowerShell.
  EXPECT_EQ(nodes[kb]["status"]["problem"], 22);
  EXPECT_EQ(nodes["USB\\VID_0781&PID_5567\\4C530001"]["status"]["problem"], 22);
  EXPECT_FALSE(nodes.contains("ROOT\\USB\\0000"));
  EXPECT_FALSE(nodes.contains("USB\\ROOT_HUB30\\5&aa&0&0"));
  // The restart is recorded with the full instance ID, where the row above looked only for its
  // beginning. Comparing the whole list also shows that no other device was restarted.
  EXPECT_EQ(pc.state("devtree.json")["restarted"], nlohmann::json({"USB\\VID_8087&PID_0026\\5&3c1d&0&10"}));
}

TEST(SimTools, PowerShellQueriesAndHubRestart) {
  testing::SimWorld pc;
  // The event is expected in the query for the last minute below although its `at_unix` is 0.
  pc.editState("devtree.json", [](auto& d) {
    d["events"] = {{{"at_unix", 0}, {"message", "The application explorer.exe with process id 7140 stopped the removal"}}};
  });
  const std::string disk = "USBSTOR\\DISK&VEN_SANDISK&PROD_CRUZER_BLADE&REV_1.00\\4C530001&0";
  // The script reads the instance IDs as a JSON array from its standard input, not from the
  // command line.
  auto q = runTool(pc, {kPs, {"-NoProfile", "-NonInteractive", "-Command", "$ids = [Console]::In.ReadToEnd() | ConvertFrom-Json; Get-CimInstance Win32_DiskDrive"}, 0, "",
                        nlohmann::json::array({disk, "USBSTOR\\NONE"}).dump()});
  ASSERT_EQ(q.exitCode, 0) << q.out;
  // Compares the whole answer: the known disk comes back keyed by its instance ID, and the unknown
  // `USBSTOR\NONE` is left out instead of failing the query.
  EXPECT_EQ(nlohmann::json::parse(q.out), nlohmann::json({{disk, {{"media", "Removable Media"}, {"size", 15}}}}));

  // Sets the scene for the hub restart: the filter is entered for the hub, but its driver service
  // is stopped (state 1), as it would be before the hub is started again.
  pc.editState("registry.json", [](auto& r) {
    r["HKLM"]["SYSTEM\\CurrentControlSet\\Enum\\USB\\ROOT_HUB30\\5&aa&0&0"] = {{"values", {{"UpperFilters", {{"multi", {"usbip2_filter"}}}}}}};
  });
  pc.editState("services.json", [](auto& s) { s["usbip2_filter"] = {{"type", "kernel"}, {"start", 3}, {"state", 1}}; });
  // The second row disables and enables the hub in one script, which must load the filter entered
  // above. The third finds its device by hardware ID and leaves it disabled.
  expectRuns(pc, {
      {kPs, {"-NoProfile", "-NonInteractive", "-Command", "(Get-WinEvent -FilterHashtable @{LogName='System';ProviderName='Microsoft-Windows-Kernel-PnP';Id=225;StartTime=(Get-Date).AddMinutes(-1)} -MaxEvents 5 -EA 0 | % { $_.Message }) -join ' | '"}, 0, "explorer.exe with process id 7140"},
      {kPs, {"-NoProfile", "-NonInteractive", "-Command", "$i = 'USB\\ROOT_HUB30\\5&aa&0&0'; Disable-PnpDevice -InstanceId $i -Confirm:$false -ErrorAction Stop; Enable-PnpDevice -InstanceId $i -Confirm:$false -ErrorAction Stop"}, 0, ""},
      {kPs, {"-NoProfile", "-NonInteractive", "-Command", "Get-PnpDevice -ErrorAction SilentlyContinue | ? { $_.HardwareID -contains 'ROOT\\USBIP_WIN2\\UDE' } | % { Disable-PnpDevice -InstanceId $_.InstanceId -Confirm:$false -ErrorAction Stop }"}, 0, ""},
  });
  // After the restart the filter is on top of the hub's stack and its service has gone from
  // stopped (1) to running (4).
  EXPECT_EQ(pc.state("devtree.json")["nodes"]["USB\\ROOT_HUB30\\5&aa&0&0"]["stack"][0], "\\Driver\\usbip2_filter");
  EXPECT_EQ(pc.state("services.json")["usbip2_filter"]["state"], 4);
  // The disabled device shows problem 22 until the enable script below sets it back to 0.
  EXPECT_EQ(pc.state("devtree.json")["nodes"]["ROOT\\USB\\0000"]["status"]["problem"], 22);
  expectRuns(pc, {{kPs, {"-NoProfile", "-NonInteractive", "-Command", "Get-PnpDevice -ErrorAction SilentlyContinue | ? { $_.HardwareID -contains 'ROOT\\USBIP_WIN2\\UDE' } | % { Enable-PnpDevice -InstanceId $_.InstanceId -Confirm:$false -ErrorAction Stop }"}, 0, ""}});
  EXPECT_EQ(pc.state("devtree.json")["nodes"]["ROOT\\USB\\0000"]["status"]["problem"], 0);
}

TEST(SimTools, PowerShellToastIsRecordedForItsApplicationId) {
  testing::SimWorld pc;
  // One script, split over several literals only for its width. The application ID stands in the
  // script itself, while the toast's XML comes through standard input.
  const std::string script =
      "[Console]::InputEncoding = [Text.Encoding]::UTF8; "
      "[Windows.Data.Xml.Dom.XmlDocument,Windows.Data.Xml.Dom.XmlDocument,ContentType=WindowsRuntime] | Out-Null; "
      "[Windows.UI.Notifications.ToastNotificationManager,Windows.UI.Notifications,ContentType=WindowsRuntime] | Out-Null; "
      "$x = New-Object Windows.Data.Xml.Dom.XmlDocument; $x.LoadXml([Console]::In.ReadToEnd()); "
      "[Windows.UI.Notifications.ToastNotificationManager]::CreateToastNotifier('DORV.Client').Show("
      "[Windows.UI.Notifications.ToastNotification]::new($x))";
  const std::string xml = "<toast><visual><binding template=\"ToastGeneric\"><text>Linkvane</text><text>Body</text></binding></visual></toast>";
  // The same script runs twice, the second time without input, which must fail.
  expectRuns(pc, {{kPs, {"-NoProfile", "-NonInteractive", "-Command", script}, 0, "", xml},
                  {kPs, {"-NoProfile", "-NonInteractive", "-Command", script}, 1, "no XML"}});
  auto log = readFile(pc.root() + "/state/toasts.log");
  ASSERT_TRUE(log);
  // The log holds one JSON object per line, so the first line is cut off at the newline before it
  // is parsed. The newline count below then shows that the failed run recorded nothing.
  EXPECT_EQ(nlohmann::json::parse(log->substr(0, log->find('\n'))), nlohmann::json({{"aumid", "DORV.Client"}, {"xml", xml}}));
  EXPECT_EQ(std::count(log->begin(), log->end(), '\n'), 1);
}

TEST(SimTools, MsiexecExitCodesAndInstall) {
  // Without the exporter the world has no usbipd service, so a service found later can only come
  // from the installer.
  testing::SimWorld pc({.exporter = false});
  const std::string msiexec = "Windows/System32/msiexec.exe";
  std::string log = pc.root() + "/tmp/usbipd.log";
  // Windows Installer returns 1618 when another installation is running and 1603 for a fatal
  // error. Neither may leave the service behind.
  for (int code : {1618, 1603}) {
    pc.setState("msi.json", {{"next_exit", code}});
    expectRuns(pc, {{msiexec, {"/i", "C:\\t\\usbipd-win.msi", "/qn", "/norestart", "/l*v", log}, code, ""}});
  }
  EXPECT_FALSE(pc.state("services.json").contains("usbipd"));
  // 3010 is a success that asks for a restart, so unlike the two codes above it must install the
  // service and the program. The `/x` row gets 1639, the installer's code for a bad command line,
  // and not the prepared 3010.
  pc.setState("msi.json", {{"next_exit", 3010}, {"no_answer", true}});
  expectRuns(pc, {{msiexec, {"/i", "C:\\t\\usbipd-win.msi", "/qn", "/norestart", "/l*v", log}, 3010, ""},
                  {msiexec, {"/x", "C:\\t\\usbipd-win.msi"}, 1639, ""}});
  // Start type 2 means the service starts automatically with Windows.
  EXPECT_EQ(pc.state("services.json")["usbipd"]["start"], 2);
  EXPECT_TRUE(std::filesystem::exists(pc.fsPath("Program Files/usbipd-win/usbipd.exe")));
  EXPECT_EQ(*pc.host().sysInfo->fileVersion(pc.fsPath("Program Files/usbipd-win/usbipd.exe")), "5.3.0.0");
}

TEST(SimTools, RecordingTools) {
  testing::SimWorld pc;
  // The full path is both the argument given to icacls and the key its record is stored under.
  std::string dir = pc.fsPath("ProgramData/DORV");
  // rundll32 is understood only as the opener of a link; another entry point such as
  // Control_RunDLL ends with 1.
  expectRuns(pc, {
      {"Windows/System32/icacls.exe", {dir, "/inheritance:r", "/grant:r", "*S-1-5-18:(OI)(CI)F", "*S-1-5-32-544:(OI)(CI)F", "*S-1-5-32-545:(OI)(CI)RX"}, 0,
       "Successfully processed 1 files; Failed processing 0 files"},
      {"Windows/System32/rundll32.exe", {"url.dll,FileProtocolHandler", "https://example.test/pair"}, 0, ""},
      {"Windows/System32/rundll32.exe", {"shell32.dll,Control_RunDLL"}, 1, ""},
      {"Windows/System32/notepad.exe", {dir + "/agent.log"}, 0, ""},
  });
  // The recorded arguments begin after the folder, so the first is the switch that turns
  // inheritance off.
  EXPECT_EQ(pc.state("acl.json")[dir]["icacls"][0], "/inheritance:r");
  auto opened = readFile(pc.root() + "/state/opened.log");
  ASSERT_TRUE(opened);
  // Links opened by rundll32 and files opened by notepad end up in the same log.
  EXPECT_NE(opened->find("https://example.test/pair"), std::string::npos);
  EXPECT_NE(opened->find("agent.log"), std::string::npos);
}

}  // namespace
}  // namespace dorv::plat

namespace dorv::plat {
namespace {

TEST(SimTools, WorldCreateMakesTwoComputers) {
  // The process ID in the name keeps test processes running at the same time out of each other's
  // folders.
  auto base = std::filesystem::temp_directory_path() / ("worlds-" + std::to_string(::getpid()));
  std::filesystem::create_directories(base);
  // The runner is used directly because there is no SimWorld here: creating the worlds is what is
  // being tested.
  sim::PosixRunner runner;
  auto run = [&](std::vector<std::string> args) {
    RunRequest request;
    request.program = testing::SimWorld::simtoolPath();
    request.args = std::move(args);
    return runner.run(request, Context::background());
  };
  for (const char* host : {"PC-A", "PC-B"}) {
    std::string dir = (base / host).string();
    // Only the named devices may exist in the new world, so the checks below find the loopback
    // device but not the keyboard.
    auto r = run({"world", "create", dir, "--host", host, "--devices", "flash,loopback"});
    ASSERT_EQ(r.exitCode, 0) << r.out;
    auto host_ = sim::makeSimHost(sim::World(dir));
    EXPECT_EQ(*host_->sysInfo->hostName(), host);
    EXPECT_TRUE(host_->deviceTree->locate("USB\\VID_1209&PID_0001\\LOOP0001"));
    EXPECT_FALSE(host_->deviceTree->locate("USB\\VID_413C&PID_2113\\5&2a1b&0&4"));
    EXPECT_TRUE(std::filesystem::exists(dir + "/fs/Program Files/usbipd-win/usbipd.exe"));
  }
  // Creating a world over an existing one must be refused, so that a computer's state is not
  // overwritten by mistake.
  auto again = run({"world", "create", (base / "PC-A").string()});
  EXPECT_EQ(again.exitCode, 1);
  EXPECT_NE(again.out.find("already holds a simulated computer"), std::string::npos) << again.out;
  // Prints shell exports that point Windows variables into the world, with the value in single
  // quotes.
  auto env = run({"world", "env", (base / "PC-B").string()});
  EXPECT_NE(env.out.find("export SystemRoot='" + (base / "PC-B").string() + "/fs/Windows'"), std::string::npos) << env.out;
  auto bad = run({"world", "create", (base / "PC-C").string(), "--devices", "toaster"});
  EXPECT_EQ(bad.exitCode, 1);
  EXPECT_NE(bad.out.find("unknown device fixture"), std::string::npos) << bad.out;
  std::filesystem::remove_all(base);
}

}  // namespace
}  // namespace dorv::plat
