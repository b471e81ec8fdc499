/*
 * Checks the exit code and both output streams of wait-components for different contents of
 * components.json. The command waits on a manual clock, so runWaiting keeps moving that clock
 * while the command runs on a second thread. A timeout therefore costs little real time.
 */
#include <gtest/gtest.h>

#include <thread>

#include "base/clock.h"
#include "data_dir_fixture.h"
#include "platform/host.h"
#include "support/sim_world.h"

namespace dorv::app {
namespace {

using namespace std::chrono_literals;

class WaitComponentsCommand : public DataDirTest {
 protected:
  void SetUp() override {
    DataDirTest::SetUp();
    // Same text as the stamp in the test's components file. A set that succeeds returns an empty
    // error, hence ASSERT_FALSE.
    ASSERT_FALSE(plat::host().registry->set(plat::Hive::LocalMachine, "Software\\Kestram\\DORV", "Stamp",
                                            plat::RegValue::ofSz("2026-12-15 0.6.49"), plat::RegView::Reg64));
  }

  // Runs the command on a thread of its own while this one moves the clock to every wait.
  Outcome runWaiting(std::vector<std::string> argv) {
    Outcome outcome{};
    std::atomic<bool> done{false};
    std::thread command([&] {
      outcome = run(argv);
      done = true;
    });
    // The short real sleep gives the command's thread time to register its next wait. The flag is
    // set after the outcome is stored, and the join comes before the outcome is returned.
    while (!done) {
      if (auto next = clock->next()) clock->advance(*next - clock->now());
      std::this_thread::sleep_for(1ms);
    }
    command.join();
    return outcome;
  }

  testing::SimWorld pc{{.devices = {}}};
  timing::ScopedManualClock clock;
};

TEST_F(WaitComponentsCommand, EndsAsTheComponentsFileSays) {
  struct Case {
    std::string name;
    std::string file;  // empty: no file
    int code;
    std::string out, err;
  };
  const std::string stamp = R"("stamp": "2026-12-15 0.6.49", "checked": "2026-12-15 0.6.49")";
  // The tries count separates two cases: a broken importer with one try ends the wait as an error,
  // while one without tries is still listed as installing until the timeout.
  for (const Case& tc : std::vector<Case>{
           {"ready", "{" + stamp + R"(, "components": {"exporter": {}, "importer": {"state": "off"}}})", 0,
            "components: ok\n", ""},
           {"failed", "{" + stamp + R"(, "components": {"importer": {"state": "broken", "error": "USBIP_MISSING", "tries": 1}}})",
            1, "", "error: importer: broken USBIP_MISSING\n"},
           {"still installing", "{" + stamp + R"(, "components": {"exporter": {"state": "installing"},
             "importer": {"state": "broken", "error": "USBIP_MISSING"}}})",
            1, "installing: exporter\ninstalling: importer\n", "error: TIMEOUT: exporter, importer\n"},
           {"torn", "{" + stamp + R"(, "components": {"exp)", 1, "",
            "error: TIMEOUT: " + file("components.json") + ": components file: not valid JSON\n"},
       }) {
    write("components.json", tc.file);
    Outcome got = runWaiting({"dorv-agent", "wait-components"});
    EXPECT_EQ(got.code, tc.code) << tc.name;
    EXPECT_EQ(got.out, tc.out) << tc.name;
    EXPECT_EQ(got.err, tc.err) << tc.name;
  }
}

// Uses run and not runWaiting: nothing moves the clock here, so the usage error has to come before
// any wait.
TEST_F(WaitComponentsCommand, TakesNoArguments) {
  Outcome got = run({"dorv-agent", "wait-components", "--now"});
  EXPECT_EQ(got.code, 2);
  EXPECT_EQ(got.err, "usage: dorv-agent wait-components\n");
}

}  // namespace
}  // namespace dorv::app
