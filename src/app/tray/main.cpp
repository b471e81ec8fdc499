#include "app/tray/tray_app.h"
#include "base/process_exit.h"
#include "platform/console_text.h"

int main(int argc, char** argv) {
  const auto args = dorv::plat::programArguments(argc, argv);
  dorv::exitNow(dorv::tray::runTrayProgram(std::vector<std::string>(args.begin() + 1, args.end())));
}
