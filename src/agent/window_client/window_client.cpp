#include "agent/window_client/window_client.h"

#include "agent/window_client/client_watch.h"
#include "base/offload.h"

namespace dorv::agent {

Task<void> WindowClient::addToHello(proto::Msg& hello) {
  // Reads and hashes the installed program.
  std::string state = co_await offload(clientState);
  hello.Info->Client = std::move(state);
}

}  // namespace dorv::agent
