#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/error.h"

namespace dorv {

// Returned by FlagSet::parse when -h or -help was given.
extern const Error kHelpRequested;

// Command-line options in the classic single-dash form: "-name value", "-name=value",
// "--name value", and boolean flags as "-flag" or "-flag=false". Parsing stops at the first
// argument that is not an option, or after "--".
class FlagSet {
 public:
  explicit FlagSet(std::string name) : name_(std::move(name)) {}

  void text(const std::string& name, std::string defaultValue, std::string help);
  void flag(const std::string& name, std::string help);

  // The error text is the parser's message ("flag provided but not defined: -x").
  Error parse(const std::vector<std::string>& args);

  const std::string& textValue(const std::string& name) const;
  bool flagValue(const std::string& name) const;
  // Whether the option appeared on the command line, whatever its value.
  bool given(const std::string& name) const;
  const std::vector<std::string>& rest() const { return rest_; }

  // "Usage of <name>:" followed by one entry per option, in name order.
  std::string usage() const;

 private:
  struct Option {
    bool isFlag = false;
    std::string value;
    std::string defaultValue;
    std::string help;
    bool given = false;
  };

  std::string name_;
  std::map<std::string, Option> options_;
  std::vector<std::string> rest_;
};

}  // namespace dorv
