#pragma once

// The lines of the file service: one JSON request, one JSON answer (raw contents travel
// between answer lines).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace dorv::agent::files {

// What a file is called while its contents arrive: the target name and this.
inline constexpr std::string_view kPartSuffix = ".dorv-part";

struct FileEntry {
  std::string Name;
  bool Dir = false;
  int64_t Size = 0;   // bytes; 0 for folders
  int64_t Mtime = 0;  // whole seconds since 1970-01-01 UTC

  template <class V>
  void fields(V& v) {
    v("name", Name);
    v("dir", Dir, json::omit);
    v("size", Size, json::omit);
    v("mtime", Mtime, json::omit);
  }
};

struct FileReq {
  std::string Op;  // "list", "stat", "get" or "put"
  std::string Path;
  int64_t Off = 0;    // get: first byte
  int64_t N = 0;      // get: bytes wanted
  int64_t Size = 0;   // put: bytes that follow
  std::string Sha;    // put: their SHA-256, lower-case hexadecimal

  template <class V>
  void fields(V& v) {
    v("op", Op);
    v("path", Path, json::omit);
    v("off", Off, json::omit);
    v("n", N, json::omit);
    v("size", Size, json::omit);
    v("sha", Sha, json::omit);
  }
};

struct FileResp {
  std::string Err;
  std::vector<FileEntry> Entries;
  bool More = false;  // the listing was cut short
  std::optional<FileEntry> Entry;
  int64_t N = 0;    // get: raw bytes that follow
  std::string Sha;  // get trailer: SHA-256 of those bytes

  template <class V>
  void fields(V& v) {
    v("err", Err, json::omit);
    v("entries", Entries, json::omit);
    v("more", More, json::omit);
    v("entry", Entry, json::omit);
    v("n", N, json::omit);
    v("sha", Sha, json::omit);
  }
};

// The record's JSON and a line feed, for one write.
template <json::Record R>
std::string lineOf(const R& record) {
  return json::encode(record) + "\n";
}

}  // namespace dorv::agent::files
