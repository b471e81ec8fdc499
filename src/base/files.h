#pragma once

#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/result.h"

namespace dorv {

// Returned (wrapped) when a file or folder does not exist; callers test with is().
extern const Error kNotExist;

Result<std::string> readFile(const std::string& path);
bool fileExists(const std::string& path);
// Removing a file that is already gone is not an error.
Error removeFile(const std::string& path);
Error createDirectories(const std::string& path);
// Moves a file or folder to a new name, replacing a file there.
Error renameFile(const std::string& from, const std::string& to);

// Writes a private file whole: a new temporary sibling created with the access list of the SDDL
// text, written, flushed to disk, then renamed over `path`. The target is always either the old
// file or the complete new one.
Error writeSDDL(const std::string& path, std::string_view bytes, std::string_view sddl);

// Writes a file whole through a temporary sibling readable and writable by its owner only.
Error writeAtomic(const std::string& path, std::string_view bytes);

// Writes a file whole through a temporary sibling that every user of the computer may read:
// on Windows it takes the access list its folder passes on; elsewhere its owner may write it
// and everyone may read it.
Error writeReadable(const std::string& path, std::string_view bytes);

// The access list of files only the local system account and Administrators may touch.
inline constexpr std::string_view kPrivateSddl = "D:P(A;;FA;;;SY)(A;;FA;;;BA)";

}  // namespace dorv
