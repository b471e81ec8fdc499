#pragma once

// B. Facts about the computer and the running process.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace dorv::plat {

struct OsVersion {
  uint32_t major = 0, minor = 0, build = 0;
};

struct SelfStats {
  uint64_t heapBytes = 0;  // resident memory of this process
};

class SysInfo {
 public:
  virtual ~SysInfo() = default;

  // The true version (RtlGetVersion), not the manifest-compatible one.
  virtual Result<OsVersion> osVersion() = 0;
  // False on server editions.
  virtual bool isWorkstation() = 0;
  virtual Result<std::string> hostName() = 0;
  virtual std::string userDefaultLocaleName() = 0;  // "ru-RU"
  virtual std::vector<std::string> userPreferredUiLanguages() = 0;
  virtual int64_t bootTimeUnix() = 0;
  // Console output in the OEM code page (866, 437, ...) to UTF-8.
  virtual std::string decodeOem(std::string_view bytes) = 0;
  virtual bool stdoutIsConsole() = 0;
  virtual SelfStats selfStats() = 0;
  // Whether a named kernel mutex exists now ("Global\\_MSIExecute": an installation runs).
  virtual bool namedMutexExists(std::string_view name) = 0;
  // The file's version resource as "a.b.c.d"; an error when it has none.
  virtual Result<std::string> fileVersion(const std::string& path) = 0;
};

}  // namespace dorv::plat
