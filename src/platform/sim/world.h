#pragma once

// One simulated Windows computer: a folder ($DORV_SIM_ROOT) with
//   state/  JSON files describing the machine (registry, services, device tree, ...),
//   fs/     the Windows folders (ProgramData, Program Files, Windows, user folders),
//   bin/    the fake tools' multi-call program.
// State files are read fresh on every call, so tools, tests and the agent see one machine.

#include <nlohmann/json_fwd.hpp>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace dorv::plat::sim {

inline constexpr int kWideExitStatus = 255;

// Returned (wrapped) by every operation of a host without a world folder.
extern const Error kNoWorld;

class World {
 public:
  World() = default;
  explicit World(std::string root) : root_(std::move(root)) {}
  // The world named by DORV_SIM_ROOT; an empty world (every call fails) when unset.
  static World fromEnv();

  const std::string& root() const { return root_; }
  std::string statePath(std::string_view file) const;
  std::string fsPath(std::string_view rel) const;

  // A state file's JSON; `fallback` when the file does not exist.
  Result<nlohmann::json> read(std::string_view file, const nlohmann::json& fallback) const;
  // Read, edit, write back whole, under an exclusive lock of the state folder, so concurrent
  // tools and the agent never lose each other's changes. An error from `edit` writes nothing.
  Error update(std::string_view file, const nlohmann::json& fallback,
               const std::function<Error(nlohmann::json&)>& edit) const;
  // Appends one line to a log file of the state folder.
  Error appendLine(std::string_view file, std::string_view line) const;

  // Windows exit codes above 255 (1618, 3010) do not fit a POSIX exit status: a fake tool
  // leaves its full code here and exits with kWideExitStatus; the runner that waited for it
  // takes the code back.
  Error putWideExit(int pid, int code) const;
  std::optional<int> takeWideExit(int pid) const;

 private:
  std::string root_;
};

}  // namespace dorv::plat::sim
