// `tenvo` on Windows: the agent's program renamed TENVO.EXE is the command line, and the token
// it saves lands in the user's roaming folder, from where the next command sends it. A small
// loopback HTTP answerer plays the account API.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "platform/host.h"
#include "platform/path.h"

namespace dorv::plat {
namespace {

namespace asio = boost::asio;

// Answers each request with 200 and a fixed JSON body, and keeps the request heads.
class ApiAnswerer {
 public:
  // Port 0 lets the system pick a free one, which port() reads back. The acceptor is already
  // listening when the constructor ends, so a client may connect before the thread reaches accept.
  explicit ApiAnswerer(std::string body) : body_(std::move(body)), acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    // Started in the constructor body, not the initialiser list, because serve() uses mu_ and
    // heads_, which are declared after thread_.
    thread_ = std::thread([this] { serve(); });
  }
  // A last connection wakes the blocked accept, which then sees the stop.
  ~ApiAnswerer() {
    // Set before the wake-up connection is made; otherwise serve() could take that connection for
    // a request and wait for a head that never comes.
    stopping_ = true;
    asio::ip::tcp::socket wake(io_);
    boost::system::error_code ec;
    wake.connect(acceptor_.local_endpoint(), ec);
    // The thread uses the other members, so it must finish before they are destroyed.
    thread_.join();
  }
  int port() const { return acceptor_.local_endpoint().port(); }
  std::vector<std::string> heads() {
    // Returns a copy made under the lock, since the server thread may be appending meanwhile.
    std::lock_guard lock(mu_);
    return heads_;
  }

 private:
  void serve() {
    for (;;) {
      asio::ip::tcp::socket s(io_);
      boost::system::error_code ec;
      acceptor_.accept(s, ec);
      if (ec || stopping_) return;
      asio::streambuf head;
      // Errors are not checked, so a client that hangs up early still leaves whatever it sent in
      // the list.
      asio::read_until(s, head, "\r\n\r\n", ec);
      {
        std::lock_guard lock(mu_);
        heads_.emplace_back(asio::buffers_begin(head.data()), asio::buffers_end(head.data()));
      }
      // One request per connection: the reply announces the close, and the socket closes when the
      // loop goes round.
      std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                          std::to_string(body_.size()) + "\r\n\r\n" + body_;
      asio::write(s, asio::buffer(reply), ec);
    }
  }

  std::string body_;
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> heads_;
};

// The program's output without the carriage returns of Windows' text mode.
std::string lines(std::string out) {
  std::erase(out, '\r');
  return out;
}

class TenvoOnWindows : public ::testing::Test {
 protected:
  void SetUp() override {
    auto self = host().env->exePath();
    // Expects the agent in a bin folder next to the one that holds the test program.
    const std::string agent = path::join({path::dir(self ? *self : std::string()), "..", "bin", "dorv-agent.exe"});
    dir_ = std::filesystem::temp_directory_path() / "dorv-tenvo-test";
    std::filesystem::create_directories(dir_);
    tenvo_ = (dir_ / "TENVO.EXE").string();
    std::filesystem::copy_file(agent, tenvo_, std::filesystem::copy_options::overwrite_existing);
    // Tokens or a configuration folder set on the developer's machine would take the place of the
    // saved token file, so they are cleared.
    for (const char* name : {"TENVO_TOKEN", "DORV_API_TOKEN", "TENVO_CONFIG_DIR"}) ::SetEnvironmentVariableA(name, nullptr);
    ::SetEnvironmentVariableA("TENVO_LANG", "en");
    auto config = host().env->userConfigDir();
    ASSERT_TRUE(config) << config.error().message();
    tokenFile_ = path::join({*config, "tenvo", "token"});
    // This is the current user's real configuration folder, so a token left there by an earlier
    // run is deleted first. An absent file is no error here.
    std::filesystem::remove(tokenFile_);
  }
  void TearDown() override {
    std::filesystem::remove(tokenFile_);
    std::filesystem::remove_all(dir_);
    ::SetEnvironmentVariableA("TENVO_SERVER", nullptr);
  }

  RunOutcome tenvo(std::vector<std::string> args, std::string input = "") {
    RunRequest request;
    request.program = tenvo_;
    request.args = std::move(args);
    request.stdinData = std::move(input);
    return host().runner->run(request, Context::background());
  }

  std::filesystem::path dir_;
  std::string tenvo_;
  std::string tokenFile_;
};

TEST_F(TenvoOnWindows, TheRenamedProgramSavesItsTokenInTheRoamingFolderAndSendsIt) {
  auto help = tenvo({"help"});
  EXPECT_EQ(help.exitCode, 0) << help.out;
  EXPECT_EQ(help.out.rfind("tenvo", 0), 0u) << help.out;

  // The same body answers both the login check and the machine list; its empty "machines" array is
  // what the second command prints as [].
  ApiAnswerer api(R"({"machines":[],"sessions":[]})");
  ::SetEnvironmentVariableA("TENVO_SERVER", ("http://127.0.0.1:" + std::to_string(api.port())).c_str());
  auto login = tenvo({"login", "--token-stdin"}, "tok-roaming-123\r\n");
  ASSERT_EQ(login.exitCode, 0) << login.out;
  EXPECT_EQ(lines(login.out), "Token saved.\n");
  // Opened in binary so that a stray carriage return would show in the comparison.
  std::ifstream saved(tokenFile_, std::ios::binary);
  std::stringstream content;
  content << saved.rdbuf();
  // The input ended in \r\n, yet the file holds the token and a single \n.
  EXPECT_EQ(content.str(), "tok-roaming-123\n");

  auto machines = tenvo({"--json", "machines"});
  EXPECT_EQ(machines.exitCode, 0) << machines.out;
  EXPECT_EQ(lines(machines.out), "[]\n");
  auto heads = api.heads();
  // One request from login and one from machines. The token reaches the second only through the
  // file, because SetUp cleared the token variables.
  ASSERT_EQ(heads.size(), 2u);
  // The space after the path makes the match exact, so /api/me followed by anything more would
  // fail.
  EXPECT_EQ(heads[0].rfind("GET /api/me ", 0), 0u) << heads[0];
  EXPECT_EQ(heads[1].rfind("GET /api/state ", 0), 0u) << heads[1];
  EXPECT_NE(heads[1].find("Authorization: Bearer tok-roaming-123\r\n"), std::string::npos) << heads[1];
}

}  // namespace
}  // namespace dorv::plat
