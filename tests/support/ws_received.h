#pragma once

// The messages a scripted control server received from the agent, decoded.

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "proto/codec.h"
#include "support/ws_test_server.h"

namespace dorv::testing {

// Every message of `type` the server received, in order.
inline std::vector<proto::Msg> received(const WsTestServer& server, std::string_view type) {
  std::vector<proto::Msg> out;
  for (const auto& t : server.texts) {
    auto m = proto::decode(t);
    if (m && m->Type == type) out.push_back(*m);
  }
  return out;
}

// The first hello the server received from its message `from` on.
inline std::optional<proto::Msg> helloFrom(const WsTestServer& server, size_t from) {
  for (size_t i = from; i < server.texts.size(); ++i) {
    auto m = proto::decode(server.texts[i]);
    if (m && m->Type == "hello") return *m;
  }
  return std::nullopt;
}

}  // namespace dorv::testing
