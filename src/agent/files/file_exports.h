#pragma once

// File exports: "files.export" offers the readable volumes of a shared storage device through
// the file service. The export is registered with the export sessions, whose streams (server,
// relay and LAN) then reach the file service instead of usbipd.

#include <memory>
#include <string>

#include "agent/control/agent.h"
#include "agent/sessions/exports.h"
#include "agent/sharing/sharing.h"
#include "platform/host.h"

namespace dorv::agent::files {

// The device has no volume a confined handle can open.
extern const Error kNoVolumes;  // "NO_VOLUMES: no readable file system on the device"

class FileExports final : public Subsystem {
 public:
  // `host` gives the device tree, the volumes and the file access.
  FileExports(Agent& agent, Sharing& sharing, Exports& exports, std::shared_ptr<plat::Host> host);

  std::vector<std::pair<std::string, Handler>> handlers() override;

 private:
  Task<void> onExport(Context ctx, proto::Msg m);
  // The export ready to register, or why there is none.
  Task<Result<std::shared_ptr<Export>>> prepare(Context ctx, const proto::Msg& m);

  Agent& agent_;
  Sharing& sharing_;
  Exports& exports_;
  const std::shared_ptr<plat::Host> host_;
};

}  // namespace dorv::agent::files
