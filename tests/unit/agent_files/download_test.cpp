#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include "agent/files/copy_job.h"
#include "agent/files/file_errors.h"
#include "base/task_group.h"
#include "download_folder.h"
#include "scripted_exporter.h"
#include "support/run_task.h"
#include "volume_fixture.h"

namespace dorv::agent::files {
namespace {

// Serves every connection a job dials from the fixture's volumes, or from a script when there
// is one; `onDial` sees the number of each dial and its server end before the job gets the
// connection.
struct Rig {
  FileServer& server;
  std::function<void(int, net::Stream&)> onDial = [](int, net::Stream&) {};
  Script script = nullptr;
  int dials = 0;

  FilesDial dial(TaskGroup& serving) {
    return [this, &serving](Context) -> Task<Result<std::shared_ptr<FileConn>>> {
      auto executor = co_await asio::this_coro::executor;
      auto ends = net::memoryPipe(executor);
      onDial(++dials, *ends.second);
      std::unique_ptr<net::Stream> serverEnd = std::move(ends.second);
      if (script) {
        serving.spawn("scripted exporter", serveScript(std::move(serverEnd), script, 1000));
      } else {
        serving.spawn("file server", server.serve(std::move(serverEnd)));
      }
      co_return std::make_shared<FileConn>(std::move(ends.first));
    };
  }
};

class Download : public VolumeFixture {
 protected:
  fs::path downloads() const { return base_ / "downloads"; }

  // Runs one job for `path` to its end.
  FileJob copy(Rig& rig, const std::string& path, Context ctx = Context::background()) {
    auto job = std::make_shared<CopyJob>(newJobId(), path);
    testing::runTask([&](asio::any_io_executor executor) -> Task<void> {
      TaskGroup serving(executor, "test servers");
      DownloadPlace place{&folder_, downloads().string()};
      Error err = co_await downloadRun(ctx, rig.dial(serving), place, job);
      job->end(err);
      co_await serving.join();
    });
    return job->snapshot();
  }

  // Every file in the download folder, by its path below it.
  std::vector<std::string> downloaded() const {
    std::vector<std::string> out;
    if (!fs::exists(downloads())) return out;
    for (const auto& e : fs::recursive_directory_iterator(downloads())) {
      if (!e.is_directory()) out.push_back(fs::relative(e.path(), downloads()).string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  std::vector<fs::path> partFiles() const {
    std::vector<fs::path> out;
    // A recursive iterator throws on a missing folder, and a job that failed early may not have
    // created it.
    if (!fs::exists(downloads())) return out;
    for (const auto& e : fs::recursive_directory_iterator(downloads())) {
      if (e.path().string().ends_with(".dorv-part")) out.push_back(e.path());
    }
    return out;
  }

  // The file clock may have another epoch than Unix time, so seconds go through from_sys here and
  // back through to_sys in timeOf().
  static void setTime(const fs::path& p, int64_t seconds) {
    fs::last_write_time(p, fs::file_time_type::clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(seconds))));
  }
  static int64_t timeOf(const fs::path& p) {
    auto sys = fs::file_time_type::clock::to_sys(fs::last_write_time(p));
    return std::chrono::floor<std::chrono::seconds>(sys).time_since_epoch().count();
  }

  DownloadFolder folder_;
};

// Multiplying by 31 alone would repeat every 256 bytes; the shifted term changes the pattern every
// 4096 bytes, so misplaced data shows. With seed 7, byte 0 is 7, and byte 4096 is 7 ^ 1 = 6.
std::string patterned(size_t n, int seed) {
  std::string out(n, '\0');
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>((i * 31 + static_cast<size_t>(seed)) ^ (i >> 12));
  return out;
}

TEST_F(Download, AFolderTreeArrivesByteExactWithItsTimes) {
  const fs::path tree = vol("E") / "tree";
  std::map<std::string, std::string> want;  // relative path -> contents
  // Gives 6 x 50 = 300 small files, of which those with f divisible by 7 are empty, 8 in each
  // folder. Odd folders have non-ASCII names and even ones are nested two deep.
  for (int d = 0; d < 6; ++d) {
    const std::string folder = d % 2 ? "Фото " + std::to_string(d) : "dir" + std::to_string(d) + "/deeper";
    for (int f = 0; f < 50; ++f) {
      want[folder + "/" + (f % 7 == 0 ? "пустой " : "file ") + std::to_string(f) + ".txt"] =
          f % 7 == 0 ? "" : patterned(static_cast<size_t>(f * 97), d * 100 + f);
    }
  }
  // Needs three blocks, the last one partial, while the next file fills exactly one block.
  want["big.bin"] = patterned(2 * kBlockSize + 12345, 7);
  want["日本語.bin"] = patterned(kBlockSize, 8);
  int64_t stamp = 1600000000;
  for (const auto& [rel, bytes] : want) {
    fs::create_directories((tree / rel).parent_path());
    writeFile(tree / rel, bytes);
    // The time is set after the contents, since writing would replace it. The map iterates in the
    // same order each time, so the check below can count up from the same start to find each
    // file's time.
    setTime(tree / rel, stamp++);
  }
  fs::create_directories(tree / "empty folder");

  auto srv = server();
  Rig rig{srv};
  // The slashes at both ends are accepted, and the destination still takes the name "tree".
  const FileJob job = copy(rig, "/E/tree/");
  EXPECT_EQ(job.State, "done") << job.Err;
  EXPECT_EQ(job.Files, static_cast<int64_t>(want.size()));
  EXPECT_EQ(job.Ok, job.Files);
  EXPECT_EQ(job.Done, job.Total);
  EXPECT_EQ(job.Dest, (downloads() / "tree").string());
  // A stat and walk, then at most four block workers.
  EXPECT_LE(rig.dials, 1 + kBlockWorkers);

  stamp = 1600000000;
  for (const auto& [rel, bytes] : want) {
    const fs::path got = downloads() / "tree" / rel;
    EXPECT_TRUE(readFile(got) == bytes) << rel;
    EXPECT_EQ(timeOf(got), stamp++) << rel;
  }
  // Folders are created only for the files in them, so an empty one does not arrive.
  EXPECT_FALSE(fs::exists(downloads() / "tree/empty folder"));
  EXPECT_TRUE(partFiles().empty());
}

TEST_F(Download, AFileTakesTheFirstFreeNumberedName) {
  fs::create_directories(downloads());
  writeFile(downloads() / "report.pdf", "mine");
  writeFile(downloads() / "report (2).pdf", "mine too");
  writeFile(vol("E") / "docs/report.pdf", "theirs");
  setTime(vol("E") / "docs/report.pdf", 1500000000);
  auto srv = server();
  Rig rig{srv};
  const FileJob job = copy(rig, "E/docs/report.pdf");
  EXPECT_EQ(job.State, "done") << job.Err;
  // The plain name and number 2 are taken, so the file gets number 3, placed before the extension.
  EXPECT_EQ(job.Dest, (downloads() / "report (3).pdf").string());
  EXPECT_EQ(readFile(downloads() / "report (3).pdf"), "theirs");
  EXPECT_EQ(timeOf(downloads() / "report (3).pdf"), 1500000000);
  EXPECT_EQ(readFile(downloads() / "report.pdf"), "mine");

  // A folder keeps its whole name before the number.
  fs::create_directories(downloads() / "docs");
  const FileJob folder = copy(rig, "E/docs");
  EXPECT_EQ(folder.State, "done") << folder.Err;
  EXPECT_EQ(folder.Dest, (downloads() / "docs (2)").string());
}

TEST_F(Download, AnEmptyFileNeedsNoBlock) {
  writeFile(vol("E") / "docs/empty.txt", "");
  setTime(vol("E") / "docs/empty.txt", 1400000000);
  auto srv = server();
  Rig rig{srv};
  const FileJob job = copy(rig, "E/docs/empty.txt");
  EXPECT_EQ(job.State, "done") << job.Err;
  // The stat already tells that the size is 0, so no block worker has to dial.
  EXPECT_EQ(rig.dials, 1) << "only the stat";
  EXPECT_EQ(readFile(downloads() / "empty.txt"), "");
  EXPECT_EQ(timeOf(downloads() / "empty.txt"), 1400000000);
}

TEST_F(Download, FailuresEndTheJobAndLeaveNoPartialFile) {
  struct Case {
    std::string name;
    std::function<void(int, net::Stream&)> onDial;
    std::string err;
  };
  const fs::path big = vol("E") / "docs/big.bin";
  // Dial 1 carries the stat, so the hooks act once the job knows a size of three blocks. Cutting
  // the file at dial 2 makes it shorter than announced; closing dial 3 breaks one block connection
  // while the job has others.
  const std::vector<Case> cases = {
      {"the remote file shrank",
       [&](int n, net::Stream&) {
         if (n == 2) fs::resize_file(big, 1000);
       },
       "FILE_CHANGED: E/docs/big.bin"},
      {"the exporter went away", [](int n, net::Stream& server) {
         if (n == 3) server.close();
       },
       net::kClosed.message()},
  };
  for (const auto& k : cases) {
    // Written anew for each case because the first one cuts the file to 1000 bytes.
    writeFile(big, patterned(3 * kBlockSize, 1));
    auto srv = server();
    Rig rig{srv, k.onDial};
    const FileJob job = copy(rig, "E/docs/big.bin");
    EXPECT_EQ(job.State, "failed") << k.name;
    EXPECT_EQ(job.Err, k.err) << k.name;
    EXPECT_FALSE(fs::exists(downloads() / "big.bin")) << k.name;
    EXPECT_TRUE(partFiles().empty()) << k.name;
  }
  // Nothing was left in the way of a second run.
  writeFile(big, patterned(3 * kBlockSize, 1));
  auto srv = server();
  Rig rig{srv};
  const FileJob again = copy(rig, "E/docs/big.bin");
  EXPECT_EQ(again.State, "done") << again.Err;
  EXPECT_TRUE(readFile(downloads() / "big.bin") == patterned(3 * kBlockSize, 1));
}

TEST_F(Download, AFolderTooBigToListIsRefusedBeforeAnythingIsWritten) {
  fs::create_directories(vol("F") / "many");
  // The <= makes one file more than a listing may hold.
  for (size_t i = 0; i <= kMaxListEntries; ++i) std::ofstream(vol("F") / "many" / std::to_string(i));
  auto srv = server();
  Rig rig{srv};
  const FileJob job = copy(rig, "F/many");
  EXPECT_EQ(job.State, "failed");
  EXPECT_EQ(job.Err, "TOO_MANY_FILES");
  EXPECT_FALSE(fs::exists(downloads() / "many"));
}

// The job's end cuts it short wherever it is: it fails with the reason it was ended for, and
// what it had not finished is gone.
TEST_F(Download, AJobEndedBeforeItsLastFileFailsWithWhy) {
  struct Case {
    std::string name;
    int dial;            // cancelled when this dial is made (1: the stat and walk)
    std::string create;  // or when this file is created
  };
  const std::vector<Case> cases = {
      {"during the stat and walk", 1, ""},
      {"while the blocks arrive", 2, ""},
      {"while the files are prepared", 0, "b.bin.dorv-part"},
  };
  const Error ended = Error::make("FILES_CLOSED: the session ended");
  fs::create_directories(vol("E") / "tree");
  writeFile(vol("E") / "tree/a.txt", "some text");
  writeFile(vol("E") / "tree/b.bin", patterned(2 * kBlockSize, 3));
  for (const auto& k : cases) {
    fs::remove_all(downloads());
    const Context ctx = Context::background().withCancel();
    auto srv = server();
    Rig rig{srv, [&](int n, net::Stream&) {
              if (n == k.dial) ctx.cancel(ended);
            }};
    folder_.beforeCreate = [&](std::string_view rel) {
      if (!k.create.empty() && rel.ends_with(k.create)) ctx.cancel(ended);
    };
    const FileJob job = copy(rig, "E/tree", ctx);
    EXPECT_EQ(job.State, "failed") << k.name;
    EXPECT_EQ(job.Err, ended.message()) << k.name;
    EXPECT_LT(job.Ok, 2) << k.name;
    EXPECT_TRUE(partFiles().empty()) << k.name;
  }
  folder_.beforeCreate = [](std::string_view) {};
}

// Names that the download folder would take for one file, or for a temporary file, fail the
// job before anything is written.
TEST_F(Download, NamesThatMeetInTheDownloadFolderClash) {
  struct Case {
    std::string name;
    bool ignoreCase;
    std::map<std::string, std::string> files;  // below the volume's folder "t"
    std::string path;
    std::vector<std::string> clashes;  // either may be named, by the listing's order
  };
  const std::vector<Case> cases = {
      {"two empty files that differ in case", true, {{"A.txt", ""}, {"a.txt", ""}}, "E/t",
       {"NAME_CLASH: A.txt", "NAME_CLASH: a.txt"}},
      {"an empty file and a full one that differ in case", true, {{"A.txt", ""}, {"a.txt", "full"}}, "E/t",
       {"NAME_CLASH: A.txt", "NAME_CLASH: a.txt"}},
      {"a file and one named as its temporary file", false, {{"x", "one"}, {"x.dorv-part", "two"}}, "E/t",
       {"NAME_CLASH: x.dorv-part"}},
      {"a single file named as a temporary file", true, {{"y.DORV-PART", "three"}}, "E/t/y.DORV-PART",
       {"NAME_CLASH: y.DORV-PART"}},
  };
  for (const auto& k : cases) {
    fs::remove_all(vol("E") / "t");
    fs::remove_all(downloads());
    for (const auto& [name, bytes] : k.files) {
      fs::create_directories(vol("E") / "t");
      writeFile(vol("E") / "t" / name, bytes);
    }
    folder_.ignoreCase = k.ignoreCase;
    auto srv = server();
    Rig rig{srv};
    const FileJob job = copy(rig, k.path);
    EXPECT_EQ(job.State, "failed") << k.name;
    EXPECT_NE(std::find(k.clashes.begin(), k.clashes.end(), job.Err), k.clashes.end()) << k.name << ": " << job.Err;
    EXPECT_EQ(downloaded(), std::vector<std::string>{}) << k.name;
  }

  // Where the folder tells letter cases apart, both files arrive.
  fs::remove_all(vol("E") / "t");
  fs::create_directories(vol("E") / "t");
  writeFile(vol("E") / "t/A.txt", "");
  writeFile(vol("E") / "t/a.txt", "full");
  fs::remove_all(downloads());
  folder_.ignoreCase = false;
  auto srv = server();
  Rig rig{srv};
  const FileJob both = copy(rig, "E/t");
  EXPECT_EQ(both.State, "done") << both.Err;
  EXPECT_EQ(downloaded(), (std::vector<std::string>{"t/A.txt", "t/a.txt"}));
}

// Sizes and times a peer claims are checked before they are added up or given to a file.
TEST_F(Download, ClaimsNoFileCouldHaveAreRefused) {
  struct Case {
    std::string name;
    std::vector<FileEntry> entries;
  };
  const int64_t half = std::numeric_limits<int64_t>::max() / 2 + 1;
  const std::vector<Case> cases = {
      {"sizes that add up past 2^63", {{.Name = "a", .Size = half}, {.Name = "b", .Size = half}}},
      {"a time past the year 9999", {{.Name = "a", .Mtime = 300000000000}}},
      {"a time before the year 1601", {{.Name = "a", .Mtime = -20000000000}}},
  };
  for (const auto& k : cases) {
    fs::remove_all(downloads());
    auto srv = server();
    Rig rig{srv};
    rig.script = [&](const FileReq& req) {
      if (req.Op == "stat") return FileResp{.Entry = FileEntry{.Name = "t", .Dir = true}};
      if (req.Op == "list" && req.Path == "E/t") return FileResp{.Entries = k.entries};
      return FileResp{.Err = "NOT_FOUND"};
    };
    const FileJob job = copy(rig, "E/t");
    EXPECT_EQ(job.State, "failed") << k.name;
    EXPECT_EQ(job.Err, "BAD_ANSWER") << k.name;
    EXPECT_EQ(downloaded(), std::vector<std::string>{}) << k.name;
  }
}

// Reserving a name also claims it on disk: a file name by creating its .dorv-part file, a folder
// name by creating the folder itself. That is what keeps two jobs from choosing the same name.
TEST(ReserveName, NumbersTheNameUntilOneIsFree) {
  const fs::path dir = fs::temp_directory_path() / ("reserve-" + std::to_string(::getpid()));
  fs::create_directories(dir / "a (2)");
  std::ofstream(dir / "a.tar.gz");
  std::ofstream(dir / "a.tar (2).gz.dorv-part");  // another job holds this one
  plat::sim::SimFileSecurity files{plat::sim::World()};
  auto root = files.openRoot(dir.string());
  ASSERT_TRUE(root);
  // The number goes before the last extension only. The plain name is a finished file and number 2
  // is held by a part file, which counts as taken too.
  EXPECT_EQ(*reserveName(**root, "a.tar.gz", false), "a.tar (3).gz");
  EXPECT_TRUE(fs::exists(dir / "a.tar (3).gz.dorv-part"));
  EXPECT_EQ(*reserveName(**root, "new", false), "new");
  fs::create_directories(dir / "a");
  EXPECT_EQ(*reserveName(**root, "a", true), "a (3)");
  EXPECT_TRUE(fs::is_directory(dir / "a (3)"));
  // Takes b (2) to b (998), and the next line takes b itself. Although b (999) is free, the search
  // has ended by then and reports NAME_TAKEN.
  for (int n = 2; n <= 998; ++n) fs::create_directories(dir / ("b (" + std::to_string(n) + ")"));
  fs::create_directories(dir / "b");
  auto taken = reserveName(**root, "b", true);
  EXPECT_TRUE(taken.error().is(kNameTaken));
  EXPECT_EQ(taken.error().message(), "NAME_TAKEN: b");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace dorv::agent::files
