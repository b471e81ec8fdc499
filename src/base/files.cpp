// The parts of file handling that are the same on every platform.

#include <filesystem>
#include <system_error>

#include "base/files.h"
#include "base/paths.h"

namespace dorv {

Error renameFile(const std::string& from, const std::string& to) {
  std::error_code ec;
  std::filesystem::rename(toPath(from), toPath(to), ec);
  if (ec) return errorf("rename {} to {}: {}", from, to, ec.message());
  return Error();
}

}  // namespace dorv
