/*
 * Redirects two pieces of process-wide state for the length of a test, the machine file path and
 * the log sink. SetUp points them at a new directory and a recording sink; TearDown puts the old
 * sink back and clears the path, so a subclass that overrides either has to call the base version.
 * The platform fakes are independent of that: a test assigns them to a plat::Host, installs it
 * with plat::ScopedHost, and steers the answers through their public fields.
 */
#pragma once

// A data folder in a fresh temporary directory, captured log records and a platform host whose
// facilities the test fills in.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/state/data_files.h"
#include "base/crypto.h"
#include "base/log.h"
#include "platform/host.h"

namespace dorv::agent::testing {

// The mutex lets records come in from other threads while the test reads them.
class CaptureSink : public log::Sink {
 public:
  void write(const log::Record& r) override {
    std::lock_guard lock(mu_);
    records_.push_back(r);
  }
  // "LEVEL message err=..." of every record so far.
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& r : records_) {
      std::string line = std::string(log::levelName(r.level)) + " " + r.message;
      for (const auto& a : r.attrs) {
        // Attributes whose value is not a string are left out of the line.
        if (const auto* s = std::get_if<std::string>(&a.value)) line += " " + a.key + "=" + *s;
      }
      out.push_back(line);
    }
    return out;
  }
  // Matches the start of a line, so "WARN claim file err=" fits whatever the error text is. It
  // must not hold mu_ itself: lines() locks it, and std::mutex is not recursive.
  bool has(std::string_view levelAndMessage) {
    for (const auto& line : lines()) {
      if (line.rfind(levelAndMessage, 0) == 0) return true;
    }
    return false;
  }

 private:
  std::mutex mu_;
  std::vector<log::Record> records_;
};

class DataFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    // The random suffix keeps tests that run at the same time, or a folder left by a crashed run,
    // from meeting in one directory.
    dir = std::filesystem::temp_directory_path() / ("dorv-state-" + randomHex(6));
    std::filesystem::create_directories(dir);
    setMachineFilePath((dir / "machine.json").string());
    previousSink = log::sink();
    log::setSink(logs);
  }
  void TearDown() override {
    log::setSink(previousSink);
    setMachineFilePath("");
    // Also takes the subfolders some tests create in place of a file.
    std::filesystem::remove_all(dir);
  }
  std::string file(const char* name) const { return (dir / name).string(); }

  std::filesystem::path dir;
  std::shared_ptr<CaptureSink> logs = std::make_shared<CaptureSink>();
  std::shared_ptr<log::Sink> previousSink;
};

struct FakeSessions : plat::Sessions {
  std::map<uint32_t, uint32_t> sessionOf;  // pid → session; missing: the lookup fails
  std::optional<uint32_t> console;
  std::map<uint32_t, bool> admins;  // pid → member; missing: the check fails

  std::optional<uint32_t> consoleSession() override { return console; }
  Result<uint32_t> sessionOfProcess(uint32_t pid) override {
    auto it = sessionOf.find(pid);
    if (it == sessionOf.end()) return Error::make("no such process");
    return it->second;
  }
  Result<bool> processInAdmins(uint32_t pid) override {
    auto it = admins.find(pid);
    if (it == admins.end()) return Error::make("access denied");
    return it->second;
  }
  Result<std::unique_ptr<plat::ProcessHandle>> launchInSession(uint32_t, const std::string&,
                                                               const std::vector<std::string>&) override {
    return Error::make("not in this test");
  }
};

// Answers mostly with fixed values; version and oemText may be changed between calls, and version
// may hold an error to make osVersion fail.
struct FakeSysInfo : plat::SysInfo {
  Result<plat::OsVersion> version = plat::OsVersion{10, 0, 19045};
  bool workstation = true;
  std::string oemText;  // what decodeOem answers

  Result<plat::OsVersion> osVersion() override { return version; }
  bool isWorkstation() override { return workstation; }
  Result<std::string> hostName() override { return std::string("pc"); }
  std::string userDefaultLocaleName() override { return "en-US"; }
  std::vector<std::string> userPreferredUiLanguages() override { return {}; }
  int64_t bootTimeUnix() override { return 0; }
  std::string decodeOem(std::string_view) override { return oemText; }
  bool stdoutIsConsole() override { return false; }
  plat::SelfStats selfStats() override { return {}; }
  bool namedMutexExists(std::string_view) override { return false; }
  Result<std::string> fileVersion(const std::string&) override { return Error::make("none"); }
};

struct FakeEnv : plat::Env {
  // std::less<> allows find with a string_view, without building a std::string key.
  std::map<std::string, std::string, std::less<>> vars;

  std::optional<std::string> getenv(std::string_view name) override {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  }
  Result<std::string> exePath() override { return Error::make("not in this test"); }
  std::string tempDir() override { return "/tmp"; }
  Result<std::string> userConfigDir() override { return Error::make("not in this test"); }
  void onInterrupt(std::function<void()>) override {}
};

}  // namespace dorv::agent::testing
