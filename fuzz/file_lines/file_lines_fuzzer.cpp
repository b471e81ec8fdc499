// The file service's lines: a request as the serving side reads it, an answer as the asking
// side reads it, and the remote path of a request.
//   - A line that decodes encodes to one line of the same meaning (encode, decode, encode
//     gives the same bytes; no line feed inside).
//   - A path is refused, or splits into a volume and names that, joined under any root, stay
//     inside it, and that split again to the same.
//
// Input: one byte choosing request (even) or answer (odd), then the line.

#include <algorithm>
#include <filesystem>

#include "agent/files/file_records.h"
#include "agent/files/remote_path.h"
#include "fuzz_input.h"

using namespace dorv;
using namespace dorv::agent::files;
using dorv::fuzz::require;

namespace {

template <class R>
void roundTrip(std::string_view line, R& first) {
  if (json::decode(line, first)) return;
  const std::string encoded = lineOf(first);
  require(encoded.find('\n') == encoded.size() - 1);
  R second;
  require(!json::decode(encoded, second) && lineOf(second) == encoded);
}

void checkPath(std::string_view text) {
  auto path = splitPath(text);
  if (!path) return;
  require(!path->volume.empty() && text.size() <= kMaxPathBytes);
  const std::filesystem::path root = "/volumes/v";
  std::filesystem::path joined = root;
  for (const std::string& name : path->inside) {
    require(isWindowsName(name));
    joined /= name;
  }
  joined = joined.lexically_normal();
  require(std::mismatch(root.begin(), root.end(), joined.begin(), joined.end()).first == root.end());

  std::string again = path->volume;
  if (!path->inside.empty()) again += "/" + path->insidePath();
  auto resplit = splitPath(again);
  require(resplit.ok() && resplit->volume == path->volume && resplit->inside == path->inside);
  require(lastName(again) == (path->inside.empty() ? path->volume : path->inside.back()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view line(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0) {
    FileReq req;
    roundTrip(line, req);
    if (!req.Path.empty()) checkPath(req.Path);
  } else {
    FileResp resp;
    roundTrip(line, resp);
    for (const FileEntry& e : resp.Entries) (void)isWindowsName(e.Name);
  }
  checkPath(line);
  return 0;
}
