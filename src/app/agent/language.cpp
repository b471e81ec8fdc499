/*
 * Picks Russian or not from an ordered list of locale sources and keeps the answer in one atomic
 * flag for the whole process.
 */
#include "app/agent/language.h"

#include <atomic>

#include "base/strings.h"
#include "platform/host.h"

namespace dorv::app {

namespace {
std::atomic<bool> g_russian{false};

std::string hostEnvOrEmpty(std::string_view name) {
  return plat::host().env->getenv(name).value_or("");
}
}  // namespace

LanguageSources hostLanguageSources() {
  return {hostEnvOrEmpty("TENVO_LANG"), hostEnvOrEmpty("LC_ALL"), hostEnvOrEmpty("LC_MESSAGES"),
          hostEnvOrEmpty("LANG"), plat::host().sysInfo->userDefaultLocaleName()};
}

// The first non-empty source decides even when it is not Russian: LC_ALL "en_US" with LANG "ru_RU"
// gives false.
bool chooseRussian(const LanguageSources& s) {
  for (const std::string& source :
       {toLower(s.tenvoLang), s.lcAll, s.lcMessages, s.lang, toLower(s.userLocale)}) {
    if (!source.empty()) return startsWith(source, "ru");
  }
  return false;
}

void setRussian(bool russian) { g_russian = russian; }

bool russian() { return g_russian; }

}  // namespace dorv::app
