/*
 * Translates between errors and the texts exchanged by the two agents. fileErr turns an error into
 * text on the way out and remoteError turns text back into an error, both from one table, so a
 * code added there works in both directions.
 */
#include "agent/files/file_errors.h"

#include "platform/win_errors.h"

namespace dorv::agent::files {

const Error kBadPath = Error::make("BAD_PATH");
const Error kNoSuchVolume = Error::make("NO_SUCH_VOLUME");
const Error kNotFound = Error::make("NOT_FOUND");
const Error kAccessDenied = Error::make("ACCESS_DENIED");
const Error kReadOnly = Error::make("READ_ONLY");
const Error kBadOp = Error::make("BAD_OP");
const Error kChecksumMismatch = Error::make("CHECKSUM_MISMATCH");
const Error kBadAnswer = Error::make("BAD_ANSWER");

namespace {
// The codes sent as they are.
const Error* const kCodes[] = {&kBadPath, &kNoSuchVolume, &kNotFound, &kAccessDenied,
                               &kReadOnly, &kBadOp, &kChecksumMismatch};
}  // namespace

std::string fileErr(const Error& err) {
  // The protocol's codes are tried before the system errors, so an error that matches one keeps
  // that code.
  for (const Error* code : kCodes) {
    if (err.is(*code)) return code->message();
  }
  if (err.isSys(plat::win::kFileNotFound)) return kNotFound.message();
  if (err.isSys(plat::win::kAccessDenied)) return kAccessDenied.message();
  // The confined root's refusal, however it was wrapped.
  if (err.message().find("path escapes") != std::string::npos) return kBadPath.message();
  return err.message();
}

Error remoteError(const std::string& text) {
  for (const Error* code : kCodes) {
    if (text == code->message()) return *code;
  }
  // Other texts, such as "NAME_CLASH: a/b.txt", become a new error with the same text, equal to
  // none of the constants.
  return Error::make(text);
}

}  // namespace dorv::agent::files
