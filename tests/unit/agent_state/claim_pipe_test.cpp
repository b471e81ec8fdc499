/*
 * Tests who may read the claim and how ServeClaim hands it out over a local pipe. ScopedHost swaps
 * the platform for fakes, so sessions, administrator rights and pipe clients are plain data. The
 * pipe tests run ServeClaim on a second thread; FakePipes passes queued clients to it under a
 * mutex and wakes it when the context ends. The tests cancel the context and join the thread
 * before they check the results.
 */
#include "agent/state/claim_pipe.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <thread>

#include "agent/state/claim.h"
#include "fixture.h"

namespace dorv::agent {
namespace {

using testing::FakeSessions;
using testing::FakeSysInfo;

struct ClientCase {
  const char* name;
  std::optional<uint32_t> session;  // absent: the session lookup fails
  std::optional<uint32_t> console;
  bool workstation;
  std::optional<bool> admin;  // absent: the token check fails
  bool allowed;
};

// The rows give an order of checks: an unknown session is refused, the console session is allowed,
// then any session on a workstation, and otherwise only an administrator. A token that cannot be
// read counts as not an administrator, and the failed session lookup outweighs both workstation
// and admin in the last row.
const ClientCase kClientCases[] = {
    {"console session, server edition", 1, 1, false, false, true},
    {"remote session, workstation", 2, 1, true, false, true},
    {"remote session, server edition, administrator", 2, 1, false, true, true},
    {"remote session, server edition, user", 2, 1, false, false, false},
    {"remote session, server edition, token unreadable", 2, 1, false, std::nullopt, false},
    {"no console session, server edition, user", 2, std::nullopt, false, false, false},
    {"session lookup fails, workstation", std::nullopt, 1, true, true, false},
};

constexpr uint32_t kPid = 4242;

// Absent values are left out of the fakes' maps instead of getting a default, so a failed lookup
// stays distinct from session 0 or from false.
std::shared_ptr<plat::Host> hostFor(const ClientCase& c) {
  auto sessions = std::make_shared<FakeSessions>();
  if (c.session) sessions->sessionOf[kPid] = *c.session;
  sessions->console = c.console;
  if (c.admin) sessions->admins[kPid] = *c.admin;
  auto sys = std::make_shared<FakeSysInfo>();
  sys->workstation = c.workstation;
  auto h = std::make_shared<plat::Host>();
  h->sessions = sessions;
  h->sysInfo = sys;
  return h;
}

TEST(ClaimAllowed, Table) {
  for (const auto& c : kClientCases) {
    plat::ScopedHost scoped(hostFor(c));
    EXPECT_EQ(claimAllowed(kPid), c.allowed) << c.name;
  }
}

// A pipe whose clients the test queues; waitClient blocks until one is queued or ctx ends.
struct FakeClient : plat::PipeClient {
  uint32_t id;
  // Shared with the test, because the client itself is moved into the queue and then to the
  // server, which may destroy it before the test looks.
  std::shared_ptr<std::string> received = std::make_shared<std::string>();
  std::shared_ptr<bool> flushed = std::make_shared<bool>(false);
  explicit FakeClient(uint32_t pid) : id(pid) {}
  uint32_t pid() const override { return id; }
  Error write(std::string_view bytes) override {
    received->append(bytes);
    return {};
  }
  Error flush() override {
    *flushed = true;
    return {};
  }
};

struct FakePipes : plat::LocalPipes, plat::PipeServer {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::unique_ptr<FakeClient>> queue;
  int listenFailures = 0;  // how many listen calls fail before one succeeds
  int listens = 0;
  int served = 0;
  std::string name, sddl;

  void connect(std::unique_ptr<FakeClient> c) {
    std::lock_guard lock(mu);
    queue.push_back(std::move(c));
    cv.notify_all();
  }
  Result<std::unique_ptr<plat::PipeServer>> listen(std::string_view n, std::string_view s) override {
    std::lock_guard lock(mu);
    name = n;
    sddl = s;
    // Failed calls count too: with listenFailures at 2, calls one and two fail and the third
    // succeeds, leaving listens at 3.
    if (listens++ < listenFailures) return Error::make("create pipe: access denied");
    // The caller owns the server it gets and deletes it, but FakePipes belongs to the fixture's
    // shared_ptr. This small forwarder can be deleted without deleting FakePipes a second time.
    struct Borrowed : plat::PipeServer {
      FakePipes* pipes;
      explicit Borrowed(FakePipes* p) : pipes(p) {}
      Result<std::unique_ptr<plat::PipeClient>> waitClient(const Context& ctx) override {
        return pipes->waitClient(ctx);
      }
    };
    return std::unique_ptr<plat::PipeServer>(std::make_unique<Borrowed>(this));
  }
  Result<std::unique_ptr<plat::PipeClient>> waitClient(const Context& ctx) override {
    std::unique_lock lock(mu);
    auto sub = ctx.onDone([this] {
      // Taking the mutex before notifying closes the gap between the waiter's check and its sleep;
      // a cancel landing there would otherwise be missed and the wait would never end.
      std::lock_guard l(mu);
      cv.notify_all();
    });
    cv.wait(lock, [&] { return !queue.empty() || ctx.done(); });
    // The queue is looked at before the context, so a client queued before the cancel is still
    // handed out.
    if (queue.empty()) return ctx.err();
    auto c = std::move(queue.front());
    queue.pop_front();
    ++served;
    cv.notify_all();
    return std::unique_ptr<plat::PipeClient>(std::move(c));
  }
  Result<std::string> readAll(std::string_view, int, std::chrono::milliseconds) override {
    return Error::make("not in this test");
  }
  // Counts clients handed to the server, not clients it has finished with. After five seconds it
  // returns without an error, and the test's own checks must then fail.
  void waitServed(int n) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, std::chrono::seconds(5), [&] { return served >= n && queue.empty(); });
  }
};

class ClaimPipe : public testing::DataFolder {
 protected:
  void SetUp() override {
    DataFolder::SetUp();
    host = std::make_shared<plat::Host>();
    sessions = std::make_shared<FakeSessions>();
    sys = std::make_shared<FakeSysInfo>();
    // Server edition with console session 1: a client in another session needs administrator
    // rights.
    sys->workstation = false;
    sessions->console = 1;
    host->sessions = sessions;
    host->sysInfo = sys;
    host->pipes = pipes;
    scoped.emplace(host);
  }
  void TearDown() override {
    // The real host comes back before the base class tears down its folder, the reverse of the
    // order in SetUp.
    scoped.reset();
    DataFolder::TearDown();
  }

  std::shared_ptr<plat::Host> host;
  std::shared_ptr<FakeSessions> sessions;
  std::shared_ptr<FakeSysInfo> sys;
  std::shared_ptr<FakePipes> pipes = std::make_shared<FakePipes>();
  std::optional<plat::ScopedHost> scoped;
};

TEST_F(ClaimPipe, AllowedClientsReadTheClaimOthersReadNothing) {
  ASSERT_TRUE(rotateClaim());
  // Pid 10 has no admins entry, since the console session is allowed without one.
  sessions->sessionOf = {{10, 1}, {11, 2}, {12, 2}};  // console user, remote user, remote admin
  sessions->admins = {{11, false}, {12, true}};
  std::map<uint32_t, std::pair<std::shared_ptr<std::string>, std::shared_ptr<bool>>> seen;

  Context ctx = Context::background().withCancel();
  std::thread server([&] { ServeClaim(ctx); });
  for (uint32_t pid : {10u, 11u, 12u}) {
    auto c = std::make_unique<FakeClient>(pid);
    seen[pid] = {c->received, c->flushed};
    pipes->connect(std::move(c));
  }
  pipes->waitServed(3);
  ctx.cancel();
  // The last client may have been taken but not yet answered when waitServed returns, so the
  // results are read only after the join.
  server.join();

  EXPECT_EQ(pipes->name, R"(\\.\pipe\DORV-claim)");
  // Full access for the local system, read access for interactive users, and no inherited entries.
  // Remote users are interactive too, so the pipe lets pid 11 connect and the check by pid has to
  // refuse it.
  EXPECT_EQ(pipes->sddl, "D:P(A;;GA;;;SY)(A;;GR;;;IU)");
  EXPECT_EQ(*seen[10].first, claimText());
  EXPECT_TRUE(*seen[10].second);
  EXPECT_EQ(*seen[11].first, "");
  EXPECT_EQ(*seen[12].first, claimText());
}

TEST_F(ClaimPipe, PipeThatCannotBeMadeIsRetried) {
  ASSERT_TRUE(rotateClaim());
  timing::setScale(10000);  // the 60-second pause takes 6 ms
  pipes->listenFailures = 2;
  sessions->sessionOf = {{10, 1}};
  auto c = std::make_unique<FakeClient>(10);
  auto received = c->received;

  Context ctx = Context::background().withCancel();
  std::thread server([&] { ServeClaim(ctx); });
  // The client may be queued before any pipe exists; it waits there until a listen succeeds.
  pipes->connect(std::move(c));
  pipes->waitServed(1);
  ctx.cancel();
  server.join();
  // The scale is global, so leaving it would speed up the tests that run afterwards.
  timing::setScale(1);

  EXPECT_EQ(pipes->listens, 3);
  EXPECT_EQ(*received, claimText());
  EXPECT_TRUE(logs->has("WARN claim pipe err=create pipe: access denied"));
}

TEST_F(ClaimPipe, StopsPromptlyWhenTheContextEnds) {
  Context ctx = Context::background().withCancel();
  std::thread server([&] { ServeClaim(ctx); });
  ctx.cancel();
  server.join();  // would hang if the wait ignored the context
  // An ended context is a normal stop and must not be logged as a pipe failure.
  EXPECT_FALSE(logs->has("WARN claim pipe"));
}

}  // namespace
}  // namespace dorv::agent
