#pragma once

// Whether an offered release may be installed here: signed with the release key, built for
// this platform, and fetched over HTTPS with a full digest.

#include <string_view>

#include "agent/update/builtin_release_key.h"
#include "base/error.h"
#include "proto/records.h"

namespace dorv::agent::update {

// "UPDATE_SIGNATURE_INVALID", "UPDATE_WRONG_PLATFORM" or "UPDATE_BAD_MANIFEST", checked in that
// order, against the release key this agent was built with.
Error verifyManifest(const proto::Manifest& manifest);

// The same against `releaseKey`, 32 bytes of Ed25519 public key in standard Base64.
Error verifyManifest(const proto::Manifest& manifest, std::string_view releaseKey);

}  // namespace dorv::agent::update
