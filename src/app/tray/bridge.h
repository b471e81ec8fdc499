#pragma once

// dorvNative(command, argument): what the page of the client window may ask of the program.

#include <string>
#include <utility>

#include "app/tray/page_url.h"
#include "app/tray/window_slot.h"
#include "base/error.h"

namespace dorv::tray {

class Bridge {
 public:
  Bridge(const PageAddress& page, const WindowSlot& slot) : page_(page), slot_(slot) {}

  // The result and the error (which wins); safe from any thread. May block briefly.
  std::pair<std::string, Error> call(const std::string& command, const std::string& argument) const;

 private:
  const PageAddress& page_;
  const WindowSlot& slot_;
};

// Errors the page sees as rejections.
extern const Error kNotAllowed;      // "not allowed"
extern const Error kNoClaim;         // "no claim"
extern const Error kUnknownCommand;  // "unknown command"

}  // namespace dorv::tray
