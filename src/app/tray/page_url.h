#pragma once

// Where the client window points: the server's web client for this computer.

#include <string>

#include "app/tray/server_choice.h"
#include "app/tray/tray_options.h"

namespace dorv::tray {

class PageAddress {
 public:
  PageAddress(const TrayOptions& options, const ServerChoice& servers) : options_(options), servers_(servers) {}

  // The server the page comes from: the paired server when it is an https:// one, else the
  // `site` option; either through the reachable choice, without a trailing "/". An empty
  // `server` takes machine.json's.
  std::string siteBase(std::string server = {}) const;
  // "/client?m=MACHINE&v=VERSION", or "/client?pair=CODE&v=VERSION" while pairing waits.
  std::string agentPageURL() const;
  // The `page` option when given, else agentPageURL().
  std::string pageURL() const;
  // Where "install" fetches the product installer.
  std::string installerURL() const;

 private:
  const TrayOptions& options_;
  const ServerChoice& servers_;
};

// Opens `target` (a URL or a file) with its default program; errors are ignored.
void shellOpen(const std::string& target);

}  // namespace dorv::tray
