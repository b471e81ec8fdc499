#include "app/tray/tray_app.h"
#include "base/process_exit.h"
#include "platform/console_text.h"

#ifndef _WIN32
#include "app/tray/chromium/chromium_window.h"
#endif

int main(int argc, char** argv) {
  const auto args = dorv::plat::programArguments(argc, argv);
#ifndef _WIN32
  dorv::tray::chromium::installChromium();
#endif
  dorv::exitNow(dorv::tray::runTrayProgram(std::vector<std::string>(args.begin() + 1, args.end())));
}
