#pragma once

// The server's pairing endpoints as the agent calls them: anonymous registration, a pairing code
// and the poll that waits until a person confirms it.

#include <functional>
#include <string>
#include <utility>

#include "base/async.h"
#include "net/http_client.h"

namespace dorv::agent::pairing {

extern const Error kPairStartRefused;  // "pair start refused", wrapped with the status and text
extern const Error kAnonUnsupported;   // "anonymous registration unsupported"
extern const Error kPairingExpired;    // "PAIRING_EXPIRED"

struct Started {
  std::string code, poll, url;
  std::string via;  // the base URL that answered; the poll goes there
};

struct Registered {
  std::string token, machine, name;
  std::string via;
};

struct Paired {
  std::string token, machine, name, account;
};

// {"hw","name","os"} with sorted keys; an empty name is the host name.
std::string registrationBody(std::string name);

struct Answer {
  net::HttpResponse response;
  std::string via;
};

using RequestAt = std::function<Task<Result<net::HttpResponse>>(Context, std::string base)>;

// Tries each server candidate in order; the first that answers at all (any status) wins. A
// transport failure moves on unless `ctx` ended; when all fail, the last failure.
Task<Result<Answer>> firstAnswer(Context ctx, std::string server, const RequestAt& request);

Task<Result<Started>> pairStart(Context ctx, std::string server, std::string name);
Task<Result<Registered>> anonRegister(Context ctx, std::string server);
// Polls every 2 s until the code is confirmed (the token), expires (kPairingExpired), 30 polls in
// a row fail, or `ctx` ends.
Task<Result<Paired>> pairWait(Context ctx, std::string base, std::string poll);

}  // namespace dorv::agent::pairing
