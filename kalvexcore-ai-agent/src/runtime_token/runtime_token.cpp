#include "kalvexcore-ai-agent/runtime_token.hpp"

#include <algorithm>

#include "kalvexcore-auth/jwt.hpp"
#include "kalvexcore-auth/random.hpp"
#include "kalvexcore-common/text.hpp"

namespace kalvexcore_ai_agent {

namespace {

bool grants_all(const RuntimeTokenClaims& claims, std::span<const RuntimeCapability> wanted) {
  return std::all_of(wanted.begin(), wanted.end(), [&](RuntimeCapability c) { return claims.capabilities.contains(c); });
}

}  // namespace


std::string RuntimeTokenService::token_hash(std::string_view token) { return kalvex::auth::jwt::token_hash(token); }

std::expected<std::string, std::string> RuntimeTokenService::generate_token() {
  auto token = kalvex::auth::random_hex(32);
  if (!token) return std::unexpected(std::string("OS random source must be available"));
  return token;
}

std::optional<IssuedRuntimeToken> RuntimeTokenService::existing_token(
    const std::string& user_id, const std::string& conversation_id, const std::string& scope,
    std::span<const RuntimeCapability> capabilities) const {
  std::optional<IssuedRuntimeToken> found;
  tokens_.for_each([&](const std::string&, const RuntimeTokenEntry& entry) {
    if (found) return;
    const auto& c = entry.claims;
    if (c.user_id == user_id && c.conversation_id == conversation_id && c.scope == scope &&
        grants_all(c, capabilities)) {
      found = IssuedRuntimeToken{entry.token, entry.claims};
    }
  });
  return found;
}

std::expected<IssuedRuntimeToken, std::string> RuntimeTokenService::issue(
    const std::string& user_id, const std::string& conversation_id, const std::string& scope,
    std::span<const RuntimeCapability> capabilities) {
  if (auto existing = existing_token(user_id, conversation_id, scope, capabilities)) return std::move(*existing);
  auto token = generate_token();
  if (!token) return std::unexpected(std::move(token.error()));
  RuntimeTokenClaims claims{user_id, conversation_id, scope,
                            std::set<RuntimeCapability>(capabilities.begin(), capabilities.end()),
                            std::chrono::system_clock::now()};
  invalidate_conversation(user_id, conversation_id);
  const std::string key = token_hash(*token);
  tokens_.insert_or_assign(key, RuntimeTokenEntry{*token, claims});
  return IssuedRuntimeToken{std::move(*token), std::move(claims)};
}

void RuntimeTokenService::invalidate_conversation(const std::string& user_id, const std::string& conversation_id) {
  tokens_.erase_if([&](const std::string&, const RuntimeTokenEntry& entry) {
    return entry.claims.user_id == user_id && entry.claims.conversation_id == conversation_id;
  });
}

void RuntimeTokenService::invalidate_conversation_any_user(const std::string& conversation_id) {
  tokens_.erase_if(
      [&](const std::string&, const RuntimeTokenEntry& entry) { return entry.claims.conversation_id == conversation_id; });
}

std::expected<RuntimeTokenClaims, RuntimeTokenError> RuntimeTokenService::validate(
    std::optional<std::string_view> token, const std::string& user_id, const std::string& conversation_id,
    RuntimeCapability capability, const std::string& scope) const {
  if (!token) return std::unexpected(RuntimeTokenError::Missing);
  const std::string_view trimmed = kalvex::text::trim(*token);
  if (trimmed.empty()) return std::unexpected(RuntimeTokenError::Missing);
  auto claims = tokens_.read(token_hash(trimmed), [](const RuntimeTokenEntry* e) -> std::optional<RuntimeTokenClaims> {
    if (e == nullptr) return std::nullopt;
    return e->claims;
  });
  if (!claims) return std::unexpected(RuntimeTokenError::NotRegistered);
  if (claims->user_id != user_id) return std::unexpected(RuntimeTokenError::UserMismatch);
  if (claims->conversation_id != conversation_id) return std::unexpected(RuntimeTokenError::ConversationMismatch);
  if (!claims->capabilities.contains(capability)) return std::unexpected(RuntimeTokenError::CapabilityNotGranted);
  if (claims->scope != scope) return std::unexpected(RuntimeTokenError::ScopeMismatch);
  return std::move(*claims);
}

}  // namespace kalvexcore_ai_agent
