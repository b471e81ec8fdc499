#include "app/tray/server_choice.h"

#include <algorithm>

#include "net/http_client.h"
#include "proto/servers.h"

namespace dorv::tray {

namespace {

using namespace std::chrono_literals;

// Any answer counts, whatever its status.
Task<bool> answers(const std::string& candidate) {
  net::HttpRequest request{.url = candidate + "/healthz", .timeout = 3s, .maxBody = 4096, .cutLongBody = true};
  auto ctx = Context::background().withTimeout(3s);
  auto answer = co_await net::httpRequest(ctx, std::move(request));
  co_return static_cast<bool>(answer);
}

}  // namespace

Task<void> ServerChoice::checkMain(std::string site) {
  const std::vector<std::string> candidates = proto::Candidates(site);
  std::string choice;
  if (candidates.size() > 1 && !co_await answers(candidates[0])) {
    choice = candidates[1];  // when none answers
    for (size_t i = 1; i < candidates.size(); ++i) {
      if (co_await answers(candidates[i])) {
        choice = candidates[i];
        break;
      }
    }
  }
  std::lock_guard lock(mu_);
  choice_ = std::move(choice);
}

std::string ServerChoice::via(const std::string& base) const {
  std::string choice;
  {
    std::lock_guard lock(mu_);
    choice = choice_;
  }
  if (choice.empty()) return base;
  const auto candidates = proto::Candidates(base);
  return std::find(candidates.begin(), candidates.end(), choice) != candidates.end() ? choice : base;
}

}  // namespace dorv::tray
