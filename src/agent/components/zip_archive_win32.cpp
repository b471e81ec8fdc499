#include "agent/components/zip_archive.h"

// Sockets before windows.h, which iowin32.h includes (Asio needs winsock2, not winsock).
#include <winsock2.h>
#include <minizip/iowin32.h>

#include "base/paths.h"

namespace dorv::agent {

unzFile openArchive(const std::string& archive) {
  zlib_filefunc64_def files;
  fill_win32_filefunc64W(&files);
  const std::wstring wide = toPath(archive).wstring();
  return unzOpen2_64(wide.c_str(), &files);
}

}  // namespace dorv::agent
