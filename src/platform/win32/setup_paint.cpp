/*
 * Paints the setup window's client area and its owner-drawn button with GDI. `paintSetup` draws
 * into a memory bitmap through `paintInto`, which takes its positions from `measureSetup`; the
 * window places its real button with that function too, so both must pass the same screen, scale
 * and client size. `paintInto` leaves room for the button in the card, and `drawSetupButton` fills
 * it when Windows asks. Lengths are 96-DPI units that a `Scaler` turns into pixels.
 */
#include "platform/win32/setup_paint.h"

#include <algorithm>
#include <array>
#include <memory>
#include <type_traits>

#include "base/utf16_win32.h"

namespace dorv::plat::win32 {

namespace {

// Indexes into `kLight` and `kDark`, which list their colours in this order. A role added here
// needs a colour at the same place in both: an array left short still compiles and gives black for
// the last role.
enum Role {
  kBackground, kCard, kCardBorder, kSeparator, kText, kSubText, kStatusWaiting, kFace, kFaceHover, kFacePressed,
  kButtonText, kStatusProgress, kStatusDone, kStatusRestart, kStatusProblem, kRoles
};

// The hex literals read as RRGGBB, while a COLORREF keeps red in the low byte: 0xE7EAF9 becomes
// 0x00F9EAE7.
constexpr COLORREF rgb(uint32_t hex) { return RGB((hex >> 16) & 0xff, (hex >> 8) & 0xff, hex & 0xff); }

constexpr std::array<COLORREF, kRoles> kLight{
    rgb(0xE7EAF9), rgb(0xF7F8FD), rgb(0xD6D9EC), rgb(0xE3E4EF), rgb(0x1B1E33), rgb(0x434966), rgb(0x5A6183), rgb(0x4F55D4),
    rgb(0x5F65E0), rgb(0x3D42B8), rgb(0xFFFFFF), rgb(0x3D42B8), rgb(0x14855A), rgb(0x9A6212), rgb(0xC23A46)};
constexpr std::array<COLORREF, kRoles> kDark{
    rgb(0x1D222C), rgb(0x292E38), rgb(0x31363F), rgb(0x3A3F48), rgb(0xE9EDF3), rgb(0xB4BDCC), rgb(0x98A3B8), rgb(0x17788C),
    rgb(0x1C8AA0), rgb(0x126476), rgb(0xFFFFFF), rgb(0x5FDCEA), rgb(0x33D17A), rgb(0xF0B94F), rgb(0xFF7A84)};
constexpr COLORREF kBadge = rgb(0x5459D6);

const std::array<COLORREF, kRoles>& palette(bool dark) { return dark ? kDark : kLight; }

COLORREF statusColor(const std::array<COLORREF, kRoles>& p, int kind) {
  switch (kind) {
    case 1: return p[kStatusProgress];
    case 2: return p[kStatusDone];
    case 3: return p[kStatusRestart];
    case 4: return p[kStatusProblem];
    default: return p[kStatusWaiting];
  }
}

struct GdiDelete {
  void operator()(void* object) const { ::DeleteObject(static_cast<HGDIOBJ>(object)); }
};
using GdiObject = std::unique_ptr<void, GdiDelete>;

struct DcDelete {
  void operator()(HDC dc) const { ::DeleteDC(dc); }
};
using MemoryDc = std::unique_ptr<std::remove_pointer_t<HDC>, DcDelete>;

// Selects an object into a DC for a scope and puts the previous one back.
class Selected {
 public:
  Selected(HDC dc, HGDIOBJ object) : dc_(dc), previous_(::SelectObject(dc, object)) {}
  // GDI doesn't delete an object that is still selected. Declare a `Selected` after the object it
  // selects, so that it is destroyed first.
  ~Selected() { ::SelectObject(dc_, previous_); }
  Selected(const Selected&) = delete;
  Selected& operator=(const Selected&) = delete;

 private:
  HDC dc_;
  HGDIOBJ previous_;
};

// x·s to the nearest pixel.
struct Scaler {
  double s;
  // Adding a half and truncating rounds correctly for lengths of zero or more. Sums must be built
  // from the same pieces everywhere: at 1.25, R(440) - 2·R(14) is 550 - 36 = 514, but R(412) is
  // 515.
  int operator()(double x) const { return static_cast<int>(x * s + 0.5); }
};

// The face gives the weight; the weight itself stays regular.
GdiObject font(Scaler R, int size, bool semibold) {
  // A negative height asks for the character height, without the internal leading that a positive
  // cell height includes.
  return GdiObject(::CreateFontW(-R(size), 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                                 CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY, DEFAULT_PITCH,
                                 semibold ? L"Segoe UI Semibold" : L"Segoe UI"));
}

void fill(HDC dc, RECT r, COLORREF color) {
  GdiObject brush(::CreateSolidBrush(color));
  ::FillRect(dc, &r, static_cast<HBRUSH>(brush.get()));
}

void text(HDC dc, const std::string& utf8, RECT r, UINT flags, HGDIOBJ f, COLORREF color) {
  Selected selected(dc, f);
  ::SetTextColor(dc, color);
  const std::wstring wide = widen(utf8);
  ::DrawTextW(dc, wide.c_str(), static_cast<int>(wide.size()), &r, flags | DT_NOPREFIX);
}

constexpr UINT kOneLine = DT_SINGLELINE | DT_VCENTER | DT_END_ELLIPSIS;

// A rounded rectangle drawn four times as large and shrunk into place with half-tone
// stretching, which smooths its edge.
void roundRect(HDC dc, RECT at, int radius, COLORREF fillColor, COLORREF border, COLORREF background) {
  const int w = at.right - at.left, h = at.bottom - at.top;
  if (w <= 0 || h <= 0) return;
  const int bigW = 4 * w, bigH = 4 * h;
  MemoryDc big(::CreateCompatibleDC(dc));
  // Made from `dc`, not from `big`: a new memory DC holds a monochrome bitmap, and a bitmap
  // compatible with it would have no colours.
  GdiObject bitmap(::CreateCompatibleBitmap(dc, bigW, bigH));
  if (!big || !bitmap) return;
  {
    Selected target(big.get(), bitmap.get());
    // The corners outside the shape are blended with this colour when shrunk, so `background` must
    // be what already lies under the shape in `dc`.
    fill(big.get(), {0, 0, bigW, bigH}, background);
    Selected noPen(big.get(), ::GetStockObject(NULL_PEN));
    {
      // The border is a full shape in its own colour; the fill then covers it from 4 big pixels
      // in, which leaves one pixel of border after shrinking.
      GdiObject brush(::CreateSolidBrush(border));
      Selected b(big.get(), brush.get());
      // Without a pen the shape ends a pixel short of its right and bottom edge.
      ::RoundRect(big.get(), 0, 0, bigW + 1, bigH + 1, 8 * radius, 8 * radius);
    }
    {
      GdiObject brush(::CreateSolidBrush(fillColor));
      Selected b(big.get(), brush.get());
      // RoundRect takes corner diameters. For radius 14 the outer corner has a big radius of 56
      // and the inner one 52, hence 104 here, so both arcs share a centre.
      const int corner = 2 * (4 * radius - 4);
      ::RoundRect(big.get(), 4, 4, bigW - 4 + 1, bigH - 4 + 1, corner, corner);
    }
    // HALFTONE averages the source pixels, and Windows requires the brush origin to be set after
    // choosing it. Both settings are put back for the caller's later drawing.
    const int oldMode = ::SetStretchBltMode(dc, HALFTONE);
    POINT oldOrigin;
    ::SetBrushOrgEx(dc, 0, 0, &oldOrigin);
    ::StretchBlt(dc, at.left, at.top, w, h, big.get(), 0, 0, bigW, bigH, SRCCOPY);
    ::SetBrushOrgEx(dc, oldOrigin.x, oldOrigin.y, nullptr);
    ::SetStretchBltMode(dc, oldMode);
  }
}

void paintInto(HDC dc, const compstate::Screen& screen, bool dark, float fixedScale, int width, int height) {
  const auto& p = palette(dark);
  const SetupGeometry g = measureSetup(dc, screen, fixedScale, width, height);
  const Scaler R{g.s};
  fill(dc, {0, 0, width, height}, p[kBackground]);
  ::SetBkMode(dc, TRANSPARENT);
  const int column = R(440);

  const int badge = R(56), badgeLeft = (width - badge) / 2;
  const RECT badgeRect{badgeLeft, g.top, badgeLeft + badge, g.top + badge};
  roundRect(dc, badgeRect, R(14), kBadge, kBadge, p[kBackground]);
  // The temporary font lives until the end of the statement, by which time `text` has deselected
  // it.
  text(dc, "L", badgeRect, DT_CENTER | DT_SINGLELINE | DT_VCENTER, font(R, 36, true).get(), RGB(255, 255, 255));

  const int titleTop = g.top + R(72);
  text(dc, screen.title, {g.left, titleTop, g.left + column, titleTop + R(34)}, DT_CENTER | kOneLine,
       font(R, 24, true).get(), p[kText]);
  // At scale 1 the subtitle runs from 112 to 156 below `g.top`, which leaves 14 before the card at
  // 170.
  const int subTop = titleTop + R(40);
  text(dc, screen.sub, {g.left, subTop, g.left + column, subTop + R(44)}, DT_CENTER | DT_WORDBREAK,
       font(R, 14, false).get(), p[kSubText]);

  roundRect(dc, {g.left, g.cardTop, g.left + column, g.cardTop + g.cardHeight}, R(14), p[kCard], p[kCardBorder],
            p[kBackground]);

  const GdiObject regular = font(R, 14, false), semibold = font(R, 14, true);
  const int inner = g.innerLeft, innerRight = g.innerRight, row = R(40);
  // The last line gets a separator too if notes or the button follow it.
  const bool more = !screen.notes.empty() || g.hasButton;
  for (size_t i = 0; i < screen.lines.size(); ++i) {
    const auto& line = screen.lines[i];
    const int rowTop = g.cardTop + row * static_cast<int>(i);
    text(dc, line.name, {inner, rowTop, g.left + R(190), rowTop + row}, DT_LEFT | kOneLine, regular.get(), p[kText]);
    text(dc, line.status, {g.left + R(190) + R(8), rowTop, innerRight, rowTop + row}, DT_RIGHT | kOneLine,
         semibold.get(), statusColor(p, line.kind));
    if (i + 1 < screen.lines.size() || more) fill(dc, {inner, rowTop + row - 1, innerRight, rowTop + row}, p[kSeparator]);
  }

  const GdiObject noteFont = font(R, 13, false);
  // Must step exactly as `measureSetup` does (rows, 10, then the height of a note plus 6), or the
  // notes drift from the space reserved for them and from the button.
  int y = g.cardTop + row * static_cast<int>(screen.lines.size()) + R(10);
  for (size_t i = 0; i < screen.notes.size(); ++i) {
    text(dc, screen.notes[i], {inner, y, innerRight, y + g.noteHeights[i]}, DT_LEFT | DT_WORDBREAK, noteFont.get(),
         p[kSubText]);
    y += g.noteHeights[i] + R(6);
  }
}

}  // namespace

double setupScale(HDC dc, float fixed, int clientHeight) {
  const double s = fixed > 0 ? fixed : ::GetDeviceCaps(dc, LOGPIXELSY) / 96.0;
  // At 144 DPI the scale is 1.5, but a client height of 600 caps it at 600 / 544, about 1.10. The
  // width sets no limit.
  return std::min(s, clientHeight / 544.0);
}

SetupGeometry measureSetup(HDC dc, const compstate::Screen& screen, float fixedScale, int width, int height) {
  SetupGeometry g;
  g.s = setupScale(dc, fixedScale, height);
  const Scaler R{g.s};
  g.left = (width - R(440)) / 2;
  // The content is taken as 520 units high and centred, with a margin of at least 12; 520 + 2·12
  // gives the 544 in `setupScale`.
  g.top = std::max((height - R(520)) / 2, R(12));
  g.cardTop = g.top + R(170);
  g.innerLeft = g.left + R(14);
  g.innerRight = g.left + R(440) - R(14);
  int y = g.cardTop + R(40) * static_cast<int>(screen.lines.size());
  if (!screen.notes.empty()) {
    const GdiObject noteFont = font(R, 13, false);
    // DT_CALCRECT measures with the selected font, so font, width and wrapping flags have to match
    // those `paintInto` draws the notes with.
    Selected selected(dc, noteFont.get());
    y += R(10);
    for (const std::string& note : screen.notes) {
      const std::wstring wide = widen(note);
      RECT r{0, 0, g.innerRight - g.innerLeft, 0};
      ::DrawTextW(dc, wide.c_str(), static_cast<int>(wide.size()), &r, DT_CALCRECT | DT_WORDBREAK | DT_NOPREFIX);
      g.noteHeights.push_back(r.bottom - r.top);
      y += g.noteHeights.back() + R(6);
    }
    // With the 6 already added after the last note this makes 10, the same gap as above the first.
    y += R(4);
  }
  g.hasButton = !screen.browser.empty();
  if (g.hasButton) {
    g.button = {g.left + R(14), y + R(14), g.left + R(426), y + R(14) + R(34)};
    // The 48 is the button's height of 34 plus 14 below it. Three lines, no notes and a button at
    // scale 1 give a card of 120 + 62 = 182.
    y += R(14) + R(48);
  }
  g.cardHeight = y - g.cardTop;
  return g;
}

void paintSetup(HDC dc, const compstate::Screen& screen, bool dark, float fixedScale, int width, int height) {
  if (width <= 0 || height <= 0) return;
  MemoryDc buffer(::CreateCompatibleDC(dc));
  GdiObject bitmap(::CreateCompatibleBitmap(dc, width, height));
  // Without a buffer nothing is drawn, and the window keeps its old pixels.
  if (!buffer || !bitmap) return;
  Selected target(buffer.get(), bitmap.get());
  paintInto(buffer.get(), screen, dark, fixedScale, width, height);
  ::BitBlt(dc, 0, 0, width, height, buffer.get(), 0, 0, SRCCOPY);
}

void drawSetupButton(const DRAWITEMSTRUCT& item, const std::wstring& label, const ButtonLook& look) {
  const auto& p = palette(look.dark);
  // Takes the height of the window's client area, not of the button, so the label gets the same
  // scale as the rest of the screen.
  const Scaler R{setupScale(item.hDC, look.fixedScale, look.clientHeight)};
  // Pressed wins over hover, as the cursor is normally over the button during a click.
  const COLORREF face = (item.itemState & ODS_SELECTED) ? p[kFacePressed] : look.hover ? p[kFaceHover] : p[kFace];
  roundRect(item.hDC, item.rcItem, R(10), face, face, p[kCard]);
  ::SetBkMode(item.hDC, TRANSPARENT);
  {
    const GdiObject f = font(R, 14, true);
    Selected selected(item.hDC, f.get());
    ::SetTextColor(item.hDC, p[kButtonText]);
    RECT r = item.rcItem;
    ::DrawTextW(item.hDC, label.c_str(), static_cast<int>(label.size()), &r, DT_CENTER | kOneLine | DT_NOPREFIX);
  }
  if (item.itemState & ODS_FOCUS) {
    const int inset = R(3);
    // The focus ring is drawn with a hollow brush so the label stays visible. Its corner diameter
    // of 14 is a radius of 7, the face's 10 less the inset of 3.
    GdiObject pen(::CreatePen(PS_SOLID, static_cast<int>(2 * R.s + 0.5), p[kButtonText]));
    Selected withPen(item.hDC, pen.get());
    Selected noFill(item.hDC, ::GetStockObject(NULL_BRUSH));
    ::RoundRect(item.hDC, item.rcItem.left + inset, item.rcItem.top + inset, item.rcItem.right - inset,
                item.rcItem.bottom - inset, R(14), R(14));
  }
}

}  // namespace dorv::plat::win32
