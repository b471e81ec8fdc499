// Shows the Windows setup window under Wine for tests/wine/setup_test.sh: its screen is made
// from FOLDER\components.json every second (the agent counted as running, English texts), it
// becomes ready once FOLDER\ready exists, and then hands its place to a plain window. Prints the
// setup window's rectangle and the one the next window got; exits 0 when they are the same (or,
// shown maximised, when the next window is maximised) and the setup window is gone, 3 when the
// user closed it.
//
//   setup_window_show.exe FOLDER [maximised]
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "app/tray/tray_icons.h"
#include "compstate/screen.h"
#include "platform/host.h"

namespace {

void print(const char* what, const RECT& r) {
  std::printf("%s %ld %ld %ld %ld\n", what, r.left, r.top, r.right, r.bottom);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) return 2;
  const std::string folder = argv[1];
  const bool maximised = argc == 3 && std::strcmp(argv[2], "maximised") == 0;
  dorv::plat::SetupOptions options{
      .title = "Linkvane",
      .width = 1060,
      .height = 720,
      .build =
          [folder] {
            const auto file = dorv::compstate::readComponents(folder);
            return dorv::compstate::Build(file.stamp, file.checked, file.components, true, false, std::time(nullptr));
          },
      .ready = [folder] { return std::filesystem::exists(folder + "\\ready"); },
      .browser =
          [folder] {
            if (FILE* marker = std::fopen((folder + "\\clicked").c_str(), "w")) std::fclose(marker);
          },
      .icon = dorv::tray::activeIco(),
  };
  auto opened = dorv::plat::host().gui->openSetupWindow(std::move(options));
  if (!opened) {
    std::fprintf(stderr, "open: %s\n", opened.error().message().c_str());
    return 1;
  }
  auto& setup = **opened;
  setup.show(maximised ? SW_SHOWMAXIMIZED : SW_SHOWNORMAL);
  std::printf("shown\n");
  std::fflush(stdout);
  if (!setup.wait()) {
    std::printf("closed\n");
    return 3;
  }
  const HWND self = reinterpret_cast<HWND>(setup.handle());
  RECT before;
  ::GetWindowRect(self, &before);
  print("setup", before);
  HWND next = ::CreateWindowExW(0, L"STATIC", L"next", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0, 300, 200, nullptr,
                                nullptr, ::GetModuleHandleW(nullptr), nullptr);
  setup.handTo(reinterpret_cast<dorv::plat::WindowHandle>(next));
  RECT after;
  ::GetWindowRect(next, &after);
  print("next", after);
  const bool zoomed = ::IsZoomed(next);
  std::printf("next %s\n", zoomed ? "maximised" : "not maximised");
  const bool gone = !::IsWindow(self);
  std::printf("setup window %s\n", gone ? "destroyed" : "still there");
  ::DestroyWindow(next);
  const bool placed = maximised ? zoomed : !zoomed && std::memcmp(&before, &after, sizeof before) == 0;
  return gone && placed ? 0 : 1;
}
