#pragma once

// Small pieces of the server's HTML pages: escaping, form bodies and cookies.

#include <map>
#include <string>
#include <string_view>

#include "net/server/http_types.h"

namespace dorv::server {

// Text made safe inside element content and quoted attribute values.
std::string htmlEscape(std::string_view text);

// An application/x-www-form-urlencoded body; the first value of a repeated key wins.
std::map<std::string, std::string> parseForm(std::string_view body);

// The value of the named cookie of the request, empty when it has none.
std::string cookie(const net::server::Request& request, std::string_view name);

// The client's address without its port: "127.0.0.1", "::1".
std::string clientAddress(const net::server::Request& request);

}  // namespace dorv::server
