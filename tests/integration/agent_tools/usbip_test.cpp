/*
 * Runs the agent's usbip and usbipd calls against the simulated tools and checks both the results
 * and the error texts. For the import tests the fixture starts an exporter inside the test
 * process; attach connects to its TCP port and returns a virtual port, which importedHas and
 * detach then take. Tests change what the tools answer through vhci.json and faults.json, and the
 * agent's command line through an environment variable. That variable belongs to the whole
 * process, so it is unset after each import test.
 */
#include "agent/tools/usbip.h"

#include <gtest/gtest.h>

#include "agent/tools/run.h"
#include "agent/tools/tool_paths.h"
#include "agent/tools/usbipd.h"
#include "sim/usbip/usbipd_thread.h"
#include "support/env_var.h"
#include "tools_fixture.h"

namespace dorv::agent::tools {
namespace {

using testing::await;
using testing::ToolsWorld;

// An exporter for the simulated usbip-win2 to import from: a loopback device, bus id 2-1.
class Importing : public ToolsWorld {
 protected:
  Importing() {
    usbipsim::UsbipdOptions o;
    o.devices = {{.busid = "2-1",
                  .kind = usbipsim::ExportedDevice::Kind::Loopback,
                  .idVendor = 0x1209,
                  .idProduct = 0x0001,
                  .product = "Loopback",
                  .bound = true}};
    // Port 0 lets the system pick a free one, so tests have to ask tcp() for the real number.
    o.server.port = 0;
    exporter = std::make_unique<usbipsim::UsbipdThread>(std::move(o));
  }
  // Done here so that the variable is cleared even when a failed ASSERT leaves the test early.
  ~Importing() override { dorv::testing::unsetEnvVar("DORV_USBIP_RECEIVE_MODE"); }

  int tcp() const { return exporter->port(); }
  void vhci(const std::string& key, nlohmann::json value) {
    pc.editState("vhci.json", [&](auto& v) { v[key] = std::move(value); });
  }

  std::unique_ptr<usbipsim::UsbipdThread> exporter;
};

TEST_F(Importing, AttachGivesTheVirtualPortThatUsbipPortThenLists) {
  // A port of 0 here means that the exporter didn't start.
  ASSERT_NE(tcp(), 0) << exporter->startError().message();
  auto port = await(attach(Context::background(), tcp(), "2-1"));
  ASSERT_TRUE(port) << port.error().message();
  EXPECT_TRUE(await(importedHas(Context::background(), *port, tcp(), "2-1")));
  // Each of these three calls changes one value, the virtual port, the TCP port or the bus id: all
  // of them have to match.
  EXPECT_FALSE(await(importedHas(Context::background(), *port + 1, tcp(), "2-1")));
  EXPECT_FALSE(await(importedHas(Context::background(), *port, tcp() + 1, "2-1")));
  EXPECT_FALSE(await(importedHas(Context::background(), *port, tcp(), "2-2")));

  // An Error converts to true when there is one, so EXPECT_FALSE means that the detach worked.
  EXPECT_FALSE(await(detach(Context::background(), *port)));
  EXPECT_FALSE(await(importedHas(Context::background(), *port, tcp(), "2-1")));
  Error again = await(detach(Context::background(), *port));
  EXPECT_EQ(again.message(),
            "usbip.exe detach: exit status 1: usbip: error: invalid port " + std::to_string(*port));

  // The sentence form of usbip-win2's answer gives the port as well.
  vhci("info_output", true);
  auto next = await(attach(Context::background(), tcp(), "2-1"));
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_TRUE(await(importedHas(Context::background(), *next, tcp(), "2-1")));
  EXPECT_FALSE(await(detach(Context::background(), *next)));
}

TEST_F(Importing, StopAttachReachesUsbipWithTheListenerAndBusId) {
  RunResult stopped = await(stopAttach(Context::background(), 50123, "2-1"));
  // No attach comes first: the simulated usbip just notes the request under "stopped" in
  // vhci.json, where the test reads it back.
  EXPECT_FALSE(stopped.err) << stopped.err.message();
  EXPECT_EQ(stopped.output, "stopped\n");
  EXPECT_EQ(pc.state("vhci.json")["stopped"],
            nlohmann::json::parse(R"([{"tcp":50123,"busid":"2-1"}])"));
}

TEST_F(Importing, AFailedOrUnreadableAttachIsAnError) {
  vhci("busy_times", 1);
  auto busy = await(attach(Context::background(), tcp(), "2-1"));
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().message(),
            "usbip.exe --tcp-port: exit status 1: usbip: error: Device busy (exported)");

  // Exit status 0 isn't enough: an answer with no port in it is an error too. The text is quoted
  // without its leading spaces and line end.
  fault("usbip attach", {{"exit", 0}, {"out", "  usbip: info: all is well\n"}});
  auto garbage = await(attach(Context::background(), tcp(), "2-1"));
  ASSERT_FALSE(garbage);
  EXPECT_EQ(garbage.error().message(), "usbip attach: unexpected output: usbip: info: all is well");

  fault("usbip port", {{"exit", 1}, {"out", "usbip: error: no vhci\n"}});
  // When `usbip port` itself fails, the answer is a plain false, so a caller can't tell it from a
  // device that isn't imported.
  EXPECT_FALSE(await(importedHas(Context::background(), 1, tcp(), "2-1")));
}

TEST_F(Importing, TheReceiveModeIsAddedOnlyForTheExactNames) {
  struct Case {
    std::string value;
    std::vector<std::string> args;
  };
  // The match is exact: a capital letter, a trailing space or an unknown word gives no arguments
  // at all, and the value isn't passed on to usbip.
  const std::vector<Case> cases = {
      {"zero-copy", {"--receive-mode", "zero-copy"}},
      {"low-latency", {"--receive-mode", "low-latency"}},
      {"Zero-Copy", {}},
      {"zero-copy ", {}},
      {"fast", {}},
  };
  for (const auto& c : cases) {
    dorv::testing::setEnvVar("DORV_USBIP_RECEIVE_MODE", c.value);
    EXPECT_EQ(receiveMode(), c.args) << c.value;
  }
  dorv::testing::unsetEnvVar("DORV_USBIP_RECEIVE_MODE");
  EXPECT_TRUE(receiveMode().empty());

  // The simulated usbip refuses any other command line, so the attach shows the words' place.
  dorv::testing::setEnvVar("DORV_USBIP_RECEIVE_MODE", "low-latency");
  auto port = await(attach(Context::background(), tcp(), "2-1"));
  ASSERT_TRUE(port) << port.error().message();
  auto logged = logs->withMessage("usbip attach");
  ASSERT_FALSE(logged.empty());
  EXPECT_EQ(std::get<std::string>(*dorv::testing::LogCapture::attr(logged.back(), "receive_mode")),
            "low-latency");
  EXPECT_FALSE(await(detach(Context::background(), *port)));
}

TEST_F(ToolsWorld, VersionsAreTheBareNumbersOfEitherTool) {
  EXPECT_EQ(await(versionOf(usbipdExe())), "5.3.0");
  // usbip-win2 knows only `version` and wraps it in its name.
  EXPECT_EQ(await(importerVersion()), "0.9.8.1");
  // No program path gives an empty version, not an error.
  EXPECT_EQ(await(versionOf("")), "");
  // Both spellings are made to fail, as an answer to either one could still supply a version.
  fault("usbipd --version", {{"exit", 1}});
  fault("usbipd version", {{"exit", 1}});
  EXPECT_EQ(await(versionOf(usbipdExe())), "");
}

TEST_F(ToolsWorld, TheSimulatedToolsRefuseOtherCommandLines) {
  // This gives the other tests their weight: since the simulated tools turn down near misses such
  // as `-b`, a call that succeeds elsewhere has used a command line they know.
  for (const auto& [program, args] : std::vector<std::pair<std::string, std::vector<std::string>>>{
           {usbipdExe(), {"list"}},
           {usbipdExe(), {"bind", "-b", "1-3"}},
           {usbipExe(), {"attach", "--remote", "127.0.0.1", "--bus-id", "1-3"}},
           {usbipExe(),
            {"--tcp-port", "1", "attach", "--remote", "127.0.0.1", "--bus-id", "1-3",
             "--terse"}}}) {
    RunResult r = await(run(Context::background(), std::chrono::seconds(15), program, args));
    ASSERT_TRUE(r.err) << args[0];
    EXPECT_NE(r.err.message().find("unsupported command"), std::string::npos) << r.err.message();
  }
}

}  // namespace
}  // namespace dorv::agent::tools
