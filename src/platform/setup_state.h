#pragma once

// What both backends of the setup window keep and decide alike: the screen on show, whether
// the page became ready or the window is gone, and the theme.

#include "platform/gui_shell.h"

namespace dorv::plat {

class SetupState {
 public:
  explicit SetupState(SetupOptions options);

  const SetupOptions& options() const { return options_; }
  const compstate::Screen& screen() const { return screen_; }
  bool ready() const { return ready_; }
  bool closed() const { return closed_; }
  void setClosed() { closed_ = true; }

  struct Tick {
    bool becameReady = false;  // the loop must wake to return
    bool changed = false;      // a new screen: lay out and repaint
  };
  // The timer's work: asks `ready` until it says yes, then takes a fresh screen.
  Tick tick();

 private:
  SetupOptions options_;
  compstate::Screen screen_;
  bool ready_ = false;
  bool closed_ = false;
};

// `options.dark` when set, else the Windows app theme (AppsUseLightTheme 0); a failed read is light.
bool darkTheme(const SetupOptions& options);

}  // namespace dorv::plat
