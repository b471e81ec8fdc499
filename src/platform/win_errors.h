#pragma once

// Windows error numbers the agent tests by identity. Platform errors keep them through
// Error::make(text, code), so callers write `err.isSys(win::kServiceExists)` on every backend.

#include <string>

#include "base/error.h"

namespace dorv::plat::win {

inline constexpr long kFileNotFound = 2;
inline constexpr long kAccessDenied = 5;
inline constexpr long kFileExists = 80;
inline constexpr long kPipeBusy = 231;
inline constexpr long kAlreadyExists = 183;
inline constexpr long kServiceAlreadyRunning = 1056;
inline constexpr long kServiceDoesNotExist = 1060;
inline constexpr long kServiceNotActive = 1062;
inline constexpr long kServiceExists = 1073;
inline constexpr long kCancelled = 1223;  // the user declined, for example the elevation prompt
inline constexpr long kInvalidWindowHandle = 1400;
inline constexpr long kInstallAlreadyRunning = 1618;
inline constexpr long kInstallFailure = 1603;
inline constexpr long kSuccessRebootRequired = 3010;
inline constexpr long kWsaAddrInUse = 10048;

// Configuration-manager return codes (CR_*), reported by the device tree.
inline constexpr long kCrFailure = 0x13;
inline constexpr long kCrNoSuchDevnode = 0x0D;
inline constexpr long kCrRemoveVetoed = 0x17;
inline constexpr long kCrNoSuchValue = 0x25;

}  // namespace dorv::plat::win

namespace dorv::plat {

// An error carrying a Windows (or CR) code: "<text>: <system message>" style is the caller's.
inline Error sysError(std::string text, long code) { return Error::make(std::move(text), code); }

// Errors of the operating system's socket layer and file access, whatever backend made them.
bool isAddrInUse(const Error& err);
bool isAccessDenied(const Error& err);
bool isNotFound(const Error& err);

}  // namespace dorv::plat
