#pragma once

// Running an outside program (usbipd, usbip, pnputil, installers) the way every tool of the
// agent runs: hidden, under a time-out, output captured and decoded.

#include <string>
#include <vector>

#include "base/async.h"
#include "base/context.h"
#include "base/error.h"
#include "base/timing.h"

namespace dorv::agent::tools {

// An empty program path: the tool is not installed.
extern const Error kDriverMissing;  // "DRIVER_MISSING"

// The output is given back whether the program succeeded or not.
struct RunResult {
  std::string output;
  Error err;
};

// Output kept from one run, after decoding.
inline constexpr size_t kMaxOutput = 1 << 20;

// Runs `program` on the tool runs' lane until it exits, `timeout` passes (taken through
// timing::scaled, counted from this call, so time spent waiting for a thread counts) or `ctx`
// ends; a run whose time passed before a thread took it up is never started. Standard output
// and standard error share one buffer. A failure reads
// "<file name> <first argument>: <cause>: <trimmed output>".
Task<RunResult> run(Context ctx, timing::Duration timeout, std::string program,
                    std::vector<std::string> args);

}  // namespace dorv::agent::tools
