// A database that fails under the server is not a refused token: every token check answers 500,
// which agents and clients retry with their ordinary back-off, not the long wait of a 401.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "integration/server/server_fixture.h"

namespace dorv::server::testing {
namespace {

using dorv::testing::bearer;
using dorv::testing::httpCall;

// Drops the token tables behind the server's back, through a connection of its own.
void dropTokenTables(const std::string& path) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  char* message = nullptr;
  int rc = sqlite3_exec(db, "DROP TABLE machines; DROP TABLE api_tokens;", nullptr, nullptr, &message);
  std::string text = message ? message : "";
  sqlite3_free(message);
  sqlite3_close(db);
  ASSERT_EQ(rc, SQLITE_OK) << text;
}

TEST(StoreFailure, TokenChecksAnswer500) {
  ServerFixture server;
  auto [account, apiToken] = server.account("kim");
  Issued pc = server.machine(account, "PC");
  dropTokenTables(server.storePath());

  for (const char* path : {"/v1/agent", "/v1/stream?session=s1"}) {
    int status = 0;
    EXPECT_EQ(WsClient::dial(server.port(), path, bearer(pc.token), &status), nullptr) << path;
    EXPECT_EQ(status, 500) << path;
  }
  struct Call {
    const char* method;
    const char* path;
    std::string token;
  } calls[] = {
      {"POST", "/v1/agent/unlink", pc.token},
      {"GET", "/api/me", apiToken},
      {"GET", "/api/state", apiToken},
  };
  for (const auto& c : calls) {
    auto reply = httpCall(server.port(), c.method, c.path, "", bearer(c.token));
    EXPECT_EQ(reply.status, 500) << c.path << ": " << reply.body;
  }
}

}  // namespace
}  // namespace dorv::server::testing
