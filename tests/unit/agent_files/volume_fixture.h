#pragma once

// Two volumes of a shared drive beside a folder outside them, and a file server offering the
// volumes, reached through an in-memory connection.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "agent/files/file_server.h"
#include "net/memory_pipe.h"
#include "platform/sim/sim_file_security.h"

namespace dorv::agent::files {

namespace fs = std::filesystem;

class VolumeFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = fs::temp_directory_path() /
            ("files-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(base_);
    fs::create_directories(vol("E") / "docs/sub");
    fs::create_directories(vol("F"));
    fs::create_directories(base_ / "outside");
    writeFile(base_ / "outside/secret.txt", kSecret);
    writeFile(vol("E") / "docs/a.txt", "hello world\n");
    writeFile(vol("F") / "f.txt", "on F");
    fs::create_symlink(base_ / "outside", vol("E") / "link");
    fs::create_symlink(base_ / "outside/secret.txt", vol("E") / "filelink");
    fs::create_symlink(vol("E") / "docs", vol("E") / "inlink");
    ASSERT_EQ(::mkfifo((vol("E") / "fifo").c_str(), 0644), 0);
  }
  void TearDown() override { fs::remove_all(base_); }

  fs::path vol(const std::string& name) const { return base_ / "vols" / name; }

  static void writeFile(const fs::path& p, std::string_view bytes) {
    std::ofstream(p, std::ios::binary) << bytes;
  }
  static std::string readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  FileServer server(bool write = false) {
    return FileServer({{"E", vol("E").string() + "/"}, {"F", vol("F").string() + "/"}}, write, files_);
  }

  static constexpr std::string_view kSecret = "SECRET outside the volume";

  fs::path base_;
  plat::sim::SimFileSecurity files_{plat::sim::World()};
};

}  // namespace dorv::agent::files
