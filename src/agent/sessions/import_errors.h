#pragma once

// The refusals of an import that exports do not share (those are in export_errors.h).

#include "base/error.h"

namespace dorv::agent {

extern const Error kShareOnly;        // "SHARE_ONLY: ..."
extern const Error kReceiveOff;       // "RECEIVE_OFF"
extern const Error kDriverMissing;    // "DRIVER_MISSING: ..."
extern const Error kImportNotVisible; // "IMPORT_NOT_VISIBLE: ..."

}  // namespace dorv::agent
