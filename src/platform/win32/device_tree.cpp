#include "platform/win32/device_tree.h"

#include <windows.h>
#include <objbase.h>
#include <cfgmgr32.h>
// The property keys are defined in this file, not linked from a library.
#include <initguid.h>
#include <devpkey.h>

#include <cstring>

#include "base/strings.h"
#include "base/utf16_win32.h"
#include "platform/win_errors.h"

namespace dorv::plat::win32 {

namespace {

// Only the one code is spelled out, others appear in hex, such as "CR 0x1a" for CR_BUFFER_SMALL.
// The number itself also goes to sysError.
Error crError(std::string_view what, CONFIGRET cr) {
  const char* name = cr == CR_NO_SUCH_DEVNODE ? "CR_NO_SUCH_DEVNODE" : nullptr;
  return sysError(name ? fmt::format("{}: {}", what, name) : fmt::format("{}: CR 0x{:x}", what, cr), cr);
}

std::string nodeText(const DevNode& n) { return fmt::format("device node {}", n.devinst); }

// The strings of a REG_MULTI_SZ or DEVPROP_TYPE_STRING_LIST buffer.
std::vector<std::string> multiString(const std::vector<wchar_t>& buf) {
  std::vector<std::string> out;
  // Each step skips a string and its terminator: for "ab", 0, "c", 0, 0 the index goes 0, 3, 5 and
  // stops at the empty string. The buffer must end in a zero, because the view below looks for one
  // without a limit.
  for (size_t i = 0; i < buf.size() && buf[i] != 0;) {
    std::wstring_view s(&buf[i]);
    out.push_back(narrow(s));
    i += s.size() + 1;
  }
  return out;
}

// A registry property's raw bytes and type; absent when the node does not have it.
struct RawProp {
  ULONG type = 0;
  std::vector<BYTE> bytes;
};

Result<std::optional<RawProp>> regProp(const DevNode& n, DevRegProp prop) {
  RawProp raw;
  ULONG size = 256;
  // When the buffer is too small the call stores the needed size in `size`, and the next pass
  // allocates that much. The limit ends the loop if the value keeps growing.
  for (int attempt = 0; attempt < 4; ++attempt) {
    raw.bytes.assign(size, 0);
    CONFIGRET cr = ::CM_Get_DevNode_Registry_PropertyW(n.devinst, static_cast<ULONG>(prop), &raw.type,
                                                       raw.bytes.data(), &size, 0);
    if (cr == CR_SUCCESS) {
      // The buffer may be larger than the value, and the readers rely on the byte count being
      // exact.
      raw.bytes.resize(size);
      return std::optional(std::move(raw));
    }
    if (cr == CR_NO_SUCH_VALUE) return std::optional<RawProp>();
    if (cr != CR_BUFFER_SMALL) return crError(fmt::format("property {} of {}", static_cast<ULONG>(prop), nodeText(n)), cr);
  }
  return crError(fmt::format("property {} of {}", static_cast<ULONG>(prop), nodeText(n)), CR_BUFFER_SMALL);
}

// The bytes of a wide-string property, padded so a missing terminator cannot run past the end.
std::vector<wchar_t> wideChars(const std::vector<BYTE>& bytes) {
  // Seven bytes give three whole characters and two zeros, the odd byte being dropped. Two zeros
  // are enough to end a string list as well as a string; empty input reads as an empty string or
  // list.
  std::vector<wchar_t> out(bytes.size() / sizeof(wchar_t) + 2, 0);
  std::memcpy(out.data(), bytes.data(), bytes.size() / sizeof(wchar_t) * sizeof(wchar_t));
  return out;
}

const DEVPROPKEY& keyOf(DevProp p) {
  switch (p) {
    case DevProp::BusReportedDeviceDesc: return DEVPKEY_Device_BusReportedDeviceDesc;
    case DevProp::ContainerId: return DEVPKEY_Device_ContainerId;
    case DevProp::Stack: return DEVPKEY_Device_Stack;
    case DevProp::DriverVersion: return DEVPKEY_Device_DriverVersion;
    case DevProp::DriverInfPath: return DEVPKEY_Device_DriverInfPath;
  }
  // Reached only by a value outside the enumerators, since each case returns.
  return DEVPKEY_Device_BusReportedDeviceDesc;
}

std::string guidText(const GUID& g) {
  // Braced and in lower case, so texts can be compared as they are. The first two bytes of Data4
  // form the fourth group, the other six the last.
  return toLower(fmt::format("{{{:08X}-{:04X}-{:04X}-{:02X}{:02X}-{:02X}{:02X}{:02X}{:02X}{:02X}{:02X}}}", g.Data1,
                             g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5],
                             g.Data4[6], g.Data4[7]));
}

}  // namespace

Result<DevNode> WinDeviceTree::locate(std::string_view instanceId) {
  DEVINST dn = 0;
  std::wstring id = widen(instanceId);
  // A null id makes Windows return the root of the device tree, so an empty `instanceId` is the
  // way to start from the top. The normal flag finds only devices that are present.
  CONFIGRET cr = ::CM_Locate_DevNodeW(&dn, instanceId.empty() ? nullptr : id.data(), CM_LOCATE_DEVNODE_NORMAL);
  if (cr != CR_SUCCESS) return crError(fmt::format("locate device {}", quote(instanceId)), cr);
  return DevNode{dn, {}};
}

Result<std::vector<DevNode>> WinDeviceTree::children(const DevNode& node) {
  std::vector<DevNode> out;
  DEVINST dn = 0;
  // Windows hands out the first child and then each one's next sibling, so this lists direct
  // children only.
  CONFIGRET cr = ::CM_Get_Child(&dn, node.devinst, 0);
  while (cr == CR_SUCCESS) {
    out.push_back({dn, {}});
    cr = ::CM_Get_Sibling(&dn, dn, 0);
  }
  // This code is how both a node without children and the end of the siblings show up. With
  // another code the nodes gathered so far are dropped and the error is returned.
  if (cr != CR_NO_SUCH_DEVNODE) return crError(fmt::format("children of {}", nodeText(node)), cr);
  return out;
}

Result<std::optional<DevNode>> WinDeviceTree::parent(const DevNode& node) {
  DEVINST dn = 0;
  CONFIGRET cr = ::CM_Get_Parent(&dn, node.devinst, 0);
  // The root of the tree has no parent, which is an answer and not an error.
  if (cr == CR_NO_SUCH_DEVNODE) return std::optional<DevNode>();
  if (cr != CR_SUCCESS) return crError(fmt::format("parent of {}", nodeText(node)), cr);
  return std::optional(DevNode{dn, {}});
}

Result<std::string> WinDeviceTree::id(const DevNode& node) {
  ULONG len = 0;
  CONFIGRET cr = ::CM_Get_Device_ID_Size(&len, node.devinst, 0);
  if (cr != CR_SUCCESS) return crError(fmt::format("id of {}", nodeText(node)), cr);
  // The reported length leaves out the terminator, which the call below writes; hence one more
  // here and the cut back to `len` afterwards.
  std::wstring id(len + 1, L'\0');
  cr = ::CM_Get_Device_IDW(node.devinst, id.data(), len + 1, 0);
  if (cr != CR_SUCCESS) return crError(fmt::format("id of {}", nodeText(node)), cr);
  id.resize(len);
  return narrow(id);
}

Result<std::optional<std::string>> WinDeviceTree::regString(const DevNode& node, DevRegProp prop) {
  auto raw = regProp(node, prop);
  if (!raw) return raw.error();
  // A value of another type counts as absent. REG_EXPAND_SZ text is returned as stored, with its
  // %variables% unexpanded.
  if (!*raw || ((*raw)->type != REG_SZ && (*raw)->type != REG_EXPAND_SZ)) return std::optional<std::string>();
  // Passing a pointer makes the text end at the first zero, which leaves out the padding.
  return std::optional(narrow(wideChars((*raw)->bytes).data()));
}

Result<std::optional<std::vector<std::string>>> WinDeviceTree::regStrings(const DevNode& node, DevRegProp prop) {
  auto raw = regProp(node, prop);
  if (!raw) return raw.error();
  if (!*raw || (*raw)->type != REG_MULTI_SZ) return std::optional<std::vector<std::string>>();
  return std::optional(multiString(wideChars((*raw)->bytes)));
}

Result<std::optional<uint32_t>> WinDeviceTree::regDword(const DevNode& node, DevRegProp prop) {
  auto raw = regProp(node, prop);
  if (!raw) return raw.error();
  // The size is checked because the copy below takes four bytes whatever the value holds.
  if (!*raw || (*raw)->type != REG_DWORD || (*raw)->bytes.size() < sizeof(DWORD)) return std::optional<uint32_t>();
  DWORD v = 0;
  std::memcpy(&v, (*raw)->bytes.data(), sizeof v);
  return std::optional<uint32_t>(v);
}

Result<std::optional<std::vector<std::string>>> WinDeviceTree::devPropStrings(const DevNode& node, DevProp prop) {
  using Strings = std::optional<std::vector<std::string>>;
  DEVPROPTYPE type = 0;
  ULONG size = 0;
  // A first call without a buffer asks only for the size. CR_BUFFER_SMALL is therefore the usual
  // answer, and success means an empty value.
  CONFIGRET cr = ::CM_Get_DevNode_PropertyW(node.devinst, &keyOf(prop), &type, nullptr, &size, 0);
  if (cr == CR_NO_SUCH_VALUE) return Strings();
  if (cr != CR_BUFFER_SMALL && cr != CR_SUCCESS) return crError(fmt::format("device property of {}", nodeText(node)), cr);
  std::vector<BYTE> bytes(size);
  cr = ::CM_Get_DevNode_PropertyW(node.devinst, &keyOf(prop), &type, bytes.data(), &size, 0);
  // The property can disappear between the two calls.
  if (cr == CR_NO_SUCH_VALUE) return Strings();
  if (cr != CR_SUCCESS) return crError(fmt::format("device property of {}", nodeText(node)), cr);
  bytes.resize(size);
  // A single string or a GUID becomes a list of one, so callers handle one shape; types not listed
  // count as absent.
  switch (type) {
    case DEVPROP_TYPE_STRING: return Strings(std::vector<std::string>{narrow(wideChars(bytes).data())});
    case DEVPROP_TYPE_STRING_LIST: return Strings(multiString(wideChars(bytes)));
    case DEVPROP_TYPE_GUID:
      if (bytes.size() < sizeof(GUID)) return Strings();
      {
        GUID g{};
        std::memcpy(&g, bytes.data(), sizeof g);
        return Strings(std::vector<std::string>{guidText(g)});
      }
    default: return Strings();
  }
}

Result<std::optional<DevStatus>> WinDeviceTree::status(const DevNode& node) {
  ULONG flags = 0, problem = 0;
  CONFIGRET cr = ::CM_Get_DevNode_Status(&flags, &problem, node.devinst, 0);
  // A node that is known but not present has no status.
  if (cr == CR_NO_SUCH_DEVNODE) return std::optional<DevStatus>();
  if (cr != CR_SUCCESS) return crError(fmt::format("status of {}", nodeText(node)), cr);
  return std::optional(DevStatus{flags, problem});
}

Result<std::vector<std::string>> WinDeviceTree::interfaces(std::string_view classGuid, std::string_view instanceId) {
  GUID guid{};
  // The class is expected in braces, the form guidText writes.
  if (FAILED(::CLSIDFromString(widen(classGuid).c_str(), &guid))) {
    return Error::make(fmt::format("interface class {}: not a GUID", quote(classGuid)));
  }
  std::wstring id = widen(instanceId);
  // Without an instance id the list covers the interfaces of the class on all present devices.
  DEVINSTID_W device = instanceId.empty() ? nullptr : id.data();
  // The list can grow between the size query and the read when a device arrives.
  for (int attempt = 0; attempt < 4; ++attempt) {
    ULONG len = 0;
    CONFIGRET cr = ::CM_Get_Device_Interface_List_SizeW(&len, &guid, device, CM_GET_DEVICE_INTERFACE_LIST_PRESENT);
    if (cr != CR_SUCCESS) return crError(fmt::format("interfaces of {}", quote(instanceId)), cr);
    // The length counts the closing zero of the list; the extra element keeps the buffer
    // terminated for multiString in any case.
    std::vector<wchar_t> buf(len + 1, 0);
    cr = ::CM_Get_Device_Interface_ListW(&guid, device, buf.data(), len, CM_GET_DEVICE_INTERFACE_LIST_PRESENT);
    if (cr == CR_SUCCESS) return multiString(buf);
    if (cr != CR_BUFFER_SMALL) return crError(fmt::format("interfaces of {}", quote(instanceId)), cr);
  }
  return crError(fmt::format("interfaces of {}", quote(instanceId)), CR_BUFFER_SMALL);
}

Result<EjectResult> WinDeviceTree::requestEject(const DevNode& node) {
  PNP_VETO_TYPE veto = PNP_VetoTypeUnknown;
  wchar_t vetoName[MAX_PATH] = {};
  // With a veto buffer Windows shows no dialog and tells why instead.
  CONFIGRET cr = ::CM_Request_Device_EjectW(node.devinst, &veto, vetoName, MAX_PATH, 0);
  return ejectAnswer(static_cast<long>(cr), static_cast<int>(veto), vetoName);
}

EjectResult ejectAnswer(long cr, int vetoType, std::wstring_view vetoName) {
  return EjectResult{cr, vetoType, narrow(vetoName)};
}

}  // namespace dorv::plat::win32
