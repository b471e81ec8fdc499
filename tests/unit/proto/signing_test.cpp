#include <gtest/gtest.h>

#include "base/bytes.h"
#include "proto/probe_token.h"
#include "proto/records.h"

namespace dorv::proto {
namespace {

TEST(Signing, ManifestSignedBytes) {
  Manifest m{"0.7.0", "windows", "amd64", "https://dl/x.zip", std::string(64, 'f'), "ignored", true};
  EXPECT_EQ(asText(m.Signed()), "linkvane-release-1\nwindows\namd64\n0.7.0\nhttps://dl/x.zip\n" +
                                    std::string(64, 'f'));
}

TEST(Signing, ProbeTokenHashKnownAnswers) {
  EXPECT_EQ(ProbeTokenHash("tok-123"), "3c00b4993f2eae6eaea86dd2a633f2dfcaf46c1229f8f0d2363c3f0d2ea0f01c");
  // The label's zero byte is part of the hash even for an empty token.
  EXPECT_EQ(ProbeTokenHash(""), "af7ecded97c53653d26b065b29ed9f7cca08977d75805b871e90c7903a5e77f6");
}

}  // namespace
}  // namespace dorv::proto
