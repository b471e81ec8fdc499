#pragma once

// Checks on device identifiers that arrive from the server or from Windows.

#include <string>
#include <string_view>

namespace dorv::proto {

// A usbipd-win bus id: hub and port of 1-3 digits each, then up to five ".port" levels ("1-4",
// "2-1.3.4").
bool ValidBusID(std::string_view busID);

// A port name the shares store accepts: 1 to 200 of letters, digits, space and ()#.,_-.
bool ValidPortName(std::string_view port);

// "vvvv:pppp" from an instance id beginning "USB\VID_vvvv&PID_pppp" (any letter case; the result
// is upper case), or empty when the id does not begin so.
std::string ModelOf(std::string_view instanceID);

// True when the instance id's third part is a serial number reported by the device rather than
// one Windows made up (those contain "&").
bool HasSerial(std::string_view instanceID);

}  // namespace dorv::proto
