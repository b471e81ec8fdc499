// Which offered releases pass: only those signed with the release key, for this platform, and
// fetched over HTTPS with a full digest.

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "agent/update/manifest_check.h"
#include "base/bytes.h"
#include "test_release_key.h"

namespace dorv::agent::update {
namespace {

using testing::TestReleaseKey;

// A manifest that passes every check once it is signed. `Sig` stays empty here, so each caller
// signs its own copy after making its changes.
proto::Manifest release() {
  return {.Version = "0.7.0",
          .OS = "windows",
          .Arch = "amd64",
          .URL = "https://link.example/dl/dorv-agent-0.7.0.exe",
          .SHA256 = std::string(64, 'a')};
}

TEST(ManifestCheck, RefusesWhatTheReleaseKeyDidNotSignForThisPlatform) {
  const TestReleaseKey key;
  const TestReleaseKey stranger;
  struct Case {
    std::string name;
    std::function<void(proto::Manifest&)> change;  // applied before signing
    std::function<void(proto::Manifest&)> tamper;  // applied after signing
    std::string code;
    // Null means the key whose public half is given to verifyManifest.
    const TestReleaseKey* signer = nullptr;
  };
  // Changes a decoded byte and encodes it again, so the text stays valid Base64 of the same length
  // and only the signature itself is wrong. It needs a signed manifest, as it dereferences the
  // decoded result unchecked.
  auto flipByte = [](proto::Manifest& m) {
    Bytes sig = *base64Decode(m.Sig);
    sig[10] ^= 0x01;
    m.Sig = base64Encode(sig);
  };
  for (const Case& tc : std::vector<Case>{
           {"signed release", {}, {}, ""},
           {"forced: force is not signed", {}, [](proto::Manifest& m) { m.Force = true; }, ""},
           {"a flipped signature byte", {}, flipByte, "UPDATE_SIGNATURE_INVALID"},
           {"another version under the same signature", {},
            [](proto::Manifest& m) { m.Version = "0.7.1"; }, "UPDATE_SIGNATURE_INVALID"},
           {"another digest under the same signature", {},
            [](proto::Manifest& m) { m.SHA256 = std::string(64, 'b'); }, "UPDATE_SIGNATURE_INVALID"},
           {"signature not Base64", {}, [](proto::Manifest& m) { m.Sig = "not base64!"; },
            "UPDATE_SIGNATURE_INVALID"},
           {"no signature", {}, [](proto::Manifest& m) { m.Sig.clear(); }, "UPDATE_SIGNATURE_INVALID"},
           {"signed by another key", {}, {}, "UPDATE_SIGNATURE_INVALID", &stranger},
           {"signed for arm64", [](proto::Manifest& m) { m.Arch = "arm64"; }, {}, "UPDATE_WRONG_PLATFORM"},
           {"signed for linux", [](proto::Manifest& m) { m.OS = "linux"; }, {}, "UPDATE_WRONG_PLATFORM"},
           {"signed for http", [](proto::Manifest& m) { m.URL = "http://link.example/dl/agent.exe"; }, {},
            "UPDATE_BAD_MANIFEST"},
           {"https in capitals", [](proto::Manifest& m) { m.URL = "HTTPS://link.example/dl/agent.exe"; }, {},
            "UPDATE_BAD_MANIFEST"},
           {"short digest", [](proto::Manifest& m) { m.SHA256 = std::string(63, 'a'); }, {},
            "UPDATE_BAD_MANIFEST"},
       }) {
    proto::Manifest m = release();
    if (tc.change) tc.change(m);
    // Signing sits between the two edits on purpose. A URL changed to http before it carries a
    // matching signature, so the refusal is about the URL; a version changed after it no longer
    // matches what was signed.
    m.Sig = (tc.signer ? *tc.signer : key).sign(m.Signed());
    if (tc.tamper) tc.tamper(m);
    // The check uses the public half of `key` in every case, which is why a manifest signed by
    // `stranger` has to fail.
    const Error err = verifyManifest(m, key.publicBase64());
    // An empty code stands for an accepted manifest.
    EXPECT_EQ(err.code(), tc.code) << tc.name << ": " << err.message();
  }
}

TEST(ManifestCheck, AnUnusableReleaseKeyTrustsNothing) {
  const TestReleaseKey key;
  proto::Manifest m = release();
  // The manifest itself is properly signed, so a refusal below can only be due to the release key
  // passed in.
  m.Sig = key.sign(m.Signed());
  // A key that cannot be used gives the same code as a bad signature, so callers see a refusal and
  // not a separate kind of failure.
  for (const std::string releaseKey : {"", "c2hvcnQ=", "not base64 at all"}) {
    EXPECT_EQ(verifyManifest(m, releaseKey).code(), "UPDATE_SIGNATURE_INVALID") << releaseKey;
  }
}

}  // namespace
}  // namespace dorv::agent::update
