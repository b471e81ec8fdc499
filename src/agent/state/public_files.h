#pragma once

// Files the agent writes for the window program and the command-line client, which run as the
// signed-in user and may read but not write them.

#include <map>
#include <string>
#include <string_view>

namespace dorv::agent {

// machine.json: compact JSON with sorted keys, empty values left out. Not rewritten when it
// already holds these bytes, so readers that watch it see changes only.
void writePublic(const std::map<std::string, std::string>& values);

// machine.json after a "welcome" or pairing: "machine", "server", "name" and "e2e". The account
// is never written, since every user of the computer may read the file. Nothing happens when
// `machine` is empty.
void writeMachineFile(std::string_view server, std::string_view machine, std::string_view name,
                      std::string_view account);

// request.json: the body of the last "device.request", byte for byte, when it is a JSON document
// of at most 4096 bytes; anything else is dropped.
void writeRequestFile(std::string_view body);

inline constexpr size_t kMaxRequestBytes = 4096;

}  // namespace dorv::agent
