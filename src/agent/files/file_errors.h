#pragma once

// The file service's error codes, sent to the other agent as they are.

#include <string>

#include "base/error.h"

namespace dorv::agent::files {

extern const Error kBadPath;           // "BAD_PATH"
extern const Error kNoSuchVolume;      // "NO_SUCH_VOLUME"
extern const Error kNotFound;          // "NOT_FOUND"
extern const Error kAccessDenied;      // "ACCESS_DENIED"
extern const Error kReadOnly;          // "READ_ONLY"
extern const Error kBadOp;             // "BAD_OP"
extern const Error kChecksumMismatch;  // "CHECKSUM_MISMATCH"
// An answer that is no answer of the protocol.
extern const Error kBadAnswer;  // "BAD_ANSWER"

// The text the peer sees: the code of a missing file, a refused access or an escaping path,
// the code itself for the protocol's own errors, otherwise the error's own text.
std::string fileErr(const Error& err);

// The error an answer's "err" names: the protocol's own codes keep their identity.
Error remoteError(const std::string& text);

}  // namespace dorv::agent::files
