#include "agent/components/unzip.h"
#include "agent/components/zip_archive.h"

#include <minizip/unzip.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

#include "base/paths.h"
#include "base/strings.h"

namespace dorv::agent {

namespace {

namespace fs = std::filesystem;

constexpr uint32_t kHostUnix = 3;
constexpr uint32_t kUnixTypeMask = 0170000;
constexpr uint32_t kUnixLink = 0120000;
constexpr uint32_t kDosReparsePoint = 0x400;
constexpr uInt kNameLimit = 4096;

bool isDeviceName(std::string_view part) {
  std::string stem = toUpper(part.substr(0, part.find('.')));
  while (!stem.empty() && (stem.back() == ' ')) stem.pop_back();
  for (std::string_view device : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"}) {
    if (stem == device) return true;
  }
  return stem.size() == 4 && (startsWith(stem, "COM") || startsWith(stem, "LPT")) && stem[3] >= '0' && stem[3] <= '9';
}

std::vector<std::string_view> parts(std::string_view name) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (size_t i = 0; i <= name.size(); ++i) {
    if (i == name.size() || name[i] == '/' || name[i] == '\\') {
      out.push_back(name.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

bool isLink(const unz_file_info64& info) {
  if ((info.version >> 8) == kHostUnix && ((info.external_fa >> 16) & kUnixTypeMask) == kUnixLink) return true;
  return (info.external_fa & kDosReparsePoint) != 0;
}

Error badPath(std::string_view name) { return Error::make("bad path " + std::string(name)); }

struct ZipCloser {
  void operator()(void* zip) const { unzClose(zip); }
};

Error readerError(std::string_view what, int code) { return errorf("{}: zip error {}", what, code); }

// Counts the entries and adds up their declared sizes, before anything is written.
Error checkLimits(unzFile zip, const std::string& archive, const UnzipLimits& limits) {
  uint64_t entries = 0, total = 0;
  for (int rc = unzGoToFirstFile(zip); rc != UNZ_END_OF_LIST_OF_FILE; rc = unzGoToNextFile(zip)) {
    if (rc != UNZ_OK) return readerError(archive, rc);
    if (++entries > limits.entries) return errorf("{}: more than {} entries", archive, limits.entries);
    unz_file_info64 info{};
    if (int got = unzGetCurrentFileInfo64(zip, &info, nullptr, 0, nullptr, 0, nullptr, 0); got != UNZ_OK) {
      return readerError(archive, got);
    }
    if (info.uncompressed_size > limits.totalBytes - total) {
      return errorf("{}: unpacks to more than {} bytes", archive, limits.totalBytes);
    }
    total += info.uncompressed_size;
  }
  return {};
}

Error writeEntry(unzFile zip, const fs::path& target, std::string_view name, uint64_t declared) {
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  if (ec) return errorf("create {}: {}", fromPath(target.parent_path()), ec.message());
  if (int rc = unzOpenCurrentFile(zip); rc != UNZ_OK) return readerError(name, rc);
  std::ofstream out(target, std::ios::binary | std::ios::trunc);
  if (!out) {
    unzCloseCurrentFile(zip);
    return errorf("create {}: cannot open", fromPath(target));
  }
  std::array<char, 64 * 1024> buffer;
  int read = 0;
  uint64_t inflated = 0;
  while ((read = unzReadCurrentFile(zip, buffer.data(), buffer.size())) > 0) {
    out.write(buffer.data(), read);
    inflated += static_cast<uint64_t>(read);
  }
  // Closing checks the entry's CRC, but only when it inflated to its declared size.
  int closed = unzCloseCurrentFile(zip);
  out.close();
  if (read < 0) return readerError(name, read);
  if (closed != UNZ_OK) return readerError(name, closed);
  if (inflated != declared) return errorf("{}: inflates to {} bytes, not the {} it declares", name, inflated, declared);
  if (!out) return errorf("write {}: failed", fromPath(target));
  return {};
}


}  // namespace

std::string unsafeEntryName(std::string_view name) {
  if (name.empty()) return "empty name";
  if (name.front() == '/' || name.front() == '\\') return "absolute";
  if (name.find(':') != std::string_view::npos) return "drive or stream";
  if (name.find('\0') != std::string_view::npos) return "control character";
  std::vector<std::string_view> split = parts(name);
  for (size_t i = 0; i < split.size(); ++i) {
    std::string_view part = split[i];
    const bool last = i + 1 == split.size();
    if (part.empty() && !last) return "empty part";
    if (part == "." || part == "..") return "dot part";
    // Windows drops trailing dots and blanks: "..." or "a. " would name another file.
    if (!part.empty() && (part.back() == '.' || part.back() == ' ')) return "trailing dot or blank";
    for (char c : part) {
      if (static_cast<unsigned char>(c) < 0x20 || std::string_view("<>\"|?*").find(c) != std::string_view::npos) {
        return "reserved character";
      }
    }
    if (isDeviceName(part)) return "device name";
  }
  return "";
}

Error unzip(const std::string& archive, const std::string& dest, const UnzipLimits& limits) {
  std::unique_ptr<void, ZipCloser> zip(openArchive(archive));
  if (!zip) return errorf("open {}: not a readable zip archive", archive);
  if (Error err = checkLimits(zip.get(), archive, limits)) return err;
  const fs::path root = fs::absolute(toPath(dest)).lexically_normal();
  const std::string prefix = fromPath(root / "");
  for (int rc = unzGoToFirstFile(zip.get()); rc != UNZ_END_OF_LIST_OF_FILE; rc = unzGoToNextFile(zip.get())) {
    if (rc != UNZ_OK) return readerError(archive, rc);
    unz_file_info64 info{};
    std::array<char, kNameLimit + 1> buffer{};
    if (int got = unzGetCurrentFileInfo64(zip.get(), &info, buffer.data(), kNameLimit, nullptr, 0, nullptr, 0);
        got != UNZ_OK) {
      return readerError(archive, got);
    }
    if (info.size_filename > kNameLimit) return badPath(std::string_view(buffer.data(), kNameLimit));
    const std::string name(buffer.data(), info.size_filename);
    if (!unsafeEntryName(name).empty() || isLink(info)) return badPath(name);
    const bool directory = name.back() == '/' || name.back() == '\\';
    std::string relative = name;
    std::replace(relative.begin(), relative.end(), '\\', '/');
    const fs::path target = (root / toPath(relative)).lexically_normal();
    if (!startsWith(fromPath(target), prefix)) return badPath(name);
    if (directory) continue;
    if (Error err = writeEntry(zip.get(), target, name, info.uncompressed_size)) return err;
  }
  return {};
}

}  // namespace dorv::agent
