#pragma once

#include <string>
#include <vector>

namespace dorv::app {

// Rows of cells aligned in columns: each column but the last as wide as its widest cell
// (counted in characters) plus two spaces.
std::string alignColumns(const std::vector<std::vector<std::string>>& rows);

}  // namespace dorv::app
