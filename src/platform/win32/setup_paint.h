#pragma once

// How the setup window looks: its palette, its scale, where its parts go, and its painting
// with GDI (double-buffered, rounded shapes anti-aliased by supersampling).

#include <windows.h>

#include <string>
#include <vector>

#include "compstate/screen.h"

namespace dorv::plat::win32 {

// Sizes are in 96-DPI units, scaled by `s`.
struct SetupGeometry {
  double s = 1;
  int left = 0, top = 0;  // of the 440-unit column
  int cardTop = 0, cardHeight = 0;
  // The card's inside, within its margins, where lines and notes go. Notes are measured in
  // this width, not in 412 units: at 125 % those round to a pixel more, and a note measured
  // one line short would lose its last line.
  int innerLeft = 0, innerRight = 0;
  std::vector<int> noteHeights;
  bool hasButton = false;
  RECT button{};
};

// `fixed` if positive, else the DC's vertical DPI / 96; never more than what lets 544 units fit
// the client height.
double setupScale(HDC dc, float fixed, int clientHeight);

SetupGeometry measureSetup(HDC dc, const compstate::Screen& screen, float fixedScale, int width, int height);

// The whole client area, drawn off-screen and copied in one transfer.
void paintSetup(HDC dc, const compstate::Screen& screen, bool dark, float fixedScale, int width, int height);

struct ButtonLook {
  bool dark = false, hover = false;
  float fixedScale = 0;
  int clientHeight = 0;  // of the window the button is in
};
void drawSetupButton(const DRAWITEMSTRUCT& item, const std::wstring& text, const ButtonLook& look);

}  // namespace dorv::plat::win32
