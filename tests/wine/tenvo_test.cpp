// `tenvo` on Windows: the agent's program renamed TENVO.EXE is the command line, and the token
// it saves lands in the user's roaming folder, from where the next command sends it. A small
// loopback HTTP answerer plays the account API.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/utf16_win32.h"
#include "platform/host.h"
#include "platform/path.h"

namespace dorv::plat {
namespace {

namespace asio = boost::asio;

// Answers each request with 200 and a fixed JSON body, and keeps the requests (head and body).
class ApiAnswerer {
 public:
  // Port 0 lets the system pick a free port, which port() then reports. io_ is declared before
  // acceptor_ and so is ready when the acceptor needs it.
  explicit ApiAnswerer(std::string body) : body_(std::move(body)), acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    // The thread starts in the body, not in the initialiser list, because serve() uses members
    // declared after thread_ that must exist by then.
    thread_ = std::thread([this] { serve(); });
  }
  // A last connection wakes the blocked accept, which then sees the stop.
  ~ApiAnswerer() {
    // Set before the connection below: otherwise serve() could take that connection for a client,
    // go back to accept and leave join() waiting forever.
    stopping_ = true;
    asio::ip::tcp::socket wake(io_);
    boost::system::error_code ec;
    wake.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
  }
  int port() const { return acceptor_.local_endpoint().port(); }
  // Returns a copy made under the lock, as the serving thread may add a request at the same time.
  std::vector<std::string> heads() {
    std::lock_guard lock(mu_);
    return heads_;
  }

 private:
  // Handles one connection at a time on thread_. The socket closes at the end of each round, as
  // the reply's "Connection: close" announces.
  void serve() {
    for (;;) {
      asio::ip::tcp::socket s(io_);
      boost::system::error_code ec;
      acceptor_.accept(s, ec);
      if (ec || stopping_) return;
      asio::streambuf head;
      // Returns the count of bytes up to and including the blank line, but the buffer may already
      // hold some of the body behind it.
      const size_t headEnd = asio::read_until(s, head, "\r\n\r\n", ec);
      std::string request(asio::buffers_begin(head.data()), asio::buffers_end(head.data()));
      // The body after the head, as long as Content-Length says.
      const size_t length = request.find("Content-Length: ");
      if (!ec && length != std::string::npos) {
        // 16 is the length of "Content-Length: ". With a head of 150 bytes and a length of 20,
        // `want` is 170; if 160 bytes have arrived, the read below fetches the last 10.
        const size_t want = headEnd + std::stoul(request.substr(length + 16));
        if (request.size() < want) {
          std::string rest(want - request.size(), '\0');
          asio::read(s, asio::buffer(rest), ec);
          request += rest;
        }
      }
      {
        std::lock_guard lock(mu_);
        // Stored before the reply goes out, so once a program has had its answer, heads() already
        // holds its request.
        heads_.push_back(std::move(request));
      }
      // size() counts bytes, which is what Content-Length needs when the body holds Cyrillic text
      // in UTF-8.
      std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                          std::to_string(body_.size()) + "\r\n\r\n" + body_;
      // A failed write only sets `ec`, and the loop goes on to the next connection.
      asio::write(s, asio::buffer(reply), ec);
    }
  }

  std::string body_;
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  // Written by the destructor's thread and read by the serving one, hence atomic.
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  std::mutex mu_;
  // Guarded by mu_.
  std::vector<std::string> heads_;
};

// The program's output without the carriage returns of Windows' text mode.
std::string lines(std::string out) {
  std::erase(out, '\r');
  return out;
}

// The programs under test inherit this process's environment, so tests steer them with the TENVO_
// variables. SetUp clears the token variables as well, so a test that stopped early on an ASSERT
// does not pass its token on to the next.
class TenvoOnWindows : public ::testing::Test {
 protected:
  void SetUp() override {
    auto self = host().env->exePath();
    // The agent is looked for in the bin folder next to the test program's own folder.
    agent_ = path::join({path::dir(self ? *self : std::string()), "..", "bin", "dorv-agent.exe"});
    dir_ = std::filesystem::temp_directory_path() / "dorv-tenvo-test";
    std::filesystem::create_directories(dir_);
    tenvo_ = (dir_ / "TENVO.EXE").string();
    std::filesystem::copy_file(agent_, tenvo_, std::filesystem::copy_options::overwrite_existing);
    // Values from the calling shell would otherwise reach the programs started here.
    for (const char* name : {"TENVO_TOKEN", "DORV_API_TOKEN", "TENVO_CONFIG_DIR"}) ::SetEnvironmentVariableA(name, nullptr);
    ::SetEnvironmentVariableA("TENVO_LANG", "en");
    auto config = host().env->userConfigDir();
    ASSERT_TRUE(config) << config.error().message();
    // This is the running user's own configuration folder, not one made for the test, so a token
    // file left there has to go before the test begins.
    tokenFile_ = path::join({*config, "tenvo", "token"});
    std::filesystem::remove(tokenFile_);
  }
  void TearDown() override {
    std::filesystem::remove(tokenFile_);
    std::filesystem::remove_all(dir_);
    ::SetEnvironmentVariableA("TENVO_SERVER", nullptr);
  }

  // Waits for the program to end, so the outcome holds its whole output and its requests are
  // already in the answerer's list.
  RunOutcome tenvo(std::vector<std::string> args, std::string input = "") {
    RunRequest request;
    request.program = tenvo_;
    request.args = std::move(args);
    request.stdinData = std::move(input);
    return host().runner->run(request, Context::background());
  }

  std::filesystem::path dir_;
  std::string agent_;
  std::string tenvo_;
  std::string tokenFile_;
};

TEST_F(TenvoOnWindows, TheRenamedProgramSavesItsTokenInTheRoamingFolderAndSendsIt) {
  auto help = tenvo({"help"});
  EXPECT_EQ(help.exitCode, 0) << help.out;
  EXPECT_EQ(help.out.rfind("tenvo", 0), 0u) << help.out;

  ApiAnswerer api(R"({"machines":[],"sessions":[]})");
  ::SetEnvironmentVariableA("TENVO_SERVER", ("http://127.0.0.1:" + std::to_string(api.port())).c_str());
  // The token comes in with a Windows line end and must be saved with a plain newline, as the
  // check of the file below shows.
  auto login = tenvo({"login", "--token-stdin"}, "tok-roaming-123\r\n");
  ASSERT_EQ(login.exitCode, 0) << login.out;
  EXPECT_EQ(lines(login.out), "Token saved.\n");
  // Binary mode, because text mode would turn "\r\n" into "\n" and hide a stray carriage return.
  std::ifstream saved(tokenFile_, std::ios::binary);
  std::stringstream content;
  content << saved.rdbuf();
  EXPECT_EQ(content.str(), "tok-roaming-123\n");

  auto machines = tenvo({"--json", "machines"});
  EXPECT_EQ(machines.exitCode, 0) << machines.out;
  EXPECT_EQ(lines(machines.out), "[]\n");
  auto heads = api.heads();
  // One request from each command: login asks for /api/me, machines for /api/state.
  ASSERT_EQ(heads.size(), 2u);
  EXPECT_EQ(heads[0].rfind("GET /api/me ", 0), 0u) << heads[0];
  EXPECT_EQ(heads[1].rfind("GET /api/state ", 0), 0u) << heads[1];
  // No token variable is set here, so the token sent must be the saved one.
  EXPECT_NE(heads[1].find("Authorization: Bearer tok-roaming-123\r\n"), std::string::npos) << heads[1];
}


TEST_F(TenvoOnWindows, RussianTextAndCyrillicNamesCrossThePipeAsUtf8) {
  ::SetEnvironmentVariableA("TENVO_LANG", "ru");
  // No server is set yet: an unknown command has to fail without one.
  auto unknown = tenvo({"frobnicate"});
  EXPECT_EQ(unknown.exitCode, 2);
  EXPECT_EQ(lines(unknown.out), "ошибка: неизвестная команда \"frobnicate\"\nСправка: tenvo help\n");

  ApiAnswerer api(R"({"machines":[{"id":"m-1","name":"Офис","devices":[{"busid":"1-4","name":"Флешка"}]}]})");
  ::SetEnvironmentVariableA("TENVO_SERVER", ("http://127.0.0.1:" + std::to_string(api.port())).c_str());
  ::SetEnvironmentVariableA("TENVO_TOKEN", "tok");
  // The same name in three letter cases must find the machine, so the comparison has to ignore
  // case for Cyrillic letters too.
  for (const char* name : {"Офис", "офис", "ОФИС"}) {
    auto devices = tenvo({"devices", name});
    EXPECT_EQ(devices.exitCode, 0) << name << ": " << devices.out;
    EXPECT_NE(devices.out.find("m-1"), std::string::npos) << devices.out;
    EXPECT_NE(devices.out.find("Флешка"), std::string::npos) << devices.out;
  }
  ::SetEnvironmentVariableA("TENVO_TOKEN", nullptr);
}

// The computer's name as typed in a console reaches the server as it is.
TEST_F(TenvoOnWindows, PairSendsACyrillicNameAsItIs) {
  ApiAnswerer api(R"({"error":"not now"})");
  const std::string server = "http://127.0.0.1:" + std::to_string(api.port());
  RunRequest request;
  // Run under its own name, not the renamed copy, the agent takes `pair` directly.
  request.program = agent_;
  request.args = {"pair", "-server", server, "-name", "Офис", "-no-browser"};
  auto paired = host().runner->run(request, Context::background());
  EXPECT_NE(paired.exitCode, 0) << paired.out;  // the answer is no pairing
  auto requests = api.heads();
  ASSERT_FALSE(requests.empty()) << paired.out;
  EXPECT_EQ(requests[0].rfind("POST /v1/pair/start ", 0), 0u) << requests[0];
  EXPECT_NE(requests[0].find("\"name\":\"Офис\""), std::string::npos) << requests[0];
}

TEST_F(TenvoOnWindows, JsonOutputOfABodyInAnotherCodePageDoesNotAbort) {
  // The byte E9 is "é" in Windows-1252, but alone at the end of a text it is not valid UTF-8.
  ApiAnswerer api("caf\xe9");
  ::SetEnvironmentVariableA("TENVO_SERVER", ("http://127.0.0.1:" + std::to_string(api.port())).c_str());
  ::SetEnvironmentVariableA("TENVO_TOKEN", "tok");
  auto disconnect = tenvo({"--json", "disconnect", "s-1"});
  EXPECT_EQ(disconnect.exitCode, 0) << disconnect.out;
  // The body is not JSON, so it is printed as a JSON string, with the bad byte replaced by U+FFFD,
  // which is EF BF BD in UTF-8: four bytes in, six out between the quotes.
  EXPECT_EQ(lines(disconnect.out), "\"caf\xef\xbf\xbd\"\n");
  ::SetEnvironmentVariableA("TENVO_TOKEN", nullptr);
}

// What a person at a console sees: the program runs in a console of this test's own, whose
// characters are read back from its screen.
std::wstring runInConsole(const std::string& program, const std::wstring& args) {
  ::FreeConsole();
  // A process has at most one console, so this fails unless the earlier one was released first.
  // The reason is returned as the screen's text and shows up in the failed check.
  if (!::AllocConsole()) return L"(no console: " + std::to_wstring(::GetLastError()) + L")";
  // CreateProcessW may write into the command line it is given, so it gets a buffer of its own.
  std::wstring line = L"\"" + widen(program) + L"\" " + args;
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  std::wstring screen;
  // With no creation flags and no redirected handles, the child shares the console just made.
  if (::CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
    ::WaitForSingleObject(pi.hProcess, 30000);
    ::CloseHandle(pi.hThread);
    ::CloseHandle(pi.hProcess);
    // CONOUT$ opens the console's screen even when this test's own standard output is redirected.
    HANDLE out = ::CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                               OPEN_EXISTING, 0, nullptr);
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (out != INVALID_HANDLE_VALUE && ::GetConsoleScreenBufferInfo(out, &info)) {
      const SHORT width = info.dwSize.X;
      // The cursor stands where the output ended, so the rows below it are not read.
      for (SHORT row = 0; row <= info.dwCursorPosition.Y; ++row) {
        std::wstring cells(static_cast<size_t>(width), L' ');
        DWORD read = 0;
        ::ReadConsoleOutputCharacterW(out, cells.data(), width, COORD{0, row}, &read);
        // Only the cells really read are kept; a failed call leaves `read` at 0 and the row empty.
        cells.resize(read);
        while (!cells.empty() && cells.back() == L' ') cells.pop_back();
        // Rows are joined as the screen shows them: a text of 100 characters in an 80-column
        // console comes back as 80 and 20 with a newline between, and a search across that break
        // finds nothing.
        screen += cells + L"\n";
      }
    }
    if (out != INVALID_HANDLE_VALUE) ::CloseHandle(out);
  }
  ::FreeConsole();
  // Empty when the program could not be started or the screen could not be read.
  return screen;
}

TEST_F(TenvoOnWindows, RussianTextShowsAsItIsInAConsole) {
  ::SetEnvironmentVariableA("TENVO_LANG", "ru");
  std::wstring screen = runInConsole(tenvo_, L"frobnicate");
  // Looks for the message anywhere on the screen; narrow() makes the screen printable if the check
  // fails.
  EXPECT_NE(screen.find(L"ошибка: неизвестная команда \"frobnicate\""), std::wstring::npos) << narrow(screen);
  EXPECT_NE(screen.find(L"Справка: tenvo help"), std::wstring::npos) << narrow(screen);
}

}  // namespace
}  // namespace dorv::plat
