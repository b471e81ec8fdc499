#pragma once

// Writes test ZIP archives with minizip, including entries no careful tool would make: names
// with "..", absolute names, symbolic links.

#include <minizip/zip.h>

#include <string>
#include <vector>

namespace dorv::agent::testing {

struct ZipEntry {
  std::string name;
  std::string bytes;
  bool link = false;  // a Unix symbolic link whose target is `bytes`
};

inline bool writeZip(const std::string& path, const std::vector<ZipEntry>& entries) {
  zipFile zip = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
  if (!zip) return false;
  bool ok = true;
  for (const ZipEntry& e : entries) {
    zip_fileinfo info{};
    constexpr unsigned long kUnixLink = 0120777, kUnixFile = 0100644;
    info.external_fa = (e.link ? kUnixLink : kUnixFile) << 16;
    constexpr uLong kMadeOnUnix = 3u << 8 | 20;
    ok = ok && zipOpenNewFileInZip4_64(zip, e.name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                                       Z_DEFAULT_COMPRESSION, 0, -MAX_WBITS, DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY,
                                       nullptr, 0, kMadeOnUnix, 0, 0) == ZIP_OK;
    ok = ok && zipWriteInFileInZip(zip, e.bytes.data(), static_cast<unsigned>(e.bytes.size())) == ZIP_OK;
    ok = ok && zipCloseFileInZip(zip) == ZIP_OK;
  }
  return zipClose(zip, nullptr) == ZIP_OK && ok;
}

}  // namespace dorv::agent::testing
