/*
 * Tests the file server at the level of its wire protocol: a raw client sends request lines and
 * compares the answers byte for byte, or decodes them where a value can vary. The tests cover path
 * refusals, malformed input, listings and their limits, gets, puts and the idle timeout. A refused
 * request has to leave the connection at the start of a new request, so several tests send a plain
 * volume listing afterwards and expect the usual answer. Effects on disk are checked once the
 * connection has ended.
 */
#include "agent/files/file_server.h"

#include <gtest/gtest.h>

#include "agent/files/file_errors.h"
#include "agent/files/idle_stream.h"
#include "base/crypto.h"
#include "base/strings.h"
#include "raw_client.h"
#include "support/manual_time.h"
#include "volume_fixture.h"

namespace dorv::agent::files {
namespace {

using FileServerProtocol = VolumeFixture;

// Gives lower-case hex, the form the server compares against.
std::string shaOf(std::string_view bytes) { return sha256Hex(asBytes(bytes)); }

// Builds a put request whose size is taken from bytes; the bytes themselves are sent separately.
// Path and digest go into the JSON unescaped, so they must hold no quotes or backslashes.
std::string putLine(const std::string& path, std::string_view bytes, const std::string& sha) {
  return R"({"op":"put","path":")" + path + R"(","size":)" + std::to_string(bytes.size()) + R"(,"sha":")" + sha +
         R"("})";
}

// BAD_PATH covers names that are malformed or lead through a link, even a link that stays inside
// the volume. NOT_FOUND is for well-formed paths with nothing there, and NO_SUCH_VOLUME for a
// first name that is no volume.
TEST_F(FileServerProtocol, RefusalsAnswerTheirCodeAndLeaveTheConnectionUsable) {
  struct Case {
    std::string name;
    std::string request;
    std::string answer;
  };
  // Comes to 4102 characters, with nothing else wrong in it.
  const std::string longPath = "E/" + std::string(4100, 'a');
  const std::vector<Case> cases = {
      {"dot-dot between names", R"({"op":"list","path":"E/../F"})", R"({"err":"BAD_PATH"})"},
      {"dot-dot at the end", R"({"op":"get","path":"E/docs/.."})", R"({"err":"BAD_PATH"})"},
      {"dot-dot out of the volume", R"({"op":"get","path":"E/../../outside/secret.txt"})", R"({"err":"BAD_PATH"})"},
      {"dot name", R"({"op":"stat","path":"E/./docs"})", R"({"err":"BAD_PATH"})"},
      {"empty name", R"({"op":"stat","path":"E//docs"})", R"({"err":"BAD_PATH"})"},
      {"double slash first", R"({"op":"get","path":"//etc/passwd"})", R"({"err":"BAD_PATH"})"},
      {"absolute path names no volume", R"({"op":"get","path":"/etc/passwd"})", R"({"err":"NO_SUCH_VOLUME"})"},
      {"backslashes", R"({"op":"get","path":"E\\docs\\a.txt"})", R"({"err":"BAD_PATH"})"},
      {"drive letter", R"({"op":"get","path":"C:/Windows/win.ini"})", R"({"err":"BAD_PATH"})"},
      {"stream name", R"({"op":"get","path":"E/docs/a.txt:secret"})", R"({"err":"BAD_PATH"})"},
      {"NUL character", R"({"op":"get","path":"E/docs/a.txt\u0000x"})", R"({"err":"BAD_PATH"})"},
      {"too long", R"({"op":"stat","path":")" + longPath + R"("})", R"({"err":"BAD_PATH"})"},
      {"other volume letter", R"({"op":"get","path":"G/docs/a.txt"})", R"({"err":"NO_SUCH_VOLUME"})"},
      {"volume names are exact", R"({"op":"get","path":"e/docs/a.txt"})", R"({"err":"NO_SUCH_VOLUME"})"},
      {"link to a folder outside", R"({"op":"get","path":"E/link/secret.txt"})", R"({"err":"BAD_PATH"})"},
      {"listing through a link", R"({"op":"list","path":"E/link"})", R"({"err":"BAD_PATH"})"},
      {"link to a file outside", R"({"op":"get","path":"E/filelink"})", R"({"err":"BAD_PATH"})"},
      {"stat of a link", R"({"op":"stat","path":"E/filelink"})", R"({"err":"BAD_PATH"})"},
      {"link that stays inside", R"({"op":"list","path":"E/inlink"})", R"({"err":"BAD_PATH"})"},
      {"file behind a link inside", R"({"op":"get","path":"E/inlink/a.txt"})", R"({"err":"BAD_PATH"})"},
      {"a pipe", R"({"op":"get","path":"E/fifo"})", R"({"err":"BAD_PATH"})"},
      {"device name", R"({"op":"get","path":"E/NUL"})", R"({"err":"BAD_PATH"})"},
      {"device name with extension", R"({"op":"stat","path":"E/docs/com1.txt"})", R"({"err":"BAD_PATH"})"},
      {"forbidden character", R"({"op":"get","path":"E/a<b>"})", R"({"err":"BAD_PATH"})"},
      {"forbidden question mark", R"({"op":"list","path":"E/doc?"})", R"({"err":"BAD_PATH"})"},
      {"trailing dot", R"({"op":"get","path":"E/docs."})", R"({"err":"BAD_PATH"})"},
      {"get of a folder", R"({"op":"get","path":"E/docs"})", R"({"err":"BAD_PATH"})"},
      {"get of a volume", R"({"op":"get","path":"E"})", R"({"err":"BAD_PATH"})"},
      {"missing file", R"({"op":"get","path":"E/docs/none.txt"})", R"({"err":"NOT_FOUND"})"},
      {"missing folder on the way", R"({"op":"get","path":"E/none/a.txt"})", R"({"err":"NOT_FOUND"})"},
      {"stat of a missing file", R"({"op":"stat","path":"E/none"})", R"({"err":"NOT_FOUND"})"},
      {"unknown op", R"({"op":"delete","path":"E/docs/a.txt"})", R"({"err":"BAD_OP"})"},
      {"no op", R"({"path":"E/docs/a.txt"})", R"({"err":"BAD_OP"})"},
      {"put on a read-only export, bad path and all", R"({"op":"put","path":"E/../x","size":1,"sha":"00"})",
       R"({"err":"READ_ONLY"})"},
      {"unknown keys are ignored", R"({"op":"list","color":"red"})", kVolumes},
  };
  auto srv = server();
  withServer(srv, [&](RawClient& c) -> Task<void> {
    for (const auto& k : cases) {
      const std::string got = co_await c.ask(k.request);
      EXPECT_EQ(got, k.answer) << k.name;
      // Answer bytes left over from the refusal, or a connection that was closed, would show up
      // here instead of the volume list.
      const std::string after = co_await c.ask(R"({"op":"list"})");
      EXPECT_EQ(after, kVolumes) << "after " << k.name;
    }
  });
  EXPECT_EQ(readFile(base_ / "outside/secret.txt"), kSecret);
}

// Input that can't be decoded as a request is treated differently from a refused one: the server
// closes without a word. A wrongly typed field belongs here, while an unknown key is merely
// ignored.
TEST_F(FileServerProtocol, GarbageEndsTheConnectionWithoutAnAnswer) {
  // The separate "\n" is needed after the raw string, where \n would be two characters. The last
  // row has no newline at all: the server must give up when its buffer is full and not wait for
  // the line to end.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"not JSON", "hello\n"},
      {"a JSON list", "[1,2]\n"},
      {"a field of the wrong type", R"({"op":"get","path":"E/docs/a.txt","off":"zero"})" "\n"},
      {"an empty line", "\n"},
      {"a line longer than the reader's buffer", R"({"op":"list","path":")" + std::string(70000, 'a') + "\"}\n"},
      {"an endless line", std::string(65536, 'x')},
  };
  for (const auto& [name, bytes] : cases) {
    // Each case ends its connection, so each needs a new one.
    auto srv = server();
    withServer(srv, [&](RawClient& c) -> Task<void> {
      Error err = co_await c.send(bytes);
      EXPECT_FALSE(err) << name;
      const std::string got = co_await c.answer();
      EXPECT_EQ(got, "closed: EOF") << name;
    });
  }
}

TEST_F(FileServerProtocol, ListsVolumesFoldersAndStats) {
  writeFile(vol("E") / "docs/b.bin", std::string(1000, 'b'));
  // A fixed time lets the stat answer below be compared as a whole.
  fs::last_write_time(vol("E") / "docs/b.bin",
                      fs::file_time_type::clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(1700000000))));
  auto srv = server();
  withServer(srv, [&](RawClient& c) -> Task<void> {
    const std::string bare = co_await c.ask(R"({"op":"list"})");
    EXPECT_EQ(bare, kVolumes);
    const std::string slash = co_await c.ask(R"({"op":"list","path":"/"})");
    EXPECT_EQ(slash, kVolumes);

    // Links, pipes and the like are left out of a listing.
    const std::string root = co_await c.ask(R"({"op":"list","path":"E"})");
    FileResp listed;
    EXPECT_FALSE(json::decode(root, listed)) << root;
    std::vector<std::string> names;
    for (const auto& e : listed.Entries) names.push_back(e.Name);
    // The volume also holds the links and the pipe used in the refusal test, and none of them may
    // appear.
    EXPECT_EQ(names, std::vector<std::string>{"docs"});
    EXPECT_FALSE(listed.More);

    const std::string stat = co_await c.ask(R"({"op":"stat","path":"/E/docs/b.bin/"})");
    // Slashes at both ends of the path are accepted. Fields with default values are left out, so a
    // file's answer has no "dir".
    EXPECT_EQ(stat, R"({"entry":{"name":"b.bin","size":1000,"mtime":1700000000}})");
    const std::string folder = co_await c.ask(R"({"op":"stat","path":"E/docs"})");
    // Decoded and not compared as text, because the folder's modification time is not fixed.
    FileResp st;
    EXPECT_FALSE(json::decode(folder, st)) << folder;
    EXPECT_TRUE(st.Entry && st.Entry->Dir && st.Entry->Size == 0 && st.Entry->Name == "docs") << folder;
    const std::string volume = co_await c.ask(R"({"op":"stat","path":"F"})");
    EXPECT_EQ(volume, R"({"entry":{"name":"F","dir":true}})");
    const std::string empty = co_await c.ask(R"({"op":"list","path":"E/docs/sub"})");
    // The folder exists but is empty, and an empty entry list is left out of the JSON.
    EXPECT_EQ(empty, "{}");
  });
}

// A listing ends at whichever limit comes first, the number of entries or the size of their JSON,
// and More tells that something was left out.
TEST_F(FileServerProtocol, HugeListingsAreCut) {
  struct Case {
    std::string name;
    size_t files;
    size_t nameLength;
    bool whole;
  };
  // The first two rows lie on either side of the entry limit with short names. The third has few
  // entries, but its names alone take 1800 x 240 = 432000 bytes, so the size limit cuts it.
  const std::vector<Case> cases = {
      {"10000 entries fit", 10000, 8, true},
      {"more than 10000 entries", 12000, 8, false},
      {"more than the JSON budget", 1800, 240, false},
  };
  for (const auto& k : cases) {
    // Removes the files of the case before, which would otherwise be counted with these.
    fs::remove_all(vol("F"));
    fs::create_directories(vol("F") / "big");
    for (size_t i = 0; i < k.files; ++i) {
      std::string n = std::to_string(i);
      // Pads the number to a fixed length so that all names are different and equally long: with
      // length 8, number 5 becomes nnnnnnn5.
      std::ofstream(vol("F") / "big" / (std::string(k.nameLength - n.size(), 'n') + n));
    }
    auto srv = server();
    withServer(srv, [&](RawClient& c) -> Task<void> {
      const std::string line = co_await c.ask(R"({"op":"list","path":"F/big"})");
      FileResp got;
      EXPECT_FALSE(json::decode(line, got)) << k.name;
      EXPECT_EQ(got.More, !k.whole) << k.name;
      EXPECT_LE(got.Entries.size(), kMaxListEntries) << k.name;
      if (k.whole) {
        EXPECT_EQ(got.Entries.size(), k.files) << k.name;
      }
      int64_t json = 0;
      // Adds one byte for the comma after each entry, so the sum can be held against the server's
      // budget.
      for (const auto& e : got.Entries) json += static_cast<int64_t>(json::encode(e).size()) + 1;
      EXPECT_LE(json, kListBudget) << k.name;
      // Holds only for the row cut by size. Its listing has to end within 250 bytes of the budget,
      // so a server that stopped much too early would fail.
      if (!k.whole && k.files <= kMaxListEntries) {
        EXPECT_GT(json + 250, kListBudget) << k.name << ": cut where the budget ran out";
      }
      const std::string after = co_await c.ask(R"({"op":"list"})");
      EXPECT_EQ(after, kVolumes) << k.name;
    });
  }
}

// An answer has three parts: a line with the count, the raw bytes, and a line with their digest.
// They have to be read in this order, and the digest line comes even when there are no bytes.
TEST_F(FileServerProtocol, GetSendsTheAskedBytesWithTheirDigest) {
  struct Case {
    std::string name;
    std::string request;
    std::string bytes;
  };
  const std::string text = "hello world\n";
  // The text is 12 bytes long, so asking for 4194304 gives 12, and offset 6 with count 5 gives
  // "world". A negative offset is raised to 0 without shortening the count: -5 with 5 still gives
  // all of "hello". A missing or negative count gives nothing.
  const std::vector<Case> cases = {
      {"whole file", R"({"op":"get","path":"E/docs/a.txt","n":4194304})", text},
      {"a middle piece", R"({"op":"get","path":"E/docs/a.txt","off":6,"n":5})", "world"},
      {"negative offset starts at 0", R"({"op":"get","path":"E/docs/a.txt","off":-5,"n":5})", "hello"},
      {"past the end", R"({"op":"get","path":"E/docs/a.txt","off":100,"n":10})", ""},
      {"nothing asked", R"({"op":"get","path":"E/docs/a.txt"})", ""},
      {"negative count", R"({"op":"get","path":"E/docs/a.txt","n":-1})", ""},
  };
  auto srv = server();
  withServer(srv, [&](RawClient& c) -> Task<void> {
    for (const auto& k : cases) {
      const std::string head = co_await c.ask(k.request);
      // A count of 0 is left out of the JSON, which makes the first line {}.
      const std::string want = k.bytes.empty() ? "{}" : R"({"n":)" + std::to_string(k.bytes.size()) + "}";
      EXPECT_EQ(head, want) << k.name;
      const std::string body = co_await c.bytes(k.bytes.size());
      EXPECT_EQ(body, k.bytes) << k.name;
      const std::string trailer = co_await c.answer();
      EXPECT_EQ(trailer, R"({"sha":")" + shaOf(k.bytes) + R"("})") << k.name;
    }
  });
}

TEST_F(FileServerProtocol, OneGetMovesAtMost64MiB) {
  {
    // The file has to exist before it can be resized, and the inner block closes the stream first.
    // Growing it to 70 MiB fills it with zeros.
    std::ofstream big(vol("E") / "big.bin", std::ios::binary);
  }
  fs::resize_file(vol("E") / "big.bin", 70 << 20);
  auto srv = server();
  withServer(srv, [&](RawClient& c) -> Task<void> {
    // Asks for 100 MiB of a 70 MiB file, so neither the request nor the file's size explains the
    // answer of 67108864, which is 64 x 1024 x 1024.
    const std::string head = co_await c.ask(R"({"op":"get","path":"E/big.bin","n":104857600})");
    EXPECT_EQ(head, R"({"n":67108864})");
    const std::string body = co_await c.bytes(67108864);
    EXPECT_EQ(body, std::string(67108864, '\0'));
    const std::string trailer = co_await c.answer();
    EXPECT_EQ(trailer, R"({"sha":")" + shaOf(body) + R"("})");
  });
}

// A put gets two answers: {} to say that the bytes may come, and the result after they have been
// received and hashed. That is why even the rows with a wrong digest get {} first.
TEST_F(FileServerProtocol, PutsGoThroughATemporaryFileAndOnlyWhenTheDigestMatches) {
  const std::string bytes = "new contents";
  writeFile(vol("E") / "docs/old.txt", "old");
  struct Case {
    std::string name;
    std::string request;
    std::string answer;
    std::string target;      // the file in volume E afterwards ("" : none)
    std::string contents;
  };
  // The digest is compared as exact text, so the right value in upper case is still a mismatch.
  const std::vector<Case> cases = {
      {"a new file", putLine("E/docs/new.txt", bytes, shaOf(bytes)), "{}", "docs/new.txt", bytes},
      {"replacing a file", putLine("E/docs/old.txt", bytes, shaOf(bytes)), "{}", "docs/old.txt", bytes},
      {"wrong digest", putLine("E/docs/bad.txt", bytes, shaOf("other")), R"({"err":"CHECKSUM_MISMATCH"})", "", ""},
      {"upper-case digest", putLine("E/docs/upper.txt", bytes, toUpper(shaOf(bytes))),
       R"({"err":"CHECKSUM_MISMATCH"})", "", ""},
  };
  // Passing true makes the export writable; the refusal test uses the default and gets READ_ONLY.
  auto srv = server(true);
  withServer(srv, [&](RawClient& c) -> Task<void> {
    for (const auto& k : cases) {
      const std::string go = co_await c.ask(k.request);
      EXPECT_EQ(go, "{}") << k.name;
      Error err = co_await c.send(bytes);
      EXPECT_FALSE(err) << k.name;
      const std::string done = co_await c.answer();
      EXPECT_EQ(done, k.answer) << k.name;
      // All announced bytes were read even when the digest was wrong, so the connection can take
      // the next request.
      const std::string after = co_await c.ask(R"({"op":"list"})");
      EXPECT_EQ(after, kVolumes) << "after " << k.name;
    }
  });
  for (const auto& k : cases) {
    if (!k.target.empty()) {
      EXPECT_EQ(readFile(vol("E") / k.target), k.contents) << k.name;
    }
  }
  EXPECT_FALSE(fs::exists(vol("E") / "docs/bad.txt"));
  EXPECT_FALSE(fs::exists(vol("E") / "docs/upper.txt"));
  // With these options the walk does not follow links to folders, so it looks only at what lies in
  // the volume itself.
  for (const auto& entry : fs::recursive_directory_iterator(vol("E"), fs::directory_options::none)) {
    EXPECT_FALSE(entry.path().string().ends_with(".dorv-part")) << entry.path();
  }
}

// These requests can be judged by their first line, so the refusal takes the place of the {} that
// asks for the bytes. The client sends none, and the next request can follow at once.
TEST_F(FileServerProtocol, PutsThatCannotLandAreRefusedBeforeAnyByte) {
  const std::string sha = shaOf("x");
  // Dropping one character leaves 63 of the 64 hex digits of a SHA-256. The last two rows would
  // land outside the volume if the path were followed.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"the volume itself", putLine("E", "x", sha)},
      {"a short digest", putLine("E/docs/x.txt", "x", sha.substr(1))},
      {"a negative size", R"({"op":"put","path":"E/docs/x.txt","size":-1,"sha":")" + sha + R"("})"},
      {"through a link", putLine("E/link/x.txt", "x", sha)},
      {"dot-dot", putLine("E/../../outside/x.txt", "x", sha)},
  };
  auto srv = server(true);
  withServer(srv, [&](RawClient& c) -> Task<void> {
    for (const auto& [name, request] : cases) {
      const std::string got = co_await c.ask(request);
      EXPECT_EQ(got, R"({"err":"BAD_PATH"})") << name;
    }
  });
  // Neither the target nor its temporary file may have been created outside, not even for a moment
  // that left a trace.
  EXPECT_FALSE(fs::exists(base_ / "outside/x.txt"));
  EXPECT_FALSE(fs::exists(base_ / "outside/x.txt.dorv-part"));
}

TEST_F(FileServerProtocol, AnUploadCutShortLeavesNothingAndEndsTheConnection) {
  auto srv = server(true);
  withServer(srv, [&](RawClient& c) -> Task<void> {
    const std::string go = co_await c.ask(putLine("E/docs/cut.txt", "0123456789", shaOf("0123456789")));
    EXPECT_EQ(go, "{}");
    // Sends 5 of the 10 announced bytes and then closes, so the server meets the end in the middle
    // of the data.
    Error err = co_await c.send("01234");
    EXPECT_FALSE(err);
    c.conn->close();
  });
  // By now withServer has returned and the connection is over, so the server has had its chance to
  // remove the temporary file.
  EXPECT_FALSE(fs::exists(vol("E") / "docs/cut.txt"));
  EXPECT_FALSE(fs::exists(vol("E") / "docs/cut.txt.dorv-part"));
}

TEST_F(FileServerProtocol, AConnectionSilentForTwoMinutesIsClosed) {
  // Created before the server so that the idle timer of the connection runs on this clock.
  timing::ScopedManualClock clock;
  auto srv = server();
  withServer(srv, [&](RawClient& c) -> Task<void> {
    // Moves time only once the server is waiting with its idle timer set. The client has sent
    // nothing, so this one step of kIdleLimit uses up the whole limit, and the close arrives as an
    // EOF with no answer before it.
    bool waited = co_await testing::advanceWhenWaiting(*clock, kIdleLimit);
    EXPECT_TRUE(waited);
    const std::string got = co_await c.answer();
    EXPECT_EQ(got, "closed: EOF");
  });
}

}  // namespace
}  // namespace dorv::agent::files
