#pragma once

#include "platform/net_info.h"

namespace dorv::plat::win32 {

// Both lists come from GetAdaptersAddresses.
class WinNetInfo : public NetInfo {
 public:
  Result<std::vector<NetInterface>> interfaces() override;
  Result<std::optional<std::vector<Adapter>>> adapters() override;
};

}  // namespace dorv::plat::win32
