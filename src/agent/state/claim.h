#pragma once

// The claim secret: proof, for the window program of a signed-in user, that it runs on this
// computer. The server holds its hash (sent in the hello); the window program reads the secret
// through the claim pipe or the claim file and shows the server that it knows it.

#include <string>
#include <string_view>

namespace dorv::agent {

// Remote-desktop logons get nothing; system and Administrators everything; interactive users read.
inline constexpr std::string_view kClaimFileSddl =
    "D:P(D;;FA;;;S-1-5-14)(A;;FA;;;SY)(A;;FA;;;BA)(A;;FR;;;IU)";

// Makes a new secret and writes the claim file. True when a claim now exists; a failed write
// leaves none, so the server is never told a hash that no file backs.
bool rotateClaim();

// SHA-256 of the secret's text as 64 lower-case hexadecimal characters, or empty.
std::string claimHash();

// The secret as 48 lower-case hexadecimal characters, or empty.
std::string claimText();

}  // namespace dorv::agent
