/*
 * Runs agent commands in-process against a private data folder. SetUp creates the folder before it
 * sets DORV_DIR, so write, run and read in a test body share one place, and TearDown undoes both.
 * A subclass with its own SetUp must call this one first.
 */
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/agent/commands.h"
#include "base/files.h"
#include "support/env_var.h"

namespace dorv::app {

// Points DORV_DIR at a fresh folder for each test and runs commands with captured output.
class DataDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("dorv-app-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // An earlier process with the same id may have died before TearDown, so its leftovers are
    // cleared first.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    testing::setEnvVar("DORV_DIR", dir_.string());
  }
  void TearDown() override {
    testing::unsetEnvVar("DORV_DIR");
    std::filesystem::remove_all(dir_);
  }

  struct Outcome {
    int code;
    std::string out, err;
  };

  Outcome run(std::vector<std::string> argv) {
    std::istringstream in;
    std::ostringstream out, err;
    Console io{in, out, err};
    int code = dispatch(argv, io);
    return {code, out.str(), err.str()};
  }

  std::string file(const std::string& name) const { return (dir_ / name).string(); }
  // A file that can't be read yields "<missing>", so a test compares plain text either way.
  std::string read(const std::string& name) const { return readFile(file(name)).valueOr("<missing>"); }
  void write(const std::string& name, const std::string& content) const {
    std::ofstream(file(name), std::ios::binary) << content;
  }

  std::filesystem::path dir_;
};

}  // namespace dorv::app
