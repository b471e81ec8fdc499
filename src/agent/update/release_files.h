#pragma once

// The builds kept beside the agent's executable while an update is installed and proved. A
// running executable can be renamed but not overwritten, so every step is a rename.

#include <string>
#include <string_view>

#include "base/error.h"

namespace dorv::agent::update {

struct ReleaseFiles {
  std::string exe;  // the running agent's own file

  std::string newBuild() const { return exe + ".new"; }  // downloaded, not yet in place
  std::string previous() const { return exe + ".old"; }   // kept for a rollback
  std::string bad() const { return exe + ".bad"; }        // failed its health check
  std::string pending() const { return exe + ".pending"; }  // in place, not yet confirmed
};

// Puts the downloaded build in place of the running one, keeps the running one as the previous
// build and marks the new one unconfirmed with `installedBy` (the running version). On failure
// the running build is back in place and the download is gone.
Error swapIn(const ReleaseFiles& files, std::string_view installedBy);

// Moves the running build aside as bad and puts the previous one back; false, with the running
// build in place, when there is no previous build or a rename fails.
bool rollback(const ReleaseFiles& files);

}  // namespace dorv::agent::update
