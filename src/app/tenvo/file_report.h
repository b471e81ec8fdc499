#pragma once

// What "tenvo files" prints: a folder's entries, the jobs and a job's progress.

#include <nlohmann/json.hpp>
#include <ostream>
#include <string>

namespace dorv::app {

// The answer of a listing ("entries", "more") as aligned columns.
void printListing(std::ostream& out, const nlohmann::json& listing);
// Job records ("id", "state", "done", "total", "files", "ok", "path", "err") as aligned columns.
void printJobs(std::ostream& out, const nlohmann::json& jobs);
// "12.0 MiB of 100.0 MiB, 3.0 MiB/s, 29 s left" for a running job.
std::string progressLine(const nlohmann::json& job);
// The last line of a finished job.
std::string doneLine(const nlohmann::json& job);
// 1536 → "1.5 KiB".
std::string humanBytes(double bytes);

}  // namespace dorv::app
