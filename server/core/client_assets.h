#pragma once

// The web client's built files, made part of the server program when it is built.

#include <cstddef>
#include <string_view>

namespace dorv::server {

struct ClientAsset {
  std::string_view name;  // "index.html", "app.js", "app.css"
  std::string_view body;
};

extern const ClientAsset kClientAssets[];
extern const size_t kClientAssetCount;

}  // namespace dorv::server
