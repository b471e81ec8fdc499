#pragma once

// The cache flush of an imported disk: its attach worker keeps the blocks written to it in a
// write-back cache until asked, through the disk's block socket, to write them through.

#include <chrono>
#include <string>

#include "base/error.h"

namespace dorv::plat::sim {

// Sends "sync" and waits up to `limit` until the worker says the device has every cached
// block. A worker that cannot be reached, fails or does not answer in time is an error.
Error syncImportedDisk(const std::string& socketPath, std::chrono::milliseconds limit);

}  // namespace dorv::plat::sim
