#pragma once

#include <string>

namespace dorv::agent {

// The port usbipd-win serves USB/IP on at 127.0.0.1: 3240, unless DORV_USBIPD_PORT names
// another (a simulated computer whose usbipd-server listens elsewhere).
std::string usbipdPort();

}  // namespace dorv::agent
