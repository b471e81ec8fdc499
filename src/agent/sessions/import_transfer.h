#pragma once

// Windows caps a USB disk's transfers at a size per model; a larger one speeds up imported
// storage over a slow path. Set only when the user asks for it, and undone when the import ends.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace dorv::agent {

// The size asked for in DORV_IMPORT_MAX_TRANSFER, or 0 for no change.
uint32_t importTransfer();
// Parses a size: whole decimal bytes, a multiple of 4096 from 4096 to 16 MiB.
std::optional<uint32_t> parseTransferSize(std::string_view text);
// Applies the setting for the model ("VVVVPPPP"); the returned undo takes it away again.
std::function<void()> bigTransfers(const std::string& model);
// Removes a key an earlier version left behind with only the 1 MiB value.
void dropStaleTransfer(const std::string& key);

}  // namespace dorv::agent
