/*
 * Makes one HTTP call over a list of server addresses and hides the coroutine that does it behind
 * a blocking function. ApiClient::call runs callAll on an io_context of its own; callAll returns
 * the first answer that settles the call, and keeps the latest failure in `last` while it moves
 * on, so when no address answers the caller sees the error of the last one tried.
 */
#include "app/account_api/api_client.h"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "app/account_api/say.h"
#include "base/strings.h"
#include "net/http_client.h"

namespace dorv::app {

namespace {

using namespace std::chrono_literals;

bool idempotent(const std::string& method) { return method == "GET" || method == "HEAD"; }

// Half the call's time, so a dead address leaves time to try the next one.
timing::Duration connectLimit(std::chrono::seconds timeout) {
  // A timeout of 30 s gives 15 s, cut to 10 s; 15 s gives 7.5 s, which is why it is halved in
  // milliseconds; 1 s is raised from 0.5 s to 1 s.
  return std::clamp<timing::Duration>(std::chrono::milliseconds(timeout) / 2, 1s, 10s);
}

// After a 504 the server behind the gateway may have carried out the request, so a POST is not
// repeated.
bool worthAnotherServer(int status, const std::string& method) {
  return status == 502 || status == 503 || (status == 504 && idempotent(method));
}

// The "error" member of a JSON object body, or empty.
std::string errorMember(const std::string& body) {
  // With exceptions off, a body that does not parse gives a discarded value, which is no object.
  auto parsed = nlohmann::json::parse(body, nullptr, false);
  if (!parsed.is_object()) return "";
  auto it = parsed.find("error");
  return it != parsed.end() && it->is_string() ? it->get<std::string>() : "";
}

Task<ApiReply> callAll(const ApiClient& client, std::string method, std::string path, std::string body) {
  ApiReply last;
  for (size_t i = 0; i < client.bases.size(); ++i) {
    const bool lastBase = i + 1 == client.bases.size();
    net::HttpRequest request{.method = method, .url = std::string(trimRight(client.bases[i], '/')) + path,
                             .timeout = client.timeout, .connectTimeout = connectLimit(client.timeout),
                             .maxBody = kMaxApiAnswer, .cutLongBody = true};
    request.headers.emplace_back("Authorization", "Bearer " + client.token);
    if (!body.empty()) {
      request.headers.emplace_back("Content-Type", "application/json");
      request.body = body;
    }
    auto ctx = Context::background();
    auto answer = co_await net::httpRequest(ctx, std::move(request));
    if (!answer) {
      last.error = ApiError{.err = answer.error()};
      // The server may have acted on this request already; sending it to the next address could do
      // the action twice.
      if (!idempotent(method) && !notSent(answer.error())) co_return last;
      continue;
    }
    // At the last address a 502 or 503 falls through to the final return, which also reads the
    // error code from the body.
    if (worthAnotherServer(answer->status, method) && !lastBase) {
      last.error = ApiError{.status = answer->status};
      continue;
    }
    if (answer->status >= 200 && answer->status < 300) {
      co_return ApiReply{.body = std::move(answer->body), .cut = answer->cut};
    }
    co_return ApiReply{.error = ApiError{.status = answer->status, .code = errorMember(answer->body)}};
  }
  co_return last;
}

}  // namespace

ExitError unreadableAnswer(const ApiReply& reply, const std::string& reason) {
  if (!reply.cut) return {1, reason};
  return {1, say("the server's answer is longer than 4 MiB and was cut there, so it cannot be read",
                 "ответ сервера длиннее 4 МиБ и обрезан, прочесть его нельзя")};
}

ExitError notJsonAnswer(const ApiReply& reply) {
  return unreadableAnswer(reply, say("the server's answer is no JSON", "ответ сервера — не JSON"));
}

ApiReply ApiClient::call(const std::string& method, const std::string& path, const std::string& body) const {
  asio::io_context io;
  ApiReply reply;
  // The references to locals and to *this hold because run() returns only after the coroutine has
  // finished. An exception escaping it becomes an error reply.
  asio::co_spawn(io, callAll(*this, method, path, body), [&](std::exception_ptr escaped, ApiReply r) {
    reply = escaped ? ApiReply{.error = ApiError{.err = Error::make("unexpected exception")}} : std::move(r);
  });
  io.run();
  return reply;
}

}  // namespace dorv::app
