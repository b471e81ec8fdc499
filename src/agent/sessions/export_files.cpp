// The connections of a file export: served by the file service instead of piped to usbipd.
// They carry no E2E layer; they rely on the transport (TLS on the LAN path).

#include "agent/files/file_server.h"
#include "agent/sessions/exports.h"
#include "base/log.h"

namespace dorv::agent {

Task<void> Exports::serveFilesExport(std::string session, std::shared_ptr<Export> ex,
                                     std::shared_ptr<net::Stream> stream, std::string path) {
  std::vector<std::shared_ptr<net::Stream>> accepted{stream};
  const bool current = co_await track(session, ex, std::move(accepted));
  if (!current) co_return;
  co_await ex->files->serve(stream);
  {
    // A copy job opens a connection per worker: the list must not grow with every job.
    std::lock_guard lock(ex->mu);
    std::erase(ex->conns, stream);
  }
  log::debug("files stream closed", {{"session", session}, {"path", path}});
}

}  // namespace dorv::agent
