/*
 * Opens files and changes folder entries by relative path beneath one root folder, refusing paths
 * that pass through a reparse point. openWinRoot makes the root an absolute long-form path and
 * hands it, with an open handle, to WinRoot. Operations on a single entry go through resolve,
 * which splits the relative path, opens and checks the parent folders in turn and appends the last
 * name; mkdirs and readDir check the last component as a folder too. The folder handles live in
 * the result of that step, so it must stay in scope until the Windows call is made. Opened files
 * come back as WinFile, which needs only its handle.
 */
#include "platform/win32/confined_root.h"

#include <windows.h>

#include <algorithm>
#include <vector>

#include "base/utf16_win32.h"
#include "platform/confined_path.h"
#include "platform/win32/handle.h"
#include "platform/win_errors.h"

namespace dorv::plat::win32 {

namespace {

// Windows codes to the ones callers test: a missing folder on the way is "not found" too.
Error fsError(std::string_view what, DWORD code) {
  if (code == ERROR_PATH_NOT_FOUND) code = win::kFileNotFound;
  if (code == ERROR_ALREADY_EXISTS) code = win::kFileExists;
  return winError(what, code);
}

Error lastFsError(std::string_view what) { return fsError(what, ::GetLastError()); }

// 100 ns ticks from 1601 to 1970.
constexpr int64_t kUnixEpochTicks = 116444736000000000LL;

// A FILETIME comes as two 32-bit halves, joined before the epoch is subtracted. A value of
// kUnixEpochTicks + 10,000,000 gives 1,000,000,000 ns, one second into 1970.
std::chrono::system_clock::time_point timeOf(const FILETIME& ft) {
  int64_t ticks = (static_cast<int64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::nanoseconds((ticks - kUnixEpochTicks) * 100)));
}

// Inverse of timeOf, dropping what is finer than a tick: 1,234 ns after the epoch becomes 12 ticks
// and reads back as 1,200 ns.
FILETIME fileTimeOf(std::chrono::system_clock::time_point t) {
  int64_t ticks = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count() / 100 +
                  kUnixEpochTicks;
  return FILETIME{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
}

// On failure the result has all bits set, so a test for a single attribute comes out true. A
// caller that must tell failure apart compares with INVALID_FILE_ATTRIBUTES first, as openWinRoot
// does.
DWORD attributesOf(const Handle& h) {
  BY_HANDLE_FILE_INFORMATION info{};
  return ::GetFileInformationByHandle(h.get(), &info) ? info.dwFileAttributes : INVALID_FILE_ATTRIBUTES;
}

// Unknown attributes count as a reparse point: the caller refuses what it cannot vouch for.
bool isReparse(const Handle& h) { return (attributesOf(h) & FILE_ATTRIBUTE_REPARSE_POINT) != 0; }

// Opens `path` itself, never what a reparse point there leads to.
Handle openNoFollow(const std::wstring& path, DWORD access, DWORD share, DWORD disposition, DWORD extraFlags = 0) {
  // Without FILE_FLAG_BACKUP_SEMANTICS CreateFileW would not open folders.
  return Handle(::CreateFileW(path.c_str(), access, share, nullptr, disposition,
                              FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS | extraFlags, nullptr));
}

// The long-path form of a full path: no name in it is read as a device ("CON") or loses its
// trailing dots.
std::wstring longPath(const std::wstring& full) {
  // Windows takes a prefixed path literally, so `full` must already be absolute and use
  // backslashes. C:\data becomes \\?\C:\data; the share \\srv\pub drops its two leading
  // backslashes and becomes \\?\UNC\srv\pub.
  if (full.starts_with(L"\\\\?\\")) return full;
  if (full.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

// Splits a 64-bit position into the halves Windows wants: 0x100000010 gives OffsetHigh 1 and
// Offset 0x10.
OVERLAPPED overlappedAt(uint64_t offset) {
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  return at;
}

// read and write use the position kept in the handle, readAt and writeAt bring their own. On a
// synchronous handle the positioned calls move the kept position too, so a read after a readAt
// goes on from where that one ended.
class WinFile : public File {
 public:
  explicit WinFile(Handle h) : h_(std::move(h)) {}

  Result<size_t> read(char* buf, size_t n) override {
    DWORD got = 0;
    // Capped at 1 GiB because the API counts in a DWORD; a larger request gets a short read. At
    // the end of the file the call succeeds with 0 bytes.
    DWORD want = static_cast<DWORD>(std::min<size_t>(n, 1u << 30));
    if (!::ReadFile(h_.get(), buf, want, &got, nullptr)) return lastFsError("read");
    return static_cast<size_t>(got);
  }

  Error write(std::string_view bytes) override {
    while (!bytes.empty()) {
      DWORD put = 0;
      DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size(), 1u << 30));
      if (!::WriteFile(h_.get(), bytes.data(), chunk, &put, nullptr)) return lastFsError("write");
      // Drops what was written and goes round again for the rest: 2.5 GiB takes passes of 1, 1 and
      // 0.5 GiB when each is written in full.
      bytes.remove_prefix(put);
    }
    return {};
  }

  Result<size_t> readAt(uint64_t offset, char* buf, size_t n) override {
    OVERLAPPED at = overlappedAt(offset);
    DWORD got = 0;
    DWORD want = static_cast<DWORD>(std::min<size_t>(n, 1u << 30));
    if (!::ReadFile(h_.get(), buf, want, &got, &at)) {
      // With an explicit offset Windows reports the end of the file as an error, turned here into
      // the 0 bytes that read gives.
      if (::GetLastError() == ERROR_HANDLE_EOF) return size_t{0};
      return lastFsError("read");
    }
    return static_cast<size_t>(got);
  }

  Error writeAt(uint64_t offset, std::string_view bytes) override {
    while (!bytes.empty()) {
      OVERLAPPED at = overlappedAt(offset);
      DWORD put = 0;
      DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size(), 1u << 30));
      if (!::WriteFile(h_.get(), bytes.data(), chunk, &put, &at)) return lastFsError("write");
      bytes.remove_prefix(put);
      // The next pass builds `at` from this; without the step later chunks would overwrite the
      // first.
      offset += put;
    }
    return {};
  }

  Result<FileStat> stat() override {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(h_.get(), &info)) return lastFsError("stat");
    FileStat out;
    out.isDir = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    out.isLink = (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    out.isSpecial = ::GetFileType(h_.get()) != FILE_TYPE_DISK;
    out.size = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    out.mtime = timeOf(info.ftLastWriteTime);
    return out;
  }

  Error setLength(uint64_t n) override {
    FILE_END_OF_FILE_INFO eof{};
    // The end is set by value, not at the current position, so no seek is needed first.
    eof.EndOfFile.QuadPart = static_cast<LONGLONG>(n);
    if (!::SetFileInformationByHandle(h_.get(), FileEndOfFileInfo, &eof, sizeof eof)) return lastFsError("set length");
    return {};
  }

  // Windows flushes only through a handle with write access, so this fails on a file from
  // openRead.
  Error sync() override { return ::FlushFileBuffers(h_.get()) ? Error() : lastFsError("sync"); }

 private:
  Handle h_;
};

class WinRoot : public ConfinedRoot {
 public:
  WinRoot(Handle root, std::wstring dir) : root_(std::move(root)), dir_(std::move(dir)) {}

  Result<FileStat> lstat(std::string_view rel) override {
    auto at = resolve(rel);
    if (!at) return at.error();
    WIN32_FILE_ATTRIBUTE_DATA data{};
    // Looks at the entry itself: a link as the last component is described, with isLink set, not
    // refused.
    if (!::GetFileAttributesExW(at->path.c_str(), GetFileExInfoStandard, &data)) return lastFsError(rel);
    FileStat out;
    out.isDir = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    out.isLink = (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    out.isSpecial = (data.dwFileAttributes & FILE_ATTRIBUTE_DEVICE) != 0;
    out.size = (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    out.mtime = timeOf(data.ftLastWriteTime);
    return out;
  }

  Result<std::unique_ptr<File>> openRead(std::string_view rel) override {
    return openFile(rel, GENERIC_READ, OPEN_EXISTING, false);
  }

  Result<std::unique_ptr<File>> create(std::string_view rel, bool exclusive) override {
    // CREATE_NEW fails if the name is taken. OPEN_ALWAYS keeps an existing file's content, so
    // emptying it is left to openFile.
    return openFile(rel, GENERIC_READ | GENERIC_WRITE, exclusive ? CREATE_NEW : OPEN_ALWAYS, !exclusive);
  }

  Error rename(std::string_view from, std::string_view to) override {
    auto a = resolve(from);
    if (!a) return a.error();
    auto b = resolve(to);
    if (!b) return b.error();
    // `a` and `b` keep the parent folders of both paths open during the move. An existing file at
    // the target is replaced; with no copy flag, a move to another volume fails.
    if (!::MoveFileExW(a->path.c_str(), b->path.c_str(), MOVEFILE_REPLACE_EXISTING)) {
      return lastFsError(fmt::format("rename {}", from));
    }
    return {};
  }

  Error remove(std::string_view rel) override {
    auto at = resolve(rel);
    if (!at) return at.error();
    // The kind decides the call, as DeleteFileW refuses folders and RemoveDirectoryW refuses
    // files. A folder that still has content gives an error, since nothing here recurses.
    DWORD attrs = ::GetFileAttributesW(at->path.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES) return lastFsError(rel);
    // A link to a folder is removed as the folder entry it is; its target stays.
    bool ok = (attrs & FILE_ATTRIBUTE_DIRECTORY) ? ::RemoveDirectoryW(at->path.c_str())
                                                 : ::DeleteFileW(at->path.c_str());
    return ok ? Error() : lastFsError(fmt::format("remove {}", rel));
  }

  Error mkdirs(std::string_view rel) override {
    auto parts = components(rel);
    if (!parts) return parts.error();
    std::vector<Handle> held;
    std::wstring path = dir_;
    for (const auto& p : *parts) {
      path += L"\\" + widen(p);
      // A name that exists already is accepted and left to holdFolder, which refuses a link before
      // anything is created below it.
      if (!::CreateDirectoryW(path.c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS) {
        return lastFsError(fmt::format("mkdir {}", p));
      }
      auto dir = holdFolder(path, rel);
      if (!dir) return dir.error();
      held.push_back(std::move(*dir));
    }
    return {};
  }

  Result<std::vector<DirEntry>> readDir(std::string_view rel, size_t max) override {
    auto parts = components(rel);
    if (!parts) return parts.error();
    // The last component is walked too, because the listed folder must not be a link either. With
    // no components the root itself is listed.
    auto held = walk(*parts, parts->size(), rel);
    if (!held) return held.error();
    WIN32_FIND_DATAW data{};
    HANDLE find = ::FindFirstFileExW((held->path + L"\\*").c_str(), FindExInfoBasic, &data, FindExSearchNameMatch,
                                     nullptr, 0);
    if (find == INVALID_HANDLE_VALUE) return lastFsError(rel);
    std::vector<DirEntry> out;
    do {
      std::wstring_view name(data.cFileName);
      if (name == L"." || name == L"..") continue;
      // Tested before adding, so at most `max` entries come back, with no sign that there were
      // more; a `max` of 0 gives an empty list.
      if (out.size() == max) {
        ::FindClose(find);
        return out;
      }
      // A junction is a link, not a folder of this tree.
      bool isDir = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
                   !(data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT);
      out.push_back({narrow(name), isDir});
    } while (::FindNextFileW(find, &data));
    // Saved before FindClose, which may change the last error. Only ERROR_NO_MORE_FILES means the
    // listing is complete.
    DWORD end = ::GetLastError();
    ::FindClose(find);
    if (end != ERROR_NO_MORE_FILES) return fsError(rel, end);
    return out;
  }

  Error setTimes(std::string_view rel, std::chrono::system_clock::time_point mtime) override {
    auto at = resolve(rel);
    if (!at) return at.error();
    // Attribute access is enough for SetFileTime. A link as the last component has its own time
    // changed, not its target's.
    Handle h = openNoFollow(at->path, FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            OPEN_EXISTING);
    if (!h) return lastFsError(fmt::format("set times {}", rel));
    FILETIME ft = fileTimeOf(mtime);
    if (!::SetFileTime(h.get(), nullptr, nullptr, &ft)) return lastFsError(fmt::format("set times {}", rel));
    return {};
  }

 private:
  // A path inside the root with the folders leading to it held open.
  struct Resolved {
    std::vector<Handle> held;
    std::wstring path;
  };

  // Names Windows would read as a stream or a device path are refused like "..".
  static Result<std::vector<std::string>> components(std::string_view rel) {
    auto parts = confinedComponents(rel);
    if (!parts) return parts.error();
    for (const auto& p : *parts) {
      if (p.find(':') != std::string::npos) return Error::wrap(std::string(rel), kPathEscapes);
    }
    return parts;
  }

  // A folder on the way: not a reparse point, and not renamed or deleted while held.
  static Result<Handle> holdFolder(const std::wstring& path, std::string_view rel) {
    Handle h = openNoFollow(path, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING);
    if (!h) return lastFsError(rel);
    // Checked on the opened handle, not by a second lookup of the path, so the folder examined is
    // the one returned.
    if (isReparse(h)) return Error::wrap(std::string(rel), kPathEscapes);
    return h;
  }

  // Holds the first `n` components as folders.
  Result<Resolved> walk(const std::vector<std::string>& parts, size_t n, std::string_view rel) {
    Resolved r{{}, dir_};
    for (size_t i = 0; i < n; ++i) {
      // Grows by one level per pass, so a link stops the walk before anything beneath it is
      // opened. With `n` 0 the result is dir_ and no handles.
      r.path += L"\\" + widen(parts[i]);
      auto dir = holdFolder(r.path, rel);
      if (!dir) return dir.error();
      r.held.push_back(std::move(*dir));
    }
    return r;
  }

  // The parent folders held, the leaf itself left to the operation.
  Result<Resolved> resolve(std::string_view rel) {
    auto parts = components(rel);
    if (!parts) return parts.error();
    // The root has no leaf name to act on, and size() - 1 below would wrap around.
    if (parts->empty()) return Error::make("empty path");
    // For components a, b and c this opens dir_\a and dir_\a\b; c is only appended.
    auto r = walk(*parts, parts->size() - 1, rel);
    if (!r) return r.error();
    r->path += L"\\" + widen(parts->back());
    return r;
  }

  Result<std::unique_ptr<File>> openFile(std::string_view rel, DWORD access, DWORD disposition, bool truncate) {
    auto at = resolve(rel);
    if (!at) return at.error();
    Handle h = openNoFollow(at->path, access, FILE_SHARE_READ, disposition);
    if (!h) return lastFsError(rel);
    // openNoFollow succeeds on a link by opening the link itself, so it has to be recognised here.
    if (isReparse(h)) return Error::wrap(std::string(rel), kPathEscapes);
    // The backup flag lets folders open as well, so they are turned away by hand.
    if (attributesOf(h) & FILE_ATTRIBUTE_DIRECTORY) return fsError(rel, ERROR_ACCESS_DENIED);
    auto file = std::make_unique<WinFile>(std::move(h));
    // Truncated only now: an existing link must be refused before anything is written.
    if (truncate) {
      if (Error e = file->setLength(0)) return e;
    }
    return std::unique_ptr<File>(std::move(file));
  }

  Handle root_;  // held so the root itself is not renamed away
  std::wstring dir_;
};

}  // namespace

Result<std::unique_ptr<ConfinedRoot>> openWinRoot(const std::string& dir) {
  std::wstring wdir = widen(dir);
  // Without a buffer the call returns the size including the terminator, with one the length
  // without it. A second result that is not below the buffer size means the path no longer fits,
  // for instance after a change of the current folder.
  DWORD n = ::GetFullPathNameW(wdir.c_str(), 0, nullptr, nullptr);
  std::wstring path(n, L'\0');
  n = n == 0 ? 0 : ::GetFullPathNameW(wdir.c_str(), n, path.data(), nullptr);
  if (n == 0 || n >= path.size()) return lastFsError(fmt::format("open {}", dir));
  path.resize(n);
  while (!path.empty() && (path.back() == L'\\' || path.back() == L'/')) path.pop_back();
  path = longPath(path);
  // Opened with its separator: "\\?\C:" alone would be the volume, not its root folder.
  Handle root(::CreateFileW((path + L"\\").c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!root) return lastFsError(fmt::format("open {}", dir));
  // The root was opened without the reparse flag, so for a junction these are the attributes of
  // its target: the root may be a link, the folders below it may not.
  DWORD attrs = attributesOf(root);
  if (attrs == INVALID_FILE_ATTRIBUTES || !(attrs & FILE_ATTRIBUTE_DIRECTORY)) {
    return fsError(fmt::format("open {}: not a folder", dir), ERROR_DIRECTORY);
  }
  return std::unique_ptr<ConfinedRoot>(std::make_unique<WinRoot>(std::move(root), std::move(path)));
}

}  // namespace dorv::plat::win32
