#pragma once

// components.json: what the component keeper decided for each component. The agent writes it;
// the tray program, `status` and `wait-components` only read it.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "base/result.h"

namespace dorv::compstate {

// One component's record; a component that works is the empty record.
struct CompState {
  std::string state;  // "", installing, broken, failed, reboot_required, damaged, foreign, off
  std::string error;
  std::string stage;  // while installing: download, warn, install
  int64_t since = 0;  // Unix seconds
  int tries = 0;
  int64_t next = 0;  // Unix seconds; 0 = none
  bool force = false;
  std::string prev;  // with "off": the state before
  bool takeover = false;
  bool pend = false;

  bool operator==(const CompState&) const = default;
};

using Components = std::map<std::string, CompState>;

struct File {
  std::string stamp;
  std::string checked;
  int64_t boot = 0;
  Components components;
  std::map<std::string, bool> off;

  bool operator==(const File&) const = default;
};

// The file's text: indented by two spaces, keys in a fixed order, empty keys left out except
// "components", which is always there.
std::string encode(const File& file);

// Reads the file's text; keys are matched without regard to letter case and unknown keys are
// ignored. Text that is not a JSON object, or a key of the wrong type, is an error.
Result<File> decode(std::string_view bytes);

struct Parsed {
  std::string stamp;
  std::string checked;
  Components components;
};

// For readers that only want the picture: anything unreadable gives empty values.
Parsed Parse(std::string_view bytes);

}  // namespace dorv::compstate
