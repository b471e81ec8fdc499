#pragma once

#include <string>
#include <string_view>

namespace dorv::app {

struct LanguageSources {
  std::string tenvoLang;   // TENVO_LANG
  std::string lcAll;       // LC_ALL
  std::string lcMessages;  // LC_MESSAGES
  std::string lang;        // LANG
  std::string userLocale;  // the system's user default locale name
};

// The sources as this process finds them: its environment and the Windows user default locale
// of the platform host.
LanguageSources hostLanguageSources();

// Console texts with two forms are Russian when the first non-empty source begins with "ru".
bool chooseRussian(const LanguageSources& sources);

// The process-wide choice, fixed once at start before any command runs.
void setRussian(bool russian);
bool russian();

}  // namespace dorv::app
