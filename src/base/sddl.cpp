/*
 * Parses the text form of a Windows security descriptor and reduces its access list to a POSIX
 * file mode. parseSddl cuts the text into parts and passes the parenthesised entries of the D part
 * to parseAce, where one bad entry fails the whole parse. posixMode then works from the collected
 * entries.
 */
#include "base/sddl.h"

#include "base/strings.h"

namespace dorv {

namespace {

bool grantsRead(const SddlAce& ace) {
  static constexpr std::string_view kReadRights[] = {"FA", "FR", "GA", "GR", "GX", "FX"};
  for (auto r : kReadRights) {
    if (ace.rights.find(r) != std::string::npos) return true;
  }
  return startsWith(ace.rights, "0x");
}

bool isEveryoneOrUsers(std::string_view sid) {
  static constexpr std::string_view kBroad[] = {"WD", "BU", "AU", "IU", "S-1-1-0", "S-1-5-32-545",
                                                "S-1-5-11", "S-1-5-4"};
  for (auto b : kBroad) {
    if (equalFold(sid, b)) return true;
  }
  return false;
}

Result<SddlAce> parseAce(std::string_view body) {
  auto fields = split(body, ';');
  // The fourth and fifth fields are counted but not kept. "A;;FA;;;WD" gives an allow entry with
  // rights FA and sid WD.
  if (fields.size() != 6) return errorf("bad SDDL entry {}", quote(body));
  SddlAce ace;
  if (fields[0] == "A") {
    ace.allow = true;
  } else if (fields[0] == "D") {
    ace.allow = false;
  } else {
    return errorf("unsupported SDDL entry type {}", quote(fields[0]));
  }
  ace.flags = fields[1];
  ace.rights = fields[2];
  ace.sid = fields[5];
  if (ace.rights.empty() || ace.sid.empty()) return errorf("bad SDDL entry {}", quote(body));
  return ace;
}

}  // namespace

unsigned SecurityDescriptor::posixMode() const {
  bool othersRead = false;
  for (const auto& ace : dacl) {
    // Deny entries have no effect on the mode, and an empty list gives 0600.
    if (ace.allow && isEveryoneOrUsers(ace.sid) && grantsRead(ace)) othersRead = true;
  }
  return othersRead ? 0644 : 0600;
}

Result<SecurityDescriptor> parseSddl(std::string_view text) {
  SecurityDescriptor sd;
  std::string_view rest = text;
  while (!rest.empty()) {
    if (rest.size() < 2 || rest[1] != ':') return errorf("bad SDDL {}", quote(text));
    char part = rest[0];
    rest.remove_prefix(2);
    // Entries are parenthesised, so a part ends at the next "X:" outside parentheses.
    size_t depth = 0;
    // For "O:BAG:SY" the scan starts at "BAG:SY" and stops at i = 2, where G is followed by a
    // colon, so the owner is "BA" and "G:SY" remains.
    size_t i = 0;
    for (; i < rest.size(); ++i) {
      if (rest[i] == '(') ++depth;
      if (rest[i] == ')') --depth;
      if (depth == 0 && i + 1 < rest.size() && rest[i + 1] == ':' &&
          std::string_view("OGDS").find(rest[i]) != std::string_view::npos && i > 0) {
        break;
      }
    }
    std::string_view value = rest.substr(0, i);
    rest.remove_prefix(i);
    switch (part) {
      case 'O': sd.owner = value; break;
      case 'G': sd.group = value; break;
      // Accepted but dropped without checking its entries.
      case 'S': break;
      case 'D': {
        size_t open = value.find('(');
        // Without a parenthesis open is npos, so the whole value is taken as flags and the loop is
        // skipped: "D:P" is protected with no entries.
        std::string_view flags = value.substr(0, open);
        sd.daclProtected = flags.find('P') != std::string_view::npos;
        while (open != std::string_view::npos) {
          size_t close = value.find(')', open);
          if (close == std::string_view::npos) return errorf("bad SDDL {}", quote(text));
          auto ace = parseAce(value.substr(open + 1, close - open - 1));
          if (!ace) return ace.error();
          sd.dacl.push_back(*ace);
          // Entries must touch: after a closing parenthesis comes either the end of the part or
          // another opening one.
          open = close + 1 < value.size() ? close + 1 : std::string_view::npos;
          if (open != std::string_view::npos && value[open] != '(') {
            return errorf("bad SDDL {}", quote(text));
          }
        }
        break;
      }
      default: return errorf("bad SDDL {}", quote(text));
    }
  }
  return sd;
}

}  // namespace dorv
