#include "agent/update/download.h"

#include <filesystem>
#include <fstream>

#include "base/bytes.h"
#include "base/crypto.h"
#include "base/files.h"
#include "base/offload.h"
#include "base/paths.h"
#include "net/http_client.h"

namespace dorv::agent {

namespace {

using namespace std::chrono_literals;

constexpr auto kDownloadLimit = 600s;
constexpr size_t kMaxDownloadBytes = 104857600;

// Writes the body and checks it; the caller removes the file after an error.
Error keep(const std::string& destination, const std::string& body, const std::string& sha256) {
  if (Error err = createDirectories(fromPath(toPath(destination).parent_path()))) return err;
  std::ofstream out(toPath(destination), std::ios::binary | std::ios::trunc);
  out.write(body.data(), static_cast<std::streamsize>(body.size()));
  out.close();
  if (!out) return errorf("write {}: failed", destination);
  std::error_code ec;
  std::filesystem::permissions(toPath(destination), std::filesystem::perms(0755), ec);
  if (ec) return errorf("chmod {}: {}", destination, ec.message());
  std::string found = fileSHA256(destination);
  if (found != sha256) return errorf("UPDATE_HASH_MISMATCH: {}", found);
  return {};
}

}  // namespace

std::string fileSHA256(const std::string& path) {
  std::ifstream in(toPath(path), std::ios::binary);
  if (!in) return "";
  Sha256 hash;
  std::vector<uint8_t> buffer(1 << 16);
  while (in) {
    in.read(reinterpret_cast<char*>(buffer.data()), static_cast<std::streamsize>(buffer.size()));
    hash.update(ByteView(buffer.data(), static_cast<size_t>(in.gcount())));
  }
  if (in.bad()) return "";
  return hexEncode(hash.finish());
}

Task<Error> downloadVerified(Context ctx, std::string url, std::string destination, std::string sha256) {
  net::HttpRequest request;
  request.url = std::move(url);
  request.timeout = kDownloadLimit;
  request.maxBody = kMaxDownloadBytes;
  auto response = co_await net::httpRequest(ctx, std::move(request));
  Error err;
  if (!response) {
    err = response.error();
  } else if (response->status != 200) {
    err = errorf("HTTP {}", response->status);
  } else {
    auto write = [&destination, body = std::move(response->body), &sha256] {
      return keep(destination, body, sha256);
    };
    err = co_await offload(Lane::Files, write);
  }
  if (err) {
    auto remove = [&destination] { (void)removeFile(destination); };
    co_await offload(Lane::Files, remove);
  }
  co_return err;
}

}  // namespace dorv::agent
