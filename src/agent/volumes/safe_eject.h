#pragma once

// The importer's side: the storage on a virtual port of usbip-win2 is flushed and ejected
// before the port is detached, with the open-files warning when a program holds files on it;
// the flush before a restart; the CD-ROM unit some sticks show beside their disk switched off.

#include <optional>

#include "agent/sessions/import_eject.h"
#include "base/async.h"
#include "base/context.h"
#include "base/task_group.h"

namespace dorv::agent::volumes {

// An error means the device was not ejected cleanly: the caller detaches it by force and then
// runs the release, which unlocks the volumes kept locked. `tasks` carries what outlives a
// wait (a late flush, a hung eject request, the veto look-ups).
Task<Ejected> safeEject(TaskGroup& tasks, Context ctx, int vport, std::optional<OpenWarn> warn);

// Flushes the volumes of the one device on the port; nothing when there is not exactly one.
Task<void> flushImport(TaskGroup& tasks, Context ctx, int vport);

// Up to 12 passes 5 s apart: a disk device's CD-ROM units are disabled.
Task<void> skipCDPart(Context ctx, int vport);

}  // namespace dorv::agent::volumes
