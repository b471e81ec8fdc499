// A peer's folder walk is bounded in every way a listing can grow: files, folders and depth.

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "agent/files/copy_job.h"
#include "net/memory_pipe.h"
#include "scripted_exporter.h"
#include "support/run_task.h"

namespace dorv::agent::files {
namespace {

using namespace asio::experimental::awaitable_operators;

FileEntry folder(std::string name) { return FileEntry{.Name = std::move(name), .Dir = true}; }

Result<std::vector<FileItem>> walkScript(Script script) {
  Result<std::vector<FileItem>> out = Error::make("not run");
  testing::runTask([&](asio::any_io_executor executor) -> Task<void> {
    auto ends = net::memoryPipe(executor);
    FileConn conn(std::move(ends.first));
    std::unique_ptr<net::Stream> server = std::move(ends.second);
    auto walking = [&]() -> Task<void> {
      out = co_await walk(conn, "E/top");
      conn.close();
    };
    co_await (serveScript(std::move(server), script, 300) && walking());
  });
  return out;
}

TEST(Walk, StopsAtTheBoundsOfAFolderTree) {
  struct Case {
    std::string name;
    Script script;
  };
  const std::vector<Case> cases = {
      {"every folder holds 1000 more",
       [](const FileReq&) {
         FileResp r;
         for (int i = 0; i < 1000; ++i) r.Entries.push_back(folder("d" + std::to_string(i)));
         return r;
       }},
      {"every folder holds one deeper", [](const FileReq&) { return FileResp{.Entries = {folder("d")}}; }},
      {"more files than a job takes, a few per folder",
       [](const FileReq&) {
         FileResp r{.Entries = {folder("d")}};
         for (int i = 0; i < 1000; ++i) r.Entries.push_back(FileEntry{.Name = "f" + std::to_string(i), .Size = 1});
         return r;
       }},
  };
  for (const auto& k : cases) {
    auto walked = walkScript(k.script);
    ASSERT_FALSE(walked.ok()) << k.name;
    EXPECT_TRUE(walked.error().is(kTooManyFiles)) << k.name << ": " << walked.error().message();
  }
}

TEST(Walk, TakesATreeWithinTheBounds) {
  // Folders nested as deep as allowed, each with a file.
  auto walked = walkScript([](const FileReq& req) {
    FileResp r{.Entries = {FileEntry{.Name = "f", .Size = 3, .Mtime = 7}}};
    const size_t depth = static_cast<size_t>(std::count(req.Path.begin(), req.Path.end(), '/')) - 1;
    if (depth < kMaxWalkDepth) r.Entries.push_back(folder("d"));
    return r;
  });
  ASSERT_TRUE(walked.ok()) << walked.error().message();
  ASSERT_EQ(walked->size(), kMaxWalkDepth + 1);
  std::string deepest = "E/top";
  for (size_t i = 0; i < kMaxWalkDepth; ++i) deepest += "/d";
  EXPECT_EQ(walked->front().rel, "f");
  EXPECT_EQ(walked->back().path, deepest + "/f");
}

}  // namespace
}  // namespace dorv::agent::files
