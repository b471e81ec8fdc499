#pragma once

// The Windows component catalogue: the WebView2 runtime, the exporter (usbipd-win) and the
// importer (usbip-win2) in the variant this computer needs.

#include <map>
#include <string>

#include "agent/components/component.h"

namespace dorv::agent {

// SHA-256 pins, 64 lower-case hex characters each.
struct PackagePins {
  std::string webview;      // MicrosoftEdgeWebview2Setup.exe
  std::string exporter;     // usbipd-win_5.3.0_x64.msi
  std::string importer;     // USBip-0.9.8.1-x64.exe
  std::string importerZip;  // usbip-win2-0.9.8.1-1809.zip
  // Installed files (name → pin); files without a pin are not judged.
  std::map<std::string, std::string> exporterFiles;
  std::map<std::string, std::string> importerFiles;
};

// Fixed with the packages a release ships, by the release build; empty in a build that was
// given none, whose keeper then installs nothing and says so.
PackagePins releasePins();

enum class ImporterVariant { Stock, Legacy1809, Scoped };

// From the Windows build and whether the filter is to be scoped.
ImporterVariant importerVariant(uint32_t windowsBuild, bool scoped);

// False when DORV_SCOPED_FILTER is "0", or when the stock filter is staged or the stock product
// is installed (a new agent keeps to the stock installer there).
bool scopedFilter();

// The importer variant is chosen once, here, from this computer's Windows build.
Catalogue windowsCatalogue(const PackagePins& pins);
Catalogue windowsCatalogue(const PackagePins& pins, ImporterVariant variant);

}  // namespace dorv::agent
