#include "platform/setup_state.h"

#include "platform/host.h"

namespace dorv::plat {

namespace {

constexpr const char* kPersonalizeKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize";

}  // namespace

SetupState::SetupState(SetupOptions options) : options_(std::move(options)) {
  if (options_.build) screen_ = options_.build();
}

SetupState::Tick SetupState::tick() {
  Tick tick;
  if (closed_) return tick;
  if (!ready_ && options_.ready && options_.ready()) {
    ready_ = true;
    tick.becameReady = true;
  }
  if (!options_.build) return tick;
  compstate::Screen next = options_.build();
  if (next == screen_) return tick;
  screen_ = std::move(next);
  tick.changed = true;
  return tick;
}

bool darkTheme(const SetupOptions& options) {
  if (options.dark) return options.dark();
  auto light = host().registry->get(Hive::CurrentUser, kPersonalizeKey, "AppsUseLightTheme");
  return light && *light && (*light)->type == RegValue::Type::Dword && (*light)->dword == 0;
}

}  // namespace dorv::plat
