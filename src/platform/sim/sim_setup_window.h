#pragma once

#include "platform/gui_shell.h"
#include "platform/sim/world.h"

namespace dorv::plat::sim {

// The setup window on a simulated computer: a record under gui.json's "windows" of what it
// shows, rewritten whenever that changes:
//   {"class":"LinkvaneSetup", "title":.., "width":.., "height":.., "min":[w,h],
//    "rect":[left,top,right,bottom], "maximized":false, "minimized":false, "show":1,
//    "icon":true, "dark":false, "caption":"#E7EAF9",
//    "screen":{"title":.., "sub":.., "lines":[{"name":..,"status":..,"kind":1}], "notes":[..]},
//    "button":{"text":.., "shown":true}, "handed_to":HANDLE, "closed":false}
// It is centred on gui.json's "screen" ([width, height], 1920 x 1080 by default). Its timer runs
// on the agent's clock. Requests of "window_requests" act as its user: {"close": HANDLE},
// {"window": HANDLE, "maximize": true}, {"window": HANDLE, "minimize": true},
// {"window": HANDLE, "rect": [l, t, r, b]} (restored and moved), {"window": HANDLE, "click":
// "button"}; of the maximised, minimised and moved states the last one stands.
Result<std::unique_ptr<SetupWindow>> openSimSetupWindow(const World& world, SetupOptions options);

}  // namespace dorv::plat::sim
