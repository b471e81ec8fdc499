#pragma once

// Where the command line finds its server and its personal token.

#include <string>

namespace dorv::app {

// The first of: `given` (the --server option), TENVO_SERVER, DORV_SERVER, the agent
// configuration's server, the default server; trailing "/" removed.
std::string serverURL(const std::string& given);

// TENVO_CONFIG_DIR/token, else <user configuration folder>/tenvo/token; empty when neither
// folder is known.
std::string tokenFile();

// TENVO_TOKEN, DORV_API_TOKEN, then the token file's content; white space trimmed; empty when
// there is none.
std::string savedOrGivenToken();

}  // namespace dorv::app
