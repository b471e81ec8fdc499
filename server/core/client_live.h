#pragma once

// The web client's live channel: a WebSocket on which the server pushes the account's state
// whenever something it shows has changed, so the page never polls for it.

#include <functional>
#include <list>
#include <memory>
#include <string>

#include "base/async.h"
#include "base/context.h"
#include "net/server/websocket.h"
#include "server/core/hub.h"

namespace dorv::server {

class ClientLive {
 public:
  // Listens to the hub's changes for as long as either lives.
  static std::shared_ptr<ClientLive> make(Hub& hub);
  explicit ClientLive(Hub& hub) : hub_(hub) {}
  ~ClientLive();

  // Sends {"type": "state", "state": …} at once and after every change, until the browser
  // goes or `stillSignedIn` turns false (the socket is then closed with 1008).
  Task<void> serve(std::shared_ptr<net::server::WebSocket> ws, std::string account,
                   std::function<bool()> stillSignedIn);
  // Every channel looks again now.
  void wakeAll();

 private:
  Task<void> push(net::server::WebSocket& ws, const std::string& account, const std::function<bool()>& stillSignedIn,
                  std::list<Context>::iterator wake);

  Hub& hub_;
  Context life_ = Context::background().withCancel();
  std::list<Context> wakes_;  // one per open channel, cancelled to wake it
};

}  // namespace dorv::server
