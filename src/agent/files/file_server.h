#pragma once

// The exporting end of the file service: answers list, stat, get and put requests on one
// connection, confined to the volumes it offers.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/files/file_records.h"
#include "agent/files/line_reader.h"
#include "agent/files/piece_buffers.h"
#include "agent/files/remote_path.h"
#include "net/stream.h"
#include "platform/file_security.h"

namespace dorv::agent::files {

// One volume offered: its name ("E", or "vol" and its position) and its root folder.
struct FileRoot {
  std::string name;
  std::string path;
};

// Limits of one answer.
inline constexpr int64_t kMaxGet = 64 << 20;
inline constexpr size_t kMaxListEntries = 10000;
inline constexpr int64_t kListBudget = 409600;  // bytes of JSON entries

class FileServer {
 public:
  FileServer(std::vector<FileRoot> roots, bool write, plat::FileSecurity& files)
      : roots_(std::move(roots)), write_(write), files_(files) {}

  const std::vector<FileRoot>& roots() const { return roots_; }
  bool writable() const { return write_; }

  // Answers requests until the connection ends, fails or sends what is no request; then closes
  // it. Shared: an export session keeps its connections to close them when it ends.
  Task<void> serve(std::shared_ptr<net::Stream> conn);
  // One request; an error only when the connection can no longer be used. `pieces` are the
  // connection's buffers for the contents of a get.
  Task<Error> perform(net::Stream& conn, LineReader& in, PieceBuffers& pieces, const FileReq& req);

 private:
  // A path inside one volume, checked name by name without following links.
  struct Opened {
    std::unique_ptr<plat::ConfinedRoot> root;
    RemotePath path;
    std::optional<plat::FileStat> last;  // none: the volume itself, or a missing last name
  };

  // Answers requests until one leaves the connection unusable; why.
  Task<Error> answerAll(net::Stream& conn, LineReader& in, PieceBuffers& pieces);
  Result<Opened> open(std::string_view path);
  FileResp volumes() const;
  Task<Error> get(net::Stream& conn, PieceBuffers& pieces, Opened& at, const FileReq& req);
  Task<Error> put(net::Stream& conn, LineReader& in, Opened& at, const FileReq& req);
  static FileResp list(Opened& at);
  static FileResp stat(const Opened& at, const FileReq& req);

  std::vector<FileRoot> roots_;
  bool write_;
  plat::FileSecurity& files_;
};

// Writes the record and its line feed in one write.
template <json::Record R>
Task<Error> writeLine(net::Stream& conn, const R& record) {
  const std::string line = lineOf(record);
  const ByteView bytes = asBytes(line);
  co_return co_await conn.write(bytes);
}

// An answer carrying only an error.
FileResp failed(const Error& err);

// The entry of a name and what the file system says of it.
FileEntry entryOf(std::string name, const plat::FileStat& st);

}  // namespace dorv::agent::files
