#pragma once

#include <string_view>

namespace dorv::agent {

// A usbipd bus id: a bus number, a dash and a port number, then up to five further ports
// after dots; each number one to three digits ("1-4", "2-1.3").
bool validBusId(std::string_view busid);

}  // namespace dorv::agent
