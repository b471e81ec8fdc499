// A folder's listing, bounded so that one answer stays one reasonable line.

#include "agent/files/file_server.h"

namespace dorv::agent::files {

// Asks for one name more than kMaxListEntries, so a folder of exactly 10000 names is not reported
// as cut. Links, special files and names whose lookup fails are left out silently, without setting
// More.
FileResp FileServer::list(Opened& at) {
  const std::string rel = at.path.insidePath();
  auto names = at.root->readDir(rel, kMaxListEntries + 1);
  if (!names) return failed(names.error());
  FileResp out;
  out.More = names->size() > kMaxListEntries;
  int64_t budget = kListBudget;
  const size_t considered = std::min(names->size(), kMaxListEntries);
  for (size_t i = 0; i < considered; ++i) {
    const std::string& name = (*names)[i].name;
    auto st = at.root->lstat(rel == "." ? name : rel + "/" + name);
    if (!st || st->isLink || st->isSpecial) continue;
    FileEntry entry = entryOf(name, *st);
    budget -= static_cast<int64_t>(json::encode(entry).size()) + 1;
    // The entry that overdraws the budget is dropped, and More tells the caller that the listing
    // is incomplete.
    if (budget < 0) {
      out.More = true;
      break;
    }
    out.Entries.push_back(std::move(entry));
  }
  return out;
}

}  // namespace dorv::agent::files
