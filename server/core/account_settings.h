#pragma once

// What an account decides for its computers and the agents honour through "welcome": models
// allowed whatever their class, the lenient policy for special devices, warnings, updates,
// diagnostics, and sharing or receiving switched off per computer.

#include <map>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.h"
#include "proto/records.h"

namespace dorv::server {

struct MachineSwitches {
  bool shareOff = false;
  bool recvOff = false;
};

struct AccountSettings {
  std::vector<std::string> allow;  // device models "VVVV:PPPP", upper case, sorted, unique
  bool lenient = false;
  bool noWarnOpen = false;
  bool noAutoUpdate = false;
  bool diag = false;
  std::map<std::string, MachineSwitches> machines;  // by machine id; absent = both on
};

// The stored text; empty or damaged text gives the defaults.
AccountSettings decodeSettings(const std::string& text);
nlohmann::json settingsJson(const AccountSettings& s);

// Applies the keys present in `patch` ("allow", "lenient", "no_warn_open", "no_auto_update",
// "diag", "machines": {id: {"share_off", "recv_off"}}). Any unknown key, wrong type, bad
// model or a machine not in `known` refuses the whole patch and leaves `s` unchanged.
Error applySettingsPatch(AccountSettings& s, const nlohmann::json& patch,
                         const std::vector<std::string>& known);

// The account's part of a welcome for one of its computers.
void addToWelcome(const AccountSettings& s, const std::string& machine, proto::Msg& welcome);

}  // namespace dorv::server
