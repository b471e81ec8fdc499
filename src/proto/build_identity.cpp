// The values that differ between builds of the same sources, set by the build
// (cmake/build_identity.cmake).

#include "agent/update/builtin_release_key.h"
#include "proto/build_settings.h"

namespace dorv::proto {
extern const std::string_view kVersion = DORV_VERSION;
}  // namespace dorv::proto

namespace dorv::agent::update {
std::string_view builtinReleaseKey() { return DORV_RELEASE_KEY; }
}  // namespace dorv::agent::update
