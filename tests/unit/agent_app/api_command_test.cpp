// The older account client against a local server: what it sends.

#include "app/agent/commands.h"
#include "data_dir_fixture.h"
#include "net/server/router.h"
#include "support/server_thread.h"

namespace dorv::app {
namespace {

using ApiCommand = DataDirTest;

TEST_F(ApiCommand, ApiDisconnectSendsTheSessionIdAsOnePathSegment) {
  std::string target;
  auto router = std::make_shared<net::server::Router>();
  router->fallback([&target](net::server::Request& r) -> Task<net::server::Response> {
    target = r.target;
    co_return net::server::Response::json(200, "{}");
  });
  testing::ServerThread server(router);
  const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
  auto r = run({"dorv-agent", "api", "-server", base, "-token", "t", "disconnect", "s-1/../../me?x=1#y"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(target, "/api/sessions/s-1%2F..%2F..%2Fme%3Fx%3D1%23y/disconnect");
}

}  // namespace
}  // namespace dorv::app
