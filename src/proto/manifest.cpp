#include "proto/records.h"

namespace dorv::proto {

namespace {

// First line of every signed release manifest; the release process signs with the same one.
constexpr std::string_view kManifestLabel = DORV_RELEASE_LABEL;
static_assert(kManifestLabel.size() == 18);

}  // namespace

Bytes Manifest::Signed() const {
  std::string text = std::string(kManifestLabel) + "\n";
  for (const std::string* part : {&OS, &Arch, &Version, &URL}) text += *part + "\n";
  text += SHA256;
  return Bytes(text.begin(), text.end());
}

}  // namespace dorv::proto
