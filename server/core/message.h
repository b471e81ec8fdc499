#pragma once

#include <string>
#include <string_view>

#include "proto/catalogue.h"
#include "proto/records.h"

namespace dorv::server {

// A control message of this protocol version.
inline proto::Msg message(std::string_view type) {
  proto::Msg m;
  m.V = proto::kProtocolVersion;
  m.Type = std::string(type);
  return m;
}

}  // namespace dorv::server
