/*
 * Checks the rules for device identifiers with tables of accepted and refused text: bus IDs and
 * port names are judged whole, while a model and a real serial number are read out of a Windows
 * instance ID. The refused rows mark the limits.
 */
#include "proto/device_ids.h"

#include <gtest/gtest.h>

namespace dorv::proto {
namespace {

TEST(DeviceIds, BusID) {
  // Each number has one to three digits, and nothing may follow the last one, not even a newline.
  const std::pair<const char*, bool> cases[] = {
      {"1-4", true},
      {"123-456", true},
      {"1-4.1.2.3", true},
      {"1-4.1.2.3.4.5", true},      // five further levels: the limit
      {"1-4.1.2.3.4.5.6", false},   // six
      {"1000-4", false},            // four-digit hub
      {"1-1000", false},
      {"1-4.1000", false},
      {"", false},
      {"1", false},
      {"1-", false},
      {"-4", false},
      {"1-4.", false},
      {"1-4..2", false},
      {"1-4 ", false},
      {"a-4", false},
      {"1-4\n", false},
  };
  for (const auto& [busID, want] : cases) EXPECT_EQ(ValidBusID(busID), want) << busID;
}

TEST(DeviceIds, PortName) {
  // One to 200 characters are allowed; slashes, backslashes, semicolons and non-ASCII bytes are
  // not.
  const std::pair<std::string, bool> cases[] = {
      {"Port_#0004.Hub_#0001", true},
      {"PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(4)", true},
      {"a, b - c", true},
      {std::string(200, 'x'), true},
      {std::string(201, 'x'), false},
      {"", false},
      {"../etc", false},
      {"a\\b", false},
      {"a;b", false},
      {"caf\xc3\xa9", false},
  };
  for (const auto& [port, want] : cases) EXPECT_EQ(ValidPortName(port), want) << port;
}

TEST(DeviceIds, Model) {
  // The model comes out in upper case whatever the input's case; an empty result means there is
  // none.
  const std::pair<const char*, const char*> cases[] = {
      {"USB\\VID_0781&PID_5581\\4C530001", "0781:5581"},
      {"usb\\vid_04f9&pid_00a0&mi_00\\7&1", "04F9:00A0"},
      {"USB\\VID_0781&PID_558", ""},
      {"USB\\VID_078G&PID_5581\\x", ""},
      {"HID\\VID_0781&PID_5581\\x", ""},
      {"xUSB\\VID_0781&PID_5581", ""},
      {"", ""},
  };
  for (const auto& [id, want] : cases) EXPECT_EQ(ModelOf(id), want) << id;
}

TEST(DeviceIds, HasSerial) {
  // An `&` in the last part marks an ID without a serial number.
  const std::pair<const char*, bool> cases[] = {
      {"USB\\VID_0781&PID_5581\\4C530001230815114204", true},
      {"USB\\VID_046D&PID_C52B\\6&2A0B6B3&0&2", false},  // made up by Windows
      {"USB\\VID_0781&PID_5581\\4C53\\extra", false},
      {"USB\\VID_0781&PID_5581\\", false},
      {"USB\\VID_0781&PID_5581", false},
      {"", false},
  };
  for (const auto& [id, want] : cases) EXPECT_EQ(HasSerial(id), want) << id;
}

}  // namespace
}  // namespace dorv::proto
