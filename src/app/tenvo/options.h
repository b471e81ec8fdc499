#pragma once

// The command line of the account client: options and positional words.

#include <chrono>
#include <string>
#include <vector>

#include "app/account_api/api_error.h"

namespace dorv::app {

struct TenvoOptions {
  std::string server;  // empty: not given
  bool json = false;
  std::chrono::seconds timeout{15};
  bool tokenStdin = false;
  bool tokenOnly = false;
  std::string to;     // files copy: the computer that gets the files; empty: this one
  bool wait = false;  // files copy: follow the job to its end
  std::vector<std::string> words;  // the command and its arguments
};

struct ParsedTenvo {
  TenvoOptions options;
  ExitError error;  // code 2 when the words are wrong
};

// Options may come anywhere among the words, with one or two leading dashes, their value after
// "=" or as the next word; "--" ends them. --lang sets the process language on the way.
ParsedTenvo parseTenvo(const std::vector<std::string>& words);

// Set by --no-color or a non-empty NO_COLOR, for outputs that colour (none does yet).
bool noColor();

}  // namespace dorv::app
