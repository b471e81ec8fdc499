/*
 * Parses command-line options against declared names. text() and flag() must declare them before
 * parse(), which stores values as strings and leaves the arguments from the first non-option
 * onwards in rest_. The value getters then read the parsed value or the default.
 */
#include "base/flags.h"

#include "base/strings.h"

namespace dorv {

const Error kHelpRequested = Error::make("flag: help requested");

void FlagSet::text(const std::string& name, std::string defaultValue, std::string help) {
  options_[name] = Option{false, defaultValue, defaultValue, std::move(help), false};
}

void FlagSet::flag(const std::string& name, std::string help) {
  options_[name] = Option{true, "false", "false", std::move(help), false};
}

namespace {
bool parseBool(std::string_view v, bool& out) {
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (auto t : kTrue) {
    if (v == t) return out = true, true;
  }
  for (auto f : kFalse) {
    if (v == f) return out = false, true;
  }
  return false;
}
}  // namespace

// Stops at the first error, and options handled before it keep their new values. For {"-v",
// "file", "-q"} with flag v, v becomes true and rest_ holds "file" and "-q".
Error FlagSet::parse(const std::vector<std::string>& args) {
  rest_.clear();
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    // An empty argument or a lone "-" is an ordinary argument, and like any other it ends the
    // options.
    if (arg.size() < 2 || arg[0] != '-') {
      rest_.assign(args.begin() + static_cast<long>(i), args.end());
      return {};
    }
    std::string_view body = arg.substr(1);
    if (body[0] == '-') {
      body.remove_prefix(1);
      if (body.empty()) {  // "--" ends the options
        rest_.assign(args.begin() + static_cast<long>(i) + 1, args.end());
        return {};
      }
    }
    if (body.empty() || body[0] == '-' || body[0] == '=') {
      return errorf("bad flag syntax: {}", arg);
    }
    // The first '=' splits name and value, so "--a=b=c" gives name "a" and value "b=c".
    std::string name(body.substr(0, body.find('=')));
    bool hasValue = body.find('=') != std::string_view::npos;
    std::string value = hasValue ? std::string(body.substr(body.find('=') + 1)) : std::string();
    auto it = options_.find(name);
    if (it == options_.end()) {
      // Checked only after the lookup, so a program may declare its own "h" or "help".
      if (name == "h" || name == "help") return kHelpRequested;
      return errorf("flag provided but not defined: -{}", name);
    }
    Option& opt = it->second;
    if (opt.isFlag) {
      bool b = true;
      // A flag takes a value only after '=': in "-v false", v becomes true and "false" is left in
      // rest_.
      if (hasValue && !parseBool(value, b)) {
        return errorf("invalid boolean value {} for -{}: parse error", quote(value), name);
      }
      // Every accepted spelling is stored as "true" or "false", because flagValue() compares with
      // "true".
      opt.value = b ? "true" : "false";
    } else {
      if (!hasValue) {
        if (i + 1 >= args.size()) return errorf("flag needs an argument: -{}", name);
        // The next argument is taken whatever it looks like, even with a leading '-', and the
        // index moves on so it isn't parsed as an option.
        value = args[++i];
      }
      opt.value = value;
    }
    // Set even when the value equals the default, so given() tells an explicit choice from an
    // omitted one.
    opt.given = true;
  }
  return {};
}

const std::string& FlagSet::textValue(const std::string& name) const {
  // at() throws std::out_of_range for an undeclared name, whereas given() answers false.
  return options_.at(name).value;
}

bool FlagSet::flagValue(const std::string& name) const { return options_.at(name).value == "true"; }

bool FlagSet::given(const std::string& name) const {
  auto it = options_.find(name);
  return it != options_.end() && it->second.given;
}

std::string FlagSet::usage() const {
  std::string out = "Usage of " + name_ + ":\n";
  for (const auto& [name, opt] : options_) {
    out += "  -" + name;
    if (!opt.isFlag) out += " string";
    out += "\n    \t" + opt.help;
    // Defaults are shown for text options with a non-empty one; a flag's default is the fixed
    // "false".
    if (!opt.isFlag && !opt.defaultValue.empty()) out += " (default " + quote(opt.defaultValue) + ")";
    out += "\n";
  }
  return out;
}

}  // namespace dorv
