/*
 * Defines the two shared installer errors, which the header's extern declarations make visible
 * elsewhere.
 */
#include "agent/components/component.h"

namespace dorv::agent {

const Error kInstallerBusy = Error::make("INSTALLER_BUSY");
const Error kRebootRequired = Error::make("REBOOT_REQUIRED");

}  // namespace dorv::agent
