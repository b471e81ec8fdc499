// The flush of an imported disk's volume: it is done only when the disk's attach worker says
// its cache reached the device.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <thread>

#include "base/timing.h"
#include "support/sim_world.h"

namespace dorv::plat {
namespace {

// The block socket of an attach worker that answers one request with `reply` (nothing at all
// when it is empty, until the flush gives up) and notes the request.
class FakeWorker {
 public:
  FakeWorker(const std::string& path, std::string reply) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 1), 0);
    thread_ = std::thread([this, reply = std::move(reply)] {
      int client = ::accept(fd_, nullptr, nullptr);
      if (client < 0) return;
      char c = 0;
      while (::recv(client, &c, 1, 0) == 1 && c != '\n') request_.push_back(c);
      if (!reply.empty()) {
        (void)::send(client, reply.data(), reply.size(), MSG_NOSIGNAL);
      } else {
        while (::recv(client, &c, 1, 0) > 0) {
        }
      }
      ::close(client);
    });
  }
  ~FakeWorker() {
    ::shutdown(fd_, SHUT_RDWR);  // ends an accept nobody came to
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  // What the flush asked, once the worker is done.
  std::string request() {
    if (thread_.joinable()) thread_.join();
    return request_;
  }

 private:
  std::string path_;
  int fd_ = -1;
  std::thread thread_;
  std::string request_;
};

TEST(SimVolumes, AnImportedDiskIsFlushedWhenItsWorkerHasWrittenItsCache) {
  struct Case {
    const char* name;
    std::optional<std::string> reply;  // none: no worker listens
    std::string error;                 // part of the flush's error; empty: it succeeds
  };
  const std::vector<Case> cases = {
      {"written through", "ok\n", ""},
      {"the device is gone", "err device not connected\n", "device not connected"},
      {"no worker", std::nullopt, "No such file or directory"},
      {"the worker does not answer", "", "no answer within 60 ms"},
  };
  timing::setScale(1000);  // the minute a flush waits for its worker
  for (const auto& c : cases) {
    testing::SimWorld pc;
    const std::string socket = pc.root() + "/pipes/vhci-1.sock";
    std::filesystem::create_directories(pc.root() + "/pipes");
    pc.editState("volumes.json", [&](auto& v) { v[0]["block"] = socket; });
    std::optional<FakeWorker> worker;
    if (c.reply) worker.emplace(socket, *c.reply);

    const std::string name = (*pc.host().volumes->list())[0];
    auto handle = pc.host().volumes->open(name);
    ASSERT_TRUE(handle) << c.name;
    const Error flushed = (*handle)->flush();
    const auto volume = pc.state("volumes.json")[0];
    if (c.error.empty()) {
      EXPECT_FALSE(flushed) << c.name << ": " << flushed.message();
      EXPECT_EQ(volume["flushes"], 1) << c.name;
    } else {
      ASSERT_TRUE(flushed) << c.name;
      EXPECT_NE(flushed.message().find(c.error), std::string::npos) << c.name << ": " << flushed.message();
      EXPECT_NE(flushed.message().find(socket), std::string::npos) << c.name << ": " << flushed.message();
      EXPECT_FALSE(volume.contains("flushes")) << c.name;
    }
    if (worker && !c.reply->empty()) {
      EXPECT_EQ(worker->request(), "sync") << c.name;
    }
  }
  timing::setScale(1);
}

}  // namespace
}  // namespace dorv::plat
