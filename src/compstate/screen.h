#pragma once

// What the setup window shows while the components install: a title, a subtitle, one line per
// component, notes and the browser button, from components.json. Pure: the caller reads the
// file, the service state and the clock.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "compstate/components_file.h"

namespace dorv::compstate {

struct Line {
  std::string name;
  std::string status;
  int kind = 0;  // as Kind
  bool operator==(const Line&) const = default;
};

struct Screen {
  std::string title;
  std::string sub;
  std::vector<Line> lines;
  std::vector<std::string> notes;
  std::string browser;  // the button's text; empty: no button
  bool operator==(const Screen&) const = default;
};

// `now` and the records' times in Unix seconds.
Screen Build(const std::string& stamp, const std::string& checked, const Components& components, bool agentOk,
             bool russian, int64_t now);

std::pair<std::string, int> line(bool found, const std::string& stamp, const std::string& checked,
                                 const Components& components, bool russian, const CompState& record, int64_t now);

// " · 5 s", " · 2 min 5 s"; empty for the first two seconds or no start.
std::string elapsed(int64_t since, bool russian, int64_t now);

std::string note(std::string_view key, bool russian, int64_t now, const CompState& record);

std::string reason(std::string_view key, std::string_view error, bool russian);

// components.json in the data folder; unreadable gives empty values.
Parsed readComponents(std::string_view dataFolder);

}  // namespace dorv::compstate
