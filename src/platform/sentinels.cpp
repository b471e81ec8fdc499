/*
 * Defines the error values shared by the platform interfaces; the pipe errors also carry Windows
 * codes, while the other two are made from text alone.
 */
#include "platform/file_security.h"
#include "platform/local_pipe.h"
#include "platform/service_control.h"
#include "platform/win_errors.h"

namespace dorv::plat {

const Error kScmUnavailable = Error::make("service control manager unavailable");
const Error kPipeNotFound = Error::make("pipe not found", win::kFileNotFound);
const Error kPipeBusy = Error::make("all pipe instances are busy", win::kPipeBusy);
const Error kPathEscapes = Error::make("path escapes the folder");

}  // namespace dorv::plat
