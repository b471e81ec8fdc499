/*
 * Keeps the sessions in a map by cookie id; open purges and evicts, while find only reads and
 * treats an expired entry as absent until a later open removes it.
 */
#include "server/core/client_sessions.h"

#include <algorithm>

#include "base/crypto.h"

namespace dorv::server {

std::string ClientSessions::open(std::string account, std::string machine) {
  const auto now = timing::now();
  forgetExpired(now);
  if (sessions_.size() >= kMaxSessions) {
    // Lifetimes are equal, so the earliest expiry belongs to the session opened first. At 10000
    // entries one goes and the new one makes 10000 again.
    auto oldest = std::min_element(sessions_.begin(), sessions_.end(),
                                   [](const auto& a, const auto& b) { return a.second.expires < b.second.expires; });
    sessions_.erase(oldest);
  }
  std::string id = randomHex(32);
  sessions_[id] = ClientSession{std::move(account), randomHex(32), std::move(machine), now + kLifetime};
  return id;
}

const ClientSession* ClientSessions::find(std::string_view id) const {
  if (id.empty()) return nullptr;
  auto it = sessions_.find(id);
  if (it == sessions_.end() || it->second.expires <= timing::now()) return nullptr;
  // The pointer holds only until close or a later open erases the entry.
  return &it->second;
}

void ClientSessions::close(std::string_view id) {
  if (auto it = sessions_.find(id); it != sessions_.end()) sessions_.erase(it);
}

void ClientSessions::forgetExpired(timing::TimePoint now) {
  std::erase_if(sessions_, [now](const auto& entry) { return entry.second.expires <= now; });
}

}  // namespace dorv::server
