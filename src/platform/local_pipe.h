#pragma once

// K. Local message pipes (\\.\pipe\<name> on Windows): a server that learns each client's
// process id, and a client that reads everything the server writes.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"

namespace dorv::plat {

// One connected client, seen from the server. Disconnected when destroyed.
class PipeClient {
 public:
  virtual ~PipeClient() = default;
  virtual uint32_t pid() const = 0;
  virtual Error write(std::string_view bytes) = 0;
  // Waits until the client has read what was written.
  virtual Error flush() = 0;
};

// A pipe name served by this process; local clients only.
class PipeServer {
 public:
  virtual ~PipeServer() = default;
  // Waits for the next client; ends with the context's error when `ctx` ends.
  virtual Result<std::unique_ptr<PipeClient>> waitClient(const Context& ctx) = 0;
};

// Returned (wrapped) by readAll: nobody serves the name (code 2), or every instance is busy
// (code 231) after all tries.
extern const Error kPipeNotFound;
extern const Error kPipeBusy;

class LocalPipes {
 public:
  virtual ~LocalPipes() = default;

  // Serves `name` with the access list `sddl`.
  virtual Result<std::unique_ptr<PipeServer>> listen(std::string_view name, std::string_view sddl) = 0;
  // Connects (retrying a busy pipe `tries` times, `gap` apart) and reads until the server closes.
  virtual Result<std::string> readAll(std::string_view name, int tries = 10,
                                      std::chrono::milliseconds gap = std::chrono::milliseconds(100)) = 0;
};

}  // namespace dorv::plat
