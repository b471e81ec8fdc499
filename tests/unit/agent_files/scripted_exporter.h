#pragma once

// An exporter that answers from a script instead of a volume: whatever a peer may claim
// (sizes, times, endless folders) without having to make it on a disk.

#include <functional>
#include <memory>
#include <optional>

#include "agent/files/file_records.h"
#include "agent/files/line_reader.h"
#include "net/stream.h"

namespace dorv::agent::files {

using Script = std::function<FileResp(const FileReq&)>;

// Answers requests with `script` until the peer leaves; after `maxRequests` it hangs up, so a
// client that never stops asking ends with an error instead of running on.
inline Task<void> serveScript(std::unique_ptr<net::Stream> conn, Script script, int maxRequests) {
  LineReader in(*conn);
  for (int served = 0; served < maxRequests; ++served) {
    auto line = co_await in.readLine();
    if (!line) break;
    FileReq req;
    if (json::decode(*line, req)) break;
    const std::string answer = lineOf(script(req));
    if (co_await conn->write(asBytes(answer))) break;
  }
  conn->close();
}

}  // namespace dorv::agent::files
