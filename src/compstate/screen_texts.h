#pragma once

// The setup window's texts in English and Russian.

#include <string_view>

namespace dorv::compstate {

enum class Text {
  title, sub, waiting, browser, notRunning, restartAdvice, restartAndOpen, windowCannotOpen, slow,
  usbReconnects, downloading, installing, done, restartNeeded, filesChanged, anotherVersion, didNotWork,
  nextTryIn, tryingNow, afterRestart, damagedNote, foreignNote, rebootNote, downloadReason, unzipReason,
  webviewReason, driverReason, seconds, minutes,
};

std::string_view text(Text t, bool russian);

// The screen line's name of a component key; empty for a key that has no line.
std::string_view lineName(std::string_view key, bool russian);

}  // namespace dorv::compstate
