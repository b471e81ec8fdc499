#pragma once

// Letter case folding for people's text (computer names, account names): Latin, Greek and
// Cyrillic letters compare equal whatever their case. Bytes that are not UTF-8 are compared
// as they are.

#include <string>
#include <string_view>

namespace dorv {

std::string foldText(std::string_view s);
bool equalFoldText(std::string_view a, std::string_view b);

}  // namespace dorv
