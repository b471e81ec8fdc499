/*
 * Lays out rows of text in two passes: the first finds the width of each column, the second pads
 * the cells to it.
 */
#include "app/tenvo/tab_writer.h"

#include <algorithm>

#include "base/strings.h"

namespace dorv::app {

namespace {

constexpr size_t kPadding = 2;

// Counts UTF-8 sequences, so a two-byte letter takes one place. The step is at least 1, or a
// sequence length of zero would loop forever.
size_t characters(const std::string& text) {
  size_t n = 0;
  for (size_t i = 0; i < text.size(); i += std::max<size_t>(1, utf8SequenceLength(text, i))) ++n;
  return n;
}

}  // namespace

std::string alignColumns(const std::vector<std::vector<std::string>>& rows) {
  std::vector<size_t> widths;
  for (const auto& row : rows) {
    // Writing c + 1 < size keeps an empty row from wrapping below zero. A row's last cell is not
    // measured, as nothing follows it.
    for (size_t c = 0; c + 1 < row.size(); ++c) {
      if (widths.size() <= c) widths.resize(c + 1, 0);
      widths[c] = std::max(widths[c], characters(row[c]));
    }
  }
  std::string out;
  for (const auto& row : rows) {
    for (size_t c = 0; c < row.size(); ++c) {
      out += row[c];
      // With a width of 6, a cell of 2 characters gets 6 + 2 - 2 = 6 spaces. The subtraction
      // cannot wrap, since the first pass measured this same cell.
      if (c + 1 < row.size()) out.append(widths[c] + kPadding - characters(row[c]), ' ');
    }
    out += '\n';
  }
  return out;
}

}  // namespace dorv::app
