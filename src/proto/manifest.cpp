/*
 * Builds the exact bytes for the release signature: the label, then OS, Arch, Version and URL with
 * a newline after each, and SHA256 with none. Order and newlines must match what the signer used.
 */
#include "proto/build_settings.h"
#include "proto/records.h"

namespace dorv::proto {

Bytes Manifest::Signed() const {
  std::string text(kManifestLabel);
  for (const std::string* part : {&OS, &Arch, &Version, &URL}) text += *part + "\n";
  text += SHA256;
  return Bytes(text.begin(), text.end());
}

}  // namespace dorv::proto
