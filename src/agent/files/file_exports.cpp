#include "agent/files/file_exports.h"

#include "agent/files/device_roots.h"
#include "agent/files/file_server.h"
#include "agent/sessions/export_errors.h"
#include "base/log.h"
#include "base/offload.h"
#include "proto/catalogue.h"
#include "proto/device_ids.h"

namespace dorv::agent::files {

const Error kNoVolumes = Error::make("NO_VOLUMES: no readable file system on the device");

FileExports::FileExports(Agent& agent, Sharing& sharing, Exports& exports, std::shared_ptr<plat::Host> host)
    : agent_(agent), sharing_(sharing), exports_(exports), host_(std::move(host)) {}

std::vector<std::pair<std::string, Handler>> FileExports::handlers() {
  return {{"files.export", [this](Context ctx, proto::Msg m) { return onExport(std::move(ctx), std::move(m)); }}};
}

Task<Result<std::shared_ptr<Export>>> FileExports::prepare(Context ctx, const proto::Msg& m) {
  if (!proto::ValidBusID(m.BusID)) co_return kBadBusId;
  if (agent_.settings().exporterOff) co_return kShareOff;
  auto inventory = co_await sharing_.inv(ctx);
  if (!inventory) co_return inventory.error();
  const proto::Device* device = nullptr;
  for (const auto& d : inventory->devices) {
    if (d.BusID == m.BusID && d.Bound && d.Policy.empty()) device = &d;
  }
  if (!device) co_return kDeviceNotShared;
  if (device->Attached) co_return kDeviceBusy;

  auto host = host_;
  const std::string instanceId = device->InstanceID;
  auto finding = [host, instanceId] { return deviceRoots(*host->deviceTree, *host->volumes, *host->files, instanceId); };
  auto roots = co_await offload(Lane::Files, std::move(finding));
  if (roots.empty()) co_return kNoVolumes;

  auto ex = std::make_shared<Export>();
  ex->busid = m.BusID;
  ex->id = instanceId;
  ex->gen = m.Gen;
  if (m.Lan) ex->lanKey = m.Lan->Key;
  ex->files = std::make_shared<FileServer>(std::move(roots), m.Write, *host_->files);
  co_return ex;
}

Task<void> FileExports::onExport(Context ctx, proto::Msg m) {
  auto ex = co_await prepare(ctx, m);
  // A failed preparation and a refused registration end in the same report below; addExport is
  // reached only with an export in hand.
  Error err = ex ? exports_.addExport(m.Session, *ex) : ex.error();
  if (err) {
    const std::string failed(proto::state::kFailed);
    co_await agent_.state(m.Session, m.Gen, failed, err, 0);
    co_return;
  }
  log::info("files: export", {{"session", m.Session}, {"busid", m.BusID},
                              {"volumes", (*ex)->files->roots().size()}, {"write", m.Write}});
  const std::string ready(proto::state::kExporterReady);
  const Error none;
  co_await agent_.state(m.Session, m.Gen, ready, none, 0);
}

}  // namespace dorv::agent::files
