#pragma once

// A pairing server that answers from a script, on the test's executor.

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "support/plain_sim_host.h"
#include "support/ws_test_server.h"

namespace dorv::agent::pairing::testing {

using Answer = dorv::testing::WsTestServer::Answer;

struct ScriptedPairingServer {
  explicit ScriptedPairingServer(asio::any_io_executor ex) : server(ex) {
    server.http = [this](const dorv::testing::WsTestServer::Request& r) {
      std::string path = r.target.substr(0, r.target.find('?'));
      ++calls[path];
      auto it = answers.find(path);
      return it == answers.end() ? Answer{404, "404 page not found\n"} : it->second(calls[path]);
    };
  }
  ~ScriptedPairingServer() { server.stop(); }

  std::string base() const { return server.baseUrl(); }

  dorv::testing::PlainSimHost computer;  // the host name the registrations carry

  dorv::testing::WsTestServer server;
  // By path; gets the number of the call to that path (from 1).
  std::map<std::string, std::function<Answer(int call)>> answers;
  std::map<std::string, int> calls;
};

inline std::function<Answer(int)> always(int status, std::string body = "{}") {
  return [=](int) { return Answer{status, body}; };
}

}  // namespace dorv::agent::pairing::testing
