/*
 * Runs both ends of local named pipes inside this one process and checks what each side learns:
 * data, process id, timeout, cancellation and a name nobody serves. A server is made by listen,
 * hands out a connection from waitClient, and that connection is written and flushed. Since
 * waiting and reading block, tests that need both at once put one side on a second thread and join
 * it before looking at shared variables.
 */
#include <gtest/gtest.h>
#include <windows.h>
#include <tlhelp32.h>

#include <set>
#include <thread>

#include "base/utf16_win32.h"
#include "platform/host.h"
#include "platform/win32/local_pipes.h"
#include "test_support.h"

namespace dorv::plat {
namespace {

// Pipe names are shared by the whole machine, so the process id keeps parallel runs apart.
std::string uniqueName(std::string_view what) {
  return fmt::format("DORV-test-{}-{}", what, ::GetCurrentProcessId());
}

TEST(WinPipes, AClientReadsWhatTheServerWroteAndIsKnownByItsProcessId) {
  std::string name = uniqueName("claim");
  // Full access for the system and administrators, read access for interactive users: enough for a
  // client that only reads.
  auto server = host().pipes->listen(name, "D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GR;;;IU)");
  ASSERT_TRUE(server) << server.error().message();
  uint32_t seenPid = 0;
  Error serveErr;
  std::thread serve([&] {
    // The limit keeps the join below from hanging forever if the client never connects.
    auto client = (*server)->waitClient(Context::background().withTimeout(std::chrono::seconds(10)));
    if (!client) {
      serveErr = client.error();
      return;
    }
    seenPid = (*client)->pid();
    serveErr = (*client)->write(R"({"session":1,"user":"anna"})");
    // Waits until the client has taken the bytes; closing a pipe earlier can discard what is still
    // unread.
    if (!serveErr) serveErr = (*client)->flush();
  });
  auto got = host().pipes->readAll(name);
  // The join comes before the assertions: it makes seenPid and serveErr ready to read, and a
  // failed ASSERT would otherwise return with the thread still joinable, which ends the program.
  serve.join();
  ASSERT_FALSE(serveErr) << serveErr.message();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, R"({"session":1,"user":"anna"})");
  EXPECT_EQ(seenPid, ::GetCurrentProcessId());
}

// The ids of this process's threads.
std::set<DWORD> threadsOfThisProcess() {
  std::set<DWORD> ids;
  HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  THREADENTRY32 entry{.dwSize = sizeof(THREADENTRY32)};
  for (BOOL more = ::Thread32First(snapshot, &entry); more;
       more = ::Thread32Next(snapshot, &entry)) {
    // A thread snapshot covers the whole system whatever process id it is given, so the owner is
    // compared here.
    if (entry.th32OwnerProcessID == ::GetCurrentProcessId()) ids.insert(entry.th32ThreadID);
  }
  ::CloseHandle(snapshot);
  return ids;
}

TEST(WinPipes, AFlushThatTimesOutLeavesNoThreadBehind) {
  // No time at all: the flush gives up before its thread is inside the call.
  win32::WinLocalPipes pipes(std::chrono::milliseconds(0));
  std::string name = uniqueName("unread");
  auto server = pipes.listen(name, "D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GR;;;IU)");
  ASSERT_TRUE(server) << server.error().message();
  // A client that connects and never reads.
  HANDLE reader = ::CreateFileW(widen(R"(\\.\pipe\)" + name).c_str(), GENERIC_READ, 0, nullptr,
                                OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(reader, INVALID_HANDLE_VALUE);
  // The client is already connected at this point, which must count as a client and not as an
  // error.
  auto client = (*server)->waitClient(Context::background());
  ASSERT_TRUE(client) << client.error().message();
  // Succeeds with nobody reading, because the few bytes fit in the pipe's buffer; they stay there
  // and give the flush something to wait for.
  ASSERT_FALSE((*client)->write("0123456789abcdef"));

  // Taken right before the flush, so threads that were started by the earlier calls are not blamed
  // on it.
  auto before = threadsOfThisProcess();
  Error flushed = (*client)->flush();
  EXPECT_TRUE(flushed.isSys(ERROR_TIMEOUT)) << flushed.message();
  EXPECT_EQ(threadsOfThisProcess(), before);
  client->reset();
  ::CloseHandle(reader);
}

TEST(WinPipes, ANameNobodyServesIsNotFound) {
  auto got = host().pipes->readAll(uniqueName("absent"), 2, std::chrono::milliseconds(10));
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is(kPipeNotFound)) << got.error().message();
}

TEST(WinPipes, ANameIsServedByOneServerOnly) {
  std::string name = uniqueName("twice");
  auto first = host().pipes->listen(name, "D:P(A;;GA;;;SY)");
  ASSERT_TRUE(first);
  if (testing::underWine()) GTEST_SKIP() << "Wine does not enforce the first pipe instance";
  EXPECT_FALSE(host().pipes->listen(name, "D:P(A;;GA;;;SY)"));
}

TEST(WinPipes, WaitingForAClientEndsWithItsContext) {
  auto server = host().pipes->listen(uniqueName("idle"), "D:P(A;;GA;;;SY)");
  ASSERT_TRUE(server);
  Context ctx = Context::background().withCancel();
  std::thread canceler([&] {
    // Gives waitClient time to be really waiting, so the cancellation has to wake it.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ctx.cancel();
  });
  auto client = (*server)->waitClient(ctx);
  canceler.join();
  ASSERT_FALSE(client);
  EXPECT_TRUE(client.error().is(kCanceled)) << client.error().message();
}

}  // namespace
}  // namespace dorv::plat
