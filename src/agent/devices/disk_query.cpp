/*
 * Looks up all requested disks in a single PowerShell run and turns its JSON answer into a map.
 * The ids go in as a JSON array on standard input, and the script answers with an object keyed by
 * the same ids.
 */
#include "agent/devices/disk_query.h"

#include <nlohmann/json.hpp>

#include <chrono>

#include "agent/devices/ps_json.h"

namespace dorv::agent::devices {

namespace {

constexpr auto kTimeout = std::chrono::seconds(15);

// WQL wants "\" doubled and "'" escaped inside the quoted id.
constexpr const char* kScript =
    "$ids = @([Console]::In.ReadToEnd() | ConvertFrom-Json); $out = @{}; "
    "foreach ($id in $ids) { $f = $id.Replace('\\', '\\\\').Replace(\"'\", \"\\'\"); "
    "$d = Get-CimInstance -ClassName Win32_DiskDrive -Filter \"PNPDeviceID='$f'\" -ErrorAction SilentlyContinue | "
    "Select-Object -First 1; "
    "if ($d) { $out[$id] = @{ media = [string]$d.MediaType; size = [int64][math]::Ceiling($d.Size / 1GB) } } }; "
    "$out | ConvertTo-Json -Compress";

}  // namespace

std::map<std::string, DiskFacts> diskFacts(const Context& ctx, const std::vector<std::string>& diskIds) {
  std::map<std::string, DiskFacts> out;
  auto text = psJSON(ctx, kTimeout, kScript, nlohmann::json(diskIds).dump());
  if (!text) return out;
  // With exceptions off, text that does not parse gives a value that is not an object, so the next
  // check covers it.
  auto doc = nlohmann::json::parse(*text, nullptr, false);
  if (!doc.is_object()) return out;
  for (const auto& [id, disk] : doc.items()) {
    if (!disk.is_object()) continue;
    DiskFacts facts;
    if (auto media = disk.find("media"); media != disk.end() && media->is_string()) facts.media = *media;
    // A field that is missing or of another type keeps its default, and the disk is still listed.
    // The script rounds up: 500107862016 bytes is about 465.8 GiB and arrives as 466.
    if (auto size = disk.find("size"); size != disk.end() && size->is_number_integer()) facts.sizeGB = *size;
    out.emplace(id, std::move(facts));
  }
  return out;
}

}  // namespace dorv::agent::devices
