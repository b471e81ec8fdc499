// The package ZIP reader: whatever the archive holds, nothing is written outside the folder it
// is unpacked into, no more is written than its limits allow, and an entry name the checks let
// through is a plain relative name.
//
// Input: a ZIP archive. Its first entry name is also given to the name check on its own.

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>

#include "agent/components/unzip.h"
#include "base/strings.h"
#include "fuzz_input.h"

using namespace dorv;
using dorv::fuzz::require;

namespace {

namespace fs = std::filesystem;

// Small, so that an archive built to fill the disk is found in a short run.
constexpr agent::UnzipLimits kLimits{.totalBytes = 1 << 20, .entries = 64};

const fs::path& scratch() {
  static const fs::path root = fs::temp_directory_path() / ("dorv-fuzz-zip-" + std::to_string(::getpid()));
  return root;
}

void checkName(std::string_view name) {
  if (!agent::unsafeEntryName(name).empty()) return;
  require(!name.empty() && name.front() != '/' && name.front() != '\\');
  require(name.find(':') == std::string_view::npos);
  std::string slashed(name);
  std::replace(slashed.begin(), slashed.end(), '\\', '/');
  for (const auto& part : split(slashed, '/')) require(part != ".." && part != ".");
}

// The name of a local file header at the start, when there is one.
std::string_view firstName(std::string_view zip) {
  constexpr size_t kHeader = 30;
  if (zip.size() < kHeader || zip.substr(0, 4) != std::string_view("PK\x03\x04", 4)) return {};
  size_t length = static_cast<uint8_t>(zip[26]) | static_cast<uint8_t>(zip[27]) << 8;
  return zip.substr(kHeader, std::min(length, zip.size() - kHeader));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  checkName(firstName(bytes));
  checkName(bytes.substr(0, std::min<size_t>(size, 64)));

  std::error_code ec;
  fs::remove_all(scratch(), ec);
  fs::create_directories(scratch() / "work", ec);
  const fs::path archive = scratch() / "package.zip";
  std::ofstream(archive, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(size));
  (void)agent::unzip(archive.string(), (scratch() / "work" / "out").string(), kLimits);

  uint64_t written = 0;
  for (const auto& entry : fs::recursive_directory_iterator(scratch(), ec)) {
    const std::string rel = fs::relative(entry.path(), scratch()).generic_string();
    require(rel == "package.zip" || rel == "work" || rel == "work/out" || rel.rfind("work/out/", 0) == 0);
    require(!entry.is_symlink());
    if (rel != "package.zip" && entry.is_regular_file()) written += entry.file_size();
  }
  require(written <= kLimits.totalBytes);
  return 0;
}
