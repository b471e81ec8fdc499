#pragma once

// Unattended pairing of the agent service: anonymous registration when the server offers it,
// otherwise a pairing code that a person confirms, retried until one of them succeeds.

#include <functional>
#include <string>
#include <string_view>

#include "base/async.h"

namespace dorv::agent::pairing {

// What pairing leaves behind. Each call may block; they run offloaded.
struct PairingSink {
  // Saves the configuration with this server and token, other settings unchanged.
  std::function<Error(const std::string& server, const std::string& token)> saveToken;
  // The window program shows the code from the public machine file.
  std::function<void(std::string_view server, std::string_view code)> showCode;
  std::function<void(std::string_view server, std::string_view machine, std::string_view name,
                     std::string_view account)>
      writeMachineFile;
  // The server answered: a pending self-update may be kept. Empty when there is none.
  std::function<void()> markHealthy;

  // The data folder's machine file; `saveToken` is the caller's.
  static PairingSink dataFolder(std::function<Error(const std::string&, const std::string&)> saveToken);
};

// Pairs until it succeeds (the token is saved) or `ctx` ends (its error). Only a failure to save
// the token ends it otherwise.
Task<Error> selfPair(Context ctx, std::string server, PairingSink sink);

}  // namespace dorv::agent::pairing
