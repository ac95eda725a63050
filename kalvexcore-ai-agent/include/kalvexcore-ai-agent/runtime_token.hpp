#pragma once
// Per-conversation runtime tokens: an agent process of a team member gets one
// in its environment and presents it when it calls back into the server; the
// call is accepted only for the user, conversation, capability and scope it
// was issued for. Tokens live in memory only (a restart invalidates them) and
// the map is keyed by the token's SHA-256, never by the token itself.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kalvexcore-common/record.hpp"
#include "kalvexcore-common/sharded_map.hpp"

namespace kalvexcore_ai_agent {

enum class RuntimeCapability : std::uint8_t { TeamContextRead = 0, TeamToolCall = 1 };
KALVEX_ENUM(RuntimeCapability, "TeamContextRead", "TeamToolCall");

inline constexpr std::string_view kDefaultRuntimeScope = "default";
inline constexpr RuntimeCapability kAllRuntimeCapabilities[] = {RuntimeCapability::TeamContextRead,
                                                                RuntimeCapability::TeamToolCall};

struct RuntimeTokenClaims {
  std::string user_id;
  std::string conversation_id;
  std::string scope;
  std::set<RuntimeCapability> capabilities;
  std::chrono::system_clock::time_point issued_at;
  friend bool operator==(const RuntimeTokenClaims&, const RuntimeTokenClaims&) = default;
};

struct RuntimeTokenEntry {
  std::string token;
  RuntimeTokenClaims claims;
};

// Why a validation failed, in checking order.
enum class RuntimeTokenError : std::uint8_t {
  Missing,
  NotRegistered,
  UserMismatch,
  ConversationMismatch,
  CapabilityNotGranted,
  ScopeMismatch,
};
KALVEX_ENUM(RuntimeTokenError, "Missing", "NotRegistered", "UserMismatch", "ConversationMismatch",
            "CapabilityNotGranted", "ScopeMismatch");

struct IssuedRuntimeToken {
  std::string token;
  RuntimeTokenClaims claims;
};

class RuntimeTokenService {
 public:
  // The same token while one for this user, conversation, scope and
  // capabilities stays registered; otherwise a new one that replaces every
  // other token of the user and conversation. Fails only without an
  // operating-system random source ("OS random source must be available").
  std::expected<IssuedRuntimeToken, std::string> issue(const std::string& user_id,
                                                       const std::string& conversation_id, const std::string& scope,
                                                       std::span<const RuntimeCapability> capabilities);
  std::optional<IssuedRuntimeToken> existing_token(const std::string& user_id, const std::string& conversation_id,
                                                   const std::string& scope,
                                                   std::span<const RuntimeCapability> capabilities) const;
  void invalidate_conversation(const std::string& user_id, const std::string& conversation_id);
  // Every token of the conversation, whoever it was issued to.
  void invalidate_conversation_any_user(const std::string& conversation_id);
  // The token is trimmed first; comparisons are exact.
  std::expected<RuntimeTokenClaims, RuntimeTokenError> validate(std::optional<std::string_view> token,
                                                                const std::string& user_id,
                                                                const std::string& conversation_id,
                                                                RuntimeCapability capability,
                                                                const std::string& scope) const;

  // SHA-256 of the token text, 64 lower-case hexadecimal characters.
  static std::string token_hash(std::string_view token);
  // 32 random bytes as 64 lower-case hexadecimal characters.
  static std::expected<std::string, std::string> generate_token();

  std::size_t size() const { return tokens_.size(); }
  bool contains_key(const std::string& key) const { return tokens_.contains(key); }

 private:
  kalvex::ShardedMap<std::string, RuntimeTokenEntry> tokens_;
};

}  // namespace kalvexcore_ai_agent
