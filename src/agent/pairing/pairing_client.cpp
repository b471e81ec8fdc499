/*
 * Calls the server's pairing endpoints over HTTP and turns their answers into results or errors.
 * Pair start and anonymous registration post the same kind of body through firstAnswer, which
 * walks the server candidates and notes the base URL that replied. pairWait is then given that
 * base URL and the poll value from pairStart, so it asks the server that issued the code.
 */
#include "agent/pairing/pairing_client.h"

#include <chrono>

#include "agent/state/identity.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/url.h"
#include "platform/host.h"
#include "proto/servers.h"

namespace dorv::agent::pairing {

const Error kPairStartRefused = Error::make("pair start refused");
const Error kAnonUnsupported = Error::make("anonymous registration unsupported");
const Error kPairingExpired = Error::make("PAIRING_EXPIRED");

namespace {

constexpr auto kRequestTimeout = std::chrono::seconds(30);
constexpr auto kPollEvery = std::chrono::seconds(2);
constexpr int kPollFailuresTolerated = 30;

struct Registration {
  std::string hw, name, os;
  template <class V>
  void fields(V& v) {
    v("hw", hw);
    v("name", name);
    v("os", os);
  }
};

// Every answer of the pairing endpoints is one of these, its keys matched without letter case.
struct PairAnswer {
  std::string code, poll, url, token, machine, name, account, error;
  template <class V>
  void fields(V& v) {
    v("code", code);
    v("poll", poll);
    v("url", url);
    v("token", token);
    v("machine", machine);
    v("name", name);
    v("account", account);
    v("error", error);
  }
};

// A body that is not the expected JSON leaves the fields empty: the status still decides.
PairAnswer decodeAnswer(const std::string& body) {
  PairAnswer a;
  (void)json::decode(body, a);
  return a;
}

Error refused(int status, const std::string& text) {
  // The cause lets callers recognise kPairStartRefused while the message adds details, as in "pair
  // start refused: 403 " when the body held no error text.
  return Error::withCause(fmt::format("{}: {} {}", kPairStartRefused.message(), status, text),
                          kPairStartRefused);
}

std::string hostName() {
  auto name = plat::host().sysInfo->hostName();
  return name ? *name : std::string();
}

Task<Result<Answer>> postRegistration(Context ctx, std::string server, std::string path, std::string body) {
  // A named function object: g++ 12 destroys a temporary of a co_await expression twice.
  RequestAt post = [&path, &body](Context c, std::string base) -> Task<Result<net::HttpResponse>> {
    net::HttpRequest req;
    req.method = "POST";
    req.url = base + path;
    req.headers = {{"Content-Type", "application/json"}};
    req.body = body;
    req.timeout = kRequestTimeout;
    co_return co_await net::httpRequest(c, std::move(req));
  };
  co_return co_await firstAnswer(ctx, server, post);
}

}  // namespace

std::string registrationBody(std::string name) {
  // If the host name cannot be read either, the name is sent empty.
  if (name.empty()) name = hostName();
  return json::encode(Registration{HardwareID(), std::move(name), "windows/amd64"}, {.sortedKeys = true});
}

Task<Result<Answer>> firstAnswer(Context ctx, std::string server, const RequestAt& request) {
  // Returned only when there are no candidates; otherwise a transport error replaces it.
  Error last = errorf("no server to ask");
  for (const std::string& base : proto::Candidates(server)) {
    auto response = co_await request(ctx, base);
    // Even a 404 or 500 ends the search; judging the status is left to the caller.
    if (response) co_return Answer{std::move(*response), base};
    last = response.error();
    // With the context over, the remaining candidates could not be asked either.
    if (ctx.err()) break;
  }
  co_return last;
}

Task<Result<Started>> pairStart(Context ctx, std::string server, std::string name) {
  auto answer = co_await postRegistration(ctx, std::move(server), "/v1/pair/start",
                                          registrationBody(std::move(name)));
  if (!answer) co_return answer.error();
  PairAnswer a = decodeAnswer(answer->response.body);
  if (answer->response.status != 201) co_return refused(answer->response.status, a.error);
  co_return Started{a.code, a.poll, a.url, answer->via};
}

Task<Result<Registered>> anonRegister(Context ctx, std::string server) {
  auto answer = co_await postRegistration(ctx, std::move(server), "/v1/anon/register", registrationBody(""));
  if (!answer) co_return answer.error();
  int status = answer->response.status;
  PairAnswer a = decodeAnswer(answer->response.body);
  // A 201 without a token or machine is no registration and falls through to refused.
  if (status == 201 && !a.token.empty() && !a.machine.empty()) {
    co_return Registered{a.token, a.machine, a.name, answer->via};
  }
  // These statuses get an error of their own, so a caller can tell a server without this endpoint
  // from one that refused.
  if (status == 404 || status == 405) co_return kAnonUnsupported;
  co_return refused(status, a.error);
}

Task<Result<Paired>> pairWait(Context ctx, std::string base, std::string poll) {
  int failures = 0;
  std::string lastFailure;
  for (;;) {
    // The wait comes first, so the first poll goes out after 2 s and failed polls are spaced the
    // same way.
    if (Error err = co_await sleepFor(ctx, kPollEvery)) co_return err;
    // Checked after the sleep: the 30th failure in a row is followed by one more 2 s wait and then
    // this error, with no 31st poll.
    if (failures >= kPollFailuresTolerated) co_return errorf("pair poll: {}", lastFailure);
    net::HttpRequest req;
    req.url = base + "/v1/pair/poll?poll=" + queryEscape(poll);
    req.timeout = kRequestTimeout;
    auto response = co_await net::httpRequest(ctx, std::move(req));
    if (!response) {
      // The end of the context is returned as itself and not counted as a failed poll.
      if (ctx.err()) co_return ctx.err();
      ++failures;
      lastFailure = response.error().message();
      continue;
    }
    PairAnswer a = decodeAnswer(response->body);
    // A 200 without a token does not confirm anything; it counts as a failure below.
    if (response->status == 200 && !a.token.empty()) co_return Paired{a.token, a.machine, a.name, a.account};
    if (response->status == 410) co_return kPairingExpired;
    if (response->status == 202) {
      // The code is still waiting for its confirmation. The reset means that 29 failures, one 202
      // and 29 more failures do not end the wait.
      failures = 0;
      continue;
    }
    ++failures;
    lastFailure = fmt::format("HTTP {}", response->status);
  }
}

}  // namespace dorv::agent::pairing
