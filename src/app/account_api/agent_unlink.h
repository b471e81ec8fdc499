#pragma once

// Has the server forget this computer, as `unlink` and `tenvo logout` both need.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/account_api/api_error.h"

namespace dorv::app {

// The server's address: the configured one, else the built-in default; no trailing slash.
std::string serverOr(std::string_view server);

// None when the server forgot the computer's token now or had forgotten it before. Each of the
// server's addresses is asked in turn, whatever the last one answered, until one says so; when
// none does, the first failure.
std::optional<ApiError> unlinkAgent(std::string_view server, const std::string& machineToken);
std::optional<ApiError> unlinkAgentAt(const std::vector<std::string>& candidates, const std::string& machineToken);

}  // namespace dorv::app
