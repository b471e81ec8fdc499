// The setup window's measure of its notes, against GDI itself: the card grows by the height a
// note takes where it is drawn, so that none is cut off or runs into the button below.

#include <gtest/gtest.h>

#include <windows.h>

#include <string>
#include <vector>

#include "platform/win32/setup_paint.h"

namespace dorv::plat::win32 {
namespace {

// At 125 % the card's inside (550 − 2 · 18 pixels) is a pixel narrower than the 412 units
// (515 pixels) the notes were first measured in.
constexpr float kScale = 1.25f;
constexpr int kInsideWidth = 514;

class NoteMeasure : public ::testing::Test {
 protected:
  NoteMeasure() {
    // The notes' font as the window makes it: 13 units, regular.
    font_ = ::CreateFontW(-static_cast<int>(13 * kScale + 0.5), 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE,
                          DEFAULT_CHARSET, OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY, DEFAULT_PITCH,
                          L"Segoe UI");
    previous_ = ::SelectObject(dc_, font_);
  }
  ~NoteMeasure() override {
    ::SelectObject(dc_, previous_);
    ::DeleteObject(font_);
    ::DeleteDC(dc_);
  }

  int extent(const std::wstring& text) const {
    SIZE size{};
    ::GetTextExtentPoint32W(dc_, text.c_str(), static_cast<int>(text.size()), &size);
    return size.cx;
  }
  int heightIn(const std::wstring& text, int width) const {
    RECT r{0, 0, width, 0};
    ::DrawTextW(dc_, text.c_str(), static_cast<int>(text.size()), &r, DT_CALCRECT | DT_WORDBREAK | DT_NOPREFIX);
    return r.bottom - r.top;
  }
  // Two words exactly `width` pixels wide together: one line in that width, two in one pixel
  // less. The second word is made of letters whose widths add up to what the first leaves.
  std::wstring twoWordsOf(int width) const {
    const std::wstring first = L"Program window:";
    const int left = width - extent(first + L" ");
    const std::wstring letters = L"ailmnortw";
    std::vector<std::wstring> made(static_cast<size_t>(std::max(left, 0)) + 1);
    std::vector<bool> reached(made.size(), false);
    reached[0] = true;
    for (size_t w = 1; w < made.size(); ++w) {
      for (wchar_t c : letters) {
        const int cw = extent(std::wstring(1, c));
        if (cw <= 0 || static_cast<size_t>(cw) > w || !reached[w - cw]) continue;
        reached[w] = true;
        made[w] = made[w - cw] + c;
        break;
      }
    }
    return reached.back() ? first + L" " + made.back() : L"";
  }

  HDC dc_ = ::CreateCompatibleDC(nullptr);
  HFONT font_ = nullptr;
  HGDIOBJ previous_ = nullptr;
};

TEST_F(NoteMeasure, ANoteIsMeasuredInTheWidthItIsDrawnIn) {
  const std::wstring note = twoWordsOf(kInsideWidth + 1);
  ASSERT_FALSE(note.empty()) << "no letters add up to the width";
  ASSERT_EQ(extent(note), kInsideWidth + 1) << "the letters' widths do not simply add up";
  const int oneLine = heightIn(note, kInsideWidth + 1), drawn = heightIn(note, kInsideWidth);
  ASSERT_GT(drawn, oneLine) << "one pixel less does not wrap it";

  compstate::Screen screen;
  screen.notes = {std::string(note.begin(), note.end())};
  const SetupGeometry g = measureSetup(dc_, screen, kScale, 1060, 720);
  ASSERT_EQ(g.noteHeights.size(), 1u);
  EXPECT_EQ(g.noteHeights[0], drawn) << "measured as one line, drawn as two: the second is cut off";
}

}  // namespace
}  // namespace dorv::plat::win32
