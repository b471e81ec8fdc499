#include <windows.h>
#include <sddl.h>

#include <filesystem>

#include "base/crypto.h"
#include "base/files.h"
#include "base/sddl.h"
#include "base/utf16_win32.h"

namespace dorv {

const Error kNotExist = Error::make("file does not exist", ERROR_FILE_NOT_FOUND);

namespace {

// Files others may hold open with delete sharing, as Windows programs that follow files do.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

bool isMissing(DWORD code) { return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND; }

Error pathError(std::string_view op, const std::string& path, DWORD code) {
  Error sys = winError(fmt::format("{} {}", op, path), code);
  return isMissing(code) ? Error::withCause(sys.message(), kNotExist) : sys;
}

std::string dirOf(const std::string& path) {
  auto slash = path.find_last_of("\\/");
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

class Handle {
 public:
  explicit Handle(HANDLE h) : h_(h) {}
  ~Handle() { close(); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  bool valid() const { return h_ != INVALID_HANDLE_VALUE; }
  HANDLE get() const { return h_; }
  bool close() {
    if (!valid()) return true;
    bool ok = ::CloseHandle(h_) != 0;
    h_ = INVALID_HANDLE_VALUE;
    return ok;
  }

 private:
  HANDLE h_;
};

Error writeAll(HANDLE h, std::string_view bytes, const std::string& path) {
  while (!bytes.empty()) {
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size(), 1u << 30));
    DWORD written = 0;
    if (!::WriteFile(h, bytes.data(), chunk, &written, nullptr)) return pathError("write", path, ::GetLastError());
    bytes.remove_prefix(written);
  }
  return {};
}

// Creates `tmp` new with the access list of `sa` (inherited when null), writes, flushes, closes
// and moves it over `path`; the temporary file is removed on any failure after it was created.
Error writeThroughTemp(const std::string& tmp, const std::string& path, std::string_view bytes,
                       SECURITY_ATTRIBUTES* sa) {
  std::wstring wtmp = widen(tmp);
  Handle file(::CreateFileW(wtmp.c_str(), GENERIC_WRITE, 0, sa, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return pathError("open", tmp, ::GetLastError());
  Error err = writeAll(file.get(), bytes, tmp);
  if (!err && !::FlushFileBuffers(file.get())) err = pathError("sync", tmp, ::GetLastError());
  if (!file.close() && !err) err = pathError("close", tmp, ::GetLastError());
  if (!err && !::MoveFileExW(wtmp.c_str(), widen(path).c_str(),
                             MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    err = pathError("rename", tmp, ::GetLastError());
  if (err) ::DeleteFileW(wtmp.c_str());
  return err;
}

Error writeWithDescriptor(const std::string& tmp, const std::string& path, std::string_view bytes,
                          std::string_view sddl) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(widen(sddl).c_str(), SDDL_REVISION_1, &sd,
                                                              nullptr))
    return lastWinError(fmt::format("security descriptor {}", sddl));
  SECURITY_ATTRIBUTES sa{.nLength = sizeof(SECURITY_ATTRIBUTES), .lpSecurityDescriptor = sd, .bInheritHandle = FALSE};
  Error err = writeThroughTemp(tmp, path, bytes, &sa);
  ::LocalFree(sd);
  return err;
}

}  // namespace

Result<std::string> readFile(const std::string& path) {
  Handle file(::CreateFileW(widen(path).c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return pathError("open", path, ::GetLastError());
  std::string out;
  char buf[65536];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(file.get(), buf, sizeof buf, &n, nullptr)) return pathError("read", path, ::GetLastError());
    if (n == 0) break;
    out.append(buf, n);
  }
  return out;
}

bool fileExists(const std::string& path) {
  return ::GetFileAttributesW(widen(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

Error removeFile(const std::string& path) {
  if (!::DeleteFileW(widen(path).c_str())) {
    DWORD code = ::GetLastError();
    if (!isMissing(code)) return pathError("remove", path, code);
  }
  return {};
}

Error createDirectories(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(widen(path)), ec);
  if (ec) return Error::make(fmt::format("mkdir {}: {}", path, ec.message()), ec.value());
  return {};
}

Error writeSDDL(const std::string& path, std::string_view bytes, std::string_view sddl) {
  // The same descriptors as on every other system are refused, whatever Windows would accept.
  auto sd = parseSddl(sddl);
  if (!sd) return sd.error();
  return writeWithDescriptor(path + ".tmp-" + randomHex(6), path, bytes, sddl);
}

Error writeAtomic(const std::string& path, std::string_view bytes) {
  // The file takes the access list of its folder: the per-user folders these files live in
  // are the user's own already.
  return writeThroughTemp(dirOf(path) + "\\.agent-" + randomHex(8) + ".tmp", path, bytes, nullptr);
}

Error writeReadable(const std::string& path, std::string_view bytes) {
  // Made in the same folder, the file takes the access list the folder passes on, as the one it
  // replaces did.
  return writeThroughTemp(path + ".tmp-" + randomHex(6), path, bytes, nullptr);
}

}  // namespace dorv
