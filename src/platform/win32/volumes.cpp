/*
 * Wraps the Win32 volume calls: enumerating volumes, finding where they are mounted, asking which
 * storage device lies below a path, and opening a volume to lock, flush or dismount it. list()
 * gives names without the trailing backslash, and the other methods put them in the form their
 * Win32 call expects. The lock lives on the handle, so the object returned by open() must be kept
 * for as long as the volume has to stay locked.
 */
#include "platform/win32/volumes.h"

#include <windows.h>
#include <winioctl.h>

#include <cwchar>

#include "base/strings.h"
#include "base/utf16_win32.h"
#include "platform/win32/handle.h"

namespace dorv::plat::win32 {

namespace {

// Volume names come with and without the trailing backslash; the device itself has none.
std::wstring deviceName(std::string_view name) { return widen(trimRight(name, '\\')); }

// Sends a control code that carries no data either way. The handle is opened without
// FILE_FLAG_OVERLAPPED, so the call blocks until done, and Windows then requires a non-null
// pointer for the returned byte count even though it goes unused.
Error control(const Handle& h, DWORD code, std::string_view what, std::string_view name) {
  DWORD returned = 0;
  if (!::DeviceIoControl(h.get(), code, nullptr, 0, nullptr, 0, &returned, nullptr)) {
    return lastWinError(fmt::format("{} {}", what, name));
  }
  return {};
}

// Owns the open volume handle; lock, flush and dismount all go through it, because Windows ties a
// volume lock to the handle that took it. The name is kept only for error texts.
class WinVolumeHandle : public VolumeHandle {
 public:
  WinVolumeHandle(Handle h, std::string name) : h_(std::move(h)), name_(std::move(name)) {}

  // Windows refuses the lock while other files on the volume are open, so failure here is an
  // ordinary outcome.
  Error lock() override { return control(h_, FSCTL_LOCK_VOLUME, "lock volume", name_); }
  Error flush() override {
    // FlushFileBuffers needs write access, which is one reason open() asks for GENERIC_WRITE.
    if (!::FlushFileBuffers(h_.get())) return lastWinError(fmt::format("flush volume {}", name_));
    return {};
  }
  Error dismount() override { return control(h_, FSCTL_DISMOUNT_VOLUME, "dismount volume", name_); }

 private:
  Handle h_;
  std::string name_;
};

}  // namespace

Result<std::optional<StorageNumber>> WinVolumes::storageNumber(std::string_view path) {
  // No access rights: asking the device number needs none, and it works without elevation.
  Handle h(::CreateFileW(deviceName(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                         nullptr));
  if (!h) return lastWinError(fmt::format("open {}", path));
  STORAGE_DEVICE_NUMBER number{};
  DWORD returned = 0;
  if (!::DeviceIoControl(h.get(), IOCTL_STORAGE_GET_DEVICE_NUMBER, nullptr, 0, &number, sizeof number, &returned,
                         nullptr)) {
    // Saved before the error text is formatted, since later calls may overwrite the thread's last
    // error.
    DWORD code = ::GetLastError();
    // Devices that are not storage do not know the request.
    if (code == ERROR_INVALID_FUNCTION || code == ERROR_NOT_SUPPORTED || code == ERROR_INVALID_PARAMETER) {
      // An empty optional means "not a storage device" and counts as success; only other codes
      // become errors.
      return std::optional<StorageNumber>();
    }
    return winError(fmt::format("storage number of {}", path), code);
  }
  // The partition number is dropped, so two partitions of one disk compare equal.
  return std::optional(StorageNumber{number.DeviceType, number.DeviceNumber});
}

Result<std::vector<std::string>> WinVolumes::list() {
  wchar_t name[MAX_PATH + 1] = {};
  HANDLE find = ::FindFirstVolumeW(name, MAX_PATH);
  if (find == INVALID_HANDLE_VALUE) return lastWinError("list volumes");
  std::vector<std::string> out;
  for (;;) {
    out.push_back(std::string(trimRight(narrow(name), '\\')));
    if (!::FindNextVolumeW(find, name, MAX_PATH)) {
      // Read before FindVolumeClose, which could replace it. ERROR_NO_MORE_FILES is the normal end
      // of the list; another code discards the names gathered so far.
      DWORD code = ::GetLastError();
      ::FindVolumeClose(find);
      if (code == ERROR_NO_MORE_FILES) return out;
      return winError("list volumes", code);
    }
  }
}

Result<std::vector<std::string>> WinVolumes::mountPaths(std::string_view name) {
  // This call, unlike CreateFileW on the device, demands the trailing backslash.
  std::wstring volume = deviceName(name) + L"\\";
  std::vector<wchar_t> buf(MAX_PATH);
  DWORD needed = 0;
  while (!::GetVolumePathNamesForVolumeNameW(volume.c_str(), buf.data(), static_cast<DWORD>(buf.size()), &needed)) {
    DWORD code = ::GetLastError();
    // Retry only if Windows asks for more room than there is; otherwise the loop could repeat
    // forever. With 260 characters at first and 300 needed, the buffer grows to 300 and the call
    // is made again.
    if (code != ERROR_MORE_DATA || needed <= buf.size()) return winError(fmt::format("mount paths of {}", name), code);
    buf.resize(needed);
  }
  std::vector<std::string> out;
  // The buffer holds zero-terminated strings one after another, closed by an empty one: "C:\",
  // "D:\mnt\", "" gives two paths. A volume mounted nowhere gives an empty list.
  for (const wchar_t* p = buf.data(); *p; p += wcslen(p) + 1) out.push_back(narrow(p));
  return out;
}

std::string WinVolumes::rootDir(std::string_view name) { return std::string(trimRight(name, '\\')) + "\\"; }

Result<std::unique_ptr<VolumeHandle>> WinVolumes::open(std::string_view name) {
  // The name must lack the trailing backslash here: with it, Windows would open the root directory
  // instead of the volume.
  Handle h(::CreateFileW(deviceName(name).c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                         nullptr, OPEN_EXISTING, 0, nullptr));
  if (!h) return lastWinError(fmt::format("open volume {}", name));
  return std::unique_ptr<VolumeHandle>(std::make_unique<WinVolumeHandle>(std::move(h), std::string(name)));
}

}  // namespace dorv::plat::win32
