#pragma once

// The exporter (usbipd-win) and importer (usbip-win2) entries of the component catalogue. The
// webview entry, the importer variants and the coexistence checks come with the full Windows
// catalogue.

#include "agent/components/component.h"

namespace dorv::agent {

struct PackagePins {
  std::string exporter;  // usbipd-win_5.3.0_x64.msi
  std::string importer;  // USBip-0.9.8.1-x64.exe
};

// Fixed with the packages a release ships, by the release build; empty in a build that was
// given none, whose keeper then installs nothing and says so.
PackagePins releasePins();

Catalogue usbipCatalogue(const PackagePins& pins);

}  // namespace dorv::agent
