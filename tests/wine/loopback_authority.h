#pragma once

// A certificate authority made at run time and the certificate it issues for 127.0.0.1: a
// server on loopback whose chain a client trusts only once the authority is trusted.

#include <string>

#include "base/bytes.h"
#include "base/result.h"

namespace dorv::testing {

struct LoopbackAuthority {
  Bytes authorityDer;   // the authority's own certificate, for a trust store
  std::string leafPem;  // the certificate it issued for IP 127.0.0.1
  std::string keyPem;   // the issued certificate's private key
};

Result<LoopbackAuthority> makeLoopbackAuthority();

}  // namespace dorv::testing
