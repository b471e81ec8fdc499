#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <filesystem>
#include <thread>

#include "base/crypto.h"
#include "base/files.h"
#include "integration/server/server_fixture.h"
#include "proto/codec.h"
#include "server/core/release_key.h"
#include "proto/version_order.h"
#include "server/core/releases.h"

namespace dorv::server::testing {
namespace {

using dorv::testing::httpCall;

bool signatureValid(const std::string& publicB64, const proto::Manifest& m) {
  auto pub = base64Decode(publicB64);
  auto sig = base64Decode(m.Sig);
  if (!pub || !sig) return false;
  EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pub->data(), pub->size());
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  Bytes signedBytes = m.Signed();
  bool ok = key && ctx && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
            EVP_DigestVerify(ctx, sig->data(), sig->size(), signedBytes.data(), signedBytes.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  return ok;
}

proto::Manifest manifestOf(const dorv::testing::HttpReply& r) {
  proto::Manifest m;
  EXPECT_FALSE(dorv::json::decode(r.body, m)) << r.body;
  return m;
}

// A releases folder with a few builds and a key; the server offers it.
struct ReleaseServer {
  ReleaseServer() {
    EXPECT_FALSE(createReleaseKey(keys.file("release.pem")));
    auto key = ReleaseKey::load(keys.file("release.pem"));
    EXPECT_TRUE(key) << key.error().message();
    publicKey = (*key)->publicBase64();
    for (const auto& [name, content] : std::vector<std::pair<std::string, std::string>>{
             {"dorv-agent_0.9.5_windows_amd64.exe", "old build"},
             {"dorv-agent_0.10.0_windows_amd64.exe", "new build"},
             {"dorv-agent_0.11.0-rc1_windows_amd64.exe", "candidate"},  // same numbers as 0.11.0
             {"dorv-agent_0.11.0_windows_amd64.exe", "newest build"},
             {"dorv-agent_9.0.0_windows_arm64.exe", "other arch"},
             {"notes.txt", "not a release"},
             {".hidden", "dot file"}}) {
      EXPECT_FALSE(writeAtomic(folder.file(name), content));
    }
    std::filesystem::create_directories(folder.path / "sub");
    EXPECT_FALSE(writeAtomic(folder.file("sub/inner"), "nested"));
    EXPECT_FALSE(writeAtomic(keys.file("secret"), "outside the folder"));
    std::filesystem::create_symlink(keys.file("secret"), folder.path / "link");
    releases = std::make_unique<Releases>(folder.path.string(), std::move(*key));
  }

  TempDir keys, folder;
  std::string publicKey;
  std::unique_ptr<Releases> releases;
};

TEST(ServerReleases, LatestIsTheNewestBuildOfThePlatformSigned) {
  ReleaseServer r;
  ServerFixture server({}, r.releases.get());
  auto reply = httpCall(server.port(), "GET", "/v1/agent/latest?os=windows&arch=amd64");
  ASSERT_EQ(reply.status, 200) << reply.body;
  proto::Manifest m = manifestOf(reply);
  EXPECT_EQ(m.Version, "0.11.0");
  EXPECT_EQ(m.OS, "windows");
  EXPECT_EQ(m.Arch, "amd64");
  EXPECT_EQ(m.URL, "http://127.0.0.1:0/dl/dorv-agent_0.11.0_windows_amd64.exe");
  EXPECT_EQ(m.SHA256, sha256Hex(asBytes("newest build")));
  EXPECT_TRUE(signatureValid(r.publicKey, m));
  proto::Manifest tampered = m;
  tampered.URL = "http://127.0.0.1:0/dl/dorv-agent_0.9.5_windows_amd64.exe";
  EXPECT_FALSE(signatureValid(r.publicKey, tampered));

  // The file the manifest names downloads with the digest it promises.
  auto file = httpCall(server.port(), "GET", "/dl/dorv-agent_0.11.0_windows_amd64.exe");
  ASSERT_EQ(file.status, 200);
  EXPECT_EQ(sha256Hex(asBytes(file.body)), m.SHA256);

  // A replaced build is hashed again.
  ASSERT_FALSE(writeAtomic(r.folder.file("dorv-agent_0.11.0_windows_amd64.exe"), "rebuilt"));
  std::filesystem::last_write_time(r.folder.path / "dorv-agent_0.11.0_windows_amd64.exe",
                                   std::filesystem::file_time_type::clock::now() + std::chrono::seconds(5));
  EXPECT_EQ(manifestOf(httpCall(server.port(), "GET", "/v1/agent/latest?os=windows&arch=amd64")).SHA256,
            sha256Hex(asBytes("rebuilt")));

  struct Case {
    std::string target;
    int status;
  } cases[] = {
      {"/v1/agent/latest?os=windows&arch=arm64", 200},
      {"/v1/agent/latest?os=linux&arch=amd64", 404},
      {"/v1/agent/latest?os=windows", 400},
      {"/v1/agent/latest", 400},
  };
  for (const auto& c : cases) EXPECT_EQ(httpCall(server.port(), "GET", c.target).status, c.status) << c.target;
}

TEST(ServerReleases, ConcurrentAsksForANewLargeBuildShareOneDigest) {
  ReleaseServer r;
  const size_t size = 48u << 20;
  std::filesystem::resize_file(r.folder.path / "dorv-agent_0.11.0_windows_amd64.exe", 0);
  std::filesystem::resize_file(r.folder.path / "dorv-agent_0.11.0_windows_amd64.exe", size);
  std::string expected = sha256Hex(asBytes(std::string(size, '\0')));
  ServerFixture server({}, r.releases.get());
  std::vector<std::thread> askers;
  std::vector<dorv::testing::HttpReply> replies(4);
  for (auto& reply : replies) {
    askers.emplace_back([&] { reply = httpCall(server.port(), "GET", "/v1/agent/latest?os=windows&arch=amd64"); });
  }
  // The server answers others while it hashes.
  EXPECT_EQ(httpCall(server.port(), "GET", "/healthz").status, 200);
  for (auto& t : askers) t.join();
  for (const auto& reply : replies) {
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(manifestOf(reply).SHA256, expected);
  }
}

TEST(ServerReleases, DownloadsStayInsideTheFolder) {
  ReleaseServer r;
  ServerFixture server({}, r.releases.get());
  EXPECT_EQ(httpCall(server.port(), "GET", "/dl/notes.txt").body, "not a release");
  for (const std::string target :
       {"/dl/../release.pem", "/dl/%2e%2e/release.pem", "/dl/..%2frelease.pem", "/dl/.hidden",
        "/dl/sub/inner", "/dl/sub%2finner", "/dl/link", "/dl/", "/dl/missing", "/dl/..",
        "/dl/%00notes.txt"}) {
    auto reply = httpCall(server.port(), "GET", target);
    EXPECT_EQ(reply.status, 404) << target;
    EXPECT_EQ(reply.body.find("outside"), std::string::npos) << target;
  }
}

TEST(ServerReleases, WithoutAFolderNothingIsOffered) {
  ServerFixture server;
  EXPECT_EQ(httpCall(server.port(), "GET", "/v1/agent/latest?os=windows&arch=amd64").status, 404);
  EXPECT_EQ(httpCall(server.port(), "GET", "/dl/anything").status, 404);
}

TEST(ServerReleases, VersionOrder) {
  struct Case {
    std::string a, b;
    bool newer;
  } cases[] = {
      {"0.10.0", "0.9.9", true},     {"1.0.0", "0.99.99", true}, {"0.6.50", "0.6.49", true},
      {"0.6.49", "0.6.49", false},   {"0.6.49-rc1", "0.6.49", false},
      {"0.6.49", "0.6.49-rc1", false}, {"0.7", "0.6.9", true},   {"x.1.0", "0.0.9", true},
      {"0.0.9", "x.1.0", false},
  };
  for (const auto& c : cases) EXPECT_EQ(proto::newer(c.a, c.b), c.newer) << c.a << " vs " << c.b;
}

TEST(ServerReleases, KeyFileIsKeptAndRefusedWhenNotEd25519) {
  TempDir dir;
  ASSERT_FALSE(createReleaseKey(dir.file("k.pem")));
  auto first = ReleaseKey::load(dir.file("k.pem"));
  ASSERT_TRUE(first);
  ASSERT_FALSE(createReleaseKey(dir.file("k.pem")));  // an existing key is never replaced
  auto again = ReleaseKey::load(dir.file("k.pem"));
  ASSERT_TRUE(again);
  EXPECT_EQ((*first)->publicBase64(), (*again)->publicBase64());
  EXPECT_EQ((*first)->publicBase64().size(), 44u);
  ASSERT_FALSE(writeAtomic(dir.file("junk.pem"), "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"));
  EXPECT_FALSE(ReleaseKey::load(dir.file("junk.pem")));
  EXPECT_FALSE(ReleaseKey::load(dir.file("missing.pem")));
}

}  // namespace
}  // namespace dorv::server::testing
