#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <windows.h>
#include <tlhelp32.h>

#include <set>

#include "asio_timer_unit.h"

namespace dorv::testing {
namespace {

std::set<DWORD> threadsOfThisProcess() {
  std::set<DWORD> ids;
  HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return ids;
  THREADENTRY32 entry{};
  entry.dwSize = sizeof entry;
  for (BOOL ok = ::Thread32First(snapshot, &entry); ok; ok = ::Thread32Next(snapshot, &entry)) {
    if (entry.th32OwnerProcessID == ::GetCurrentProcessId()) ids.insert(entry.th32ThreadID);
  }
  ::CloseHandle(snapshot);
  return ids;
}

// The timer thread is started by code compiled in one unit and joined by an io_context
// destroyed in another. When the units configure Asio differently, the join never happens and
// the thread goes on using the freed io_context.
TEST(AsioThreads, AnIoContextJoinsTheTimerThreadStartedInAnotherUnit) {
  auto before = threadsOfThisProcess();
  ASSERT_FALSE(before.empty());
  for (int i = 0; i < 3; ++i) {
    boost::asio::io_context io;
    runOneTimer(io);
  }
  for (DWORD id : threadsOfThisProcess()) {
    EXPECT_TRUE(before.count(id)) << "thread " << id << " outlived its io_context";
  }
}

}  // namespace
}  // namespace dorv::testing
