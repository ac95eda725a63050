#include "kalvexcore-ai-agent/services/remote.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/random.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "kalvexcore-common/base64.hpp"
#include "kalvexcore-common/crypto.hpp"
#include "kalvexcore-common/id.hpp"
#include "kalvexcore-common/log.hpp"
#include "kalvexcore-common/record.hpp"
#include "kalvexcore-common/text.hpp"
#include "kalvexcore-common/env_limit.hpp"
#include "kalvexcore-common/timestamp.hpp"
#include "kalvexcore-http/ws_client.hpp"

namespace kalvexcore_ai_agent::services::remote {

using kalvex::api::CreateRemoteAgentRequest;
using kalvex::api::HandshakeResponse;
using kalvex::api::RemoteAgentListItem;
using kalvex::api::RemoteAgentResponse;
using kalvex::api::TestRemoteAgentConnectionRequest;
using kalvex::api::UpdateRemoteAgentRequest;
using kalvex::db::RemoteAgentRow;

namespace {

constexpr std::string_view kRemoteTarget = "kalvexcore_ai_agent::services::remote";
constexpr std::size_t kSeedLength = 32;

template <class E>
E enum_or(std::string_view text, E fallback) {
  return kalvex::enum_from_text<E>(text).value_or(fallback);
}

AgentError crypto_failure(const kalvex::crypto::CryptoError& error) { return AgentError::internal(error.message()); }

// "10" for whole seconds, "1.5" otherwise.
std::string seconds_text(std::chrono::milliseconds limit) {
  const auto ms = limit.count();
  std::string out = std::to_string(ms / 1000);
  if (auto frac = ms % 1000; frac != 0) {
    std::string digits = std::to_string(frac);
    digits.insert(0, 3 - digits.size(), '0');
    while (digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  return out;
}

// Fills `out` from the operating system's random source.
std::expected<void, std::string> os_random(std::span<std::uint8_t> out) {
  std::size_t filled = 0;
  while (filled < out.size()) {
    const auto n = ::getrandom(out.data() + filled, out.size() - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::string(std::strerror(errno)));
    }
    filled += static_cast<std::size_t>(n);
  }
  return {};
}

// The 32-byte Ed25519 public key of a seed.
std::expected<std::array<std::uint8_t, 32>, std::string> ed25519_public_key(std::span<const std::uint8_t> seed) {
  EVP_PKEY* pkey = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size());
  if (pkey == nullptr) return std::unexpected(std::string("Ed25519 key derivation failed"));
  std::array<std::uint8_t, 32> pub{};
  std::size_t len = pub.size();
  const bool ok = EVP_PKEY_get_raw_public_key(pkey, pub.data(), &len) == 1 && len == pub.size();
  EVP_PKEY_free(pkey);
  if (!ok) return std::unexpected(std::string("Ed25519 public key export failed"));
  return pub;
}

// Clears the secret seed and its text whichever way the call ends.
struct Wipe {
  std::span<std::uint8_t> bytes;
  std::string* text;
  ~Wipe() {
    OPENSSL_cleanse(bytes.data(), bytes.size());
    if (text != nullptr && !text->empty()) OPENSSL_cleanse(text->data(), text->size());
  }
};


}  // namespace

RemoteAgentLimits RemoteAgentLimits::from_env() {
  RemoteAgentLimits limits;
  constexpr std::string_view kInvalid = "invalid remote-agent time limit; using default";
  limits.test_connection = kalvex::timestamp::limit_from_env("KALVEX_REMOTE_AGENT_TEST_TIMEOUT_MS",
                                                             limits.test_connection, kRemoteTarget, kInvalid);
  limits.handshake = kalvex::timestamp::limit_from_env("KALVEX_REMOTE_AGENT_HANDSHAKE_TIMEOUT_MS", limits.handshake,
                                                       kRemoteTarget, kInvalid);
  return limits;
}

std::string enum_to_str(RemoteAgentProtocol value) { return std::string(kalvex::enum_text(value)); }
std::string enum_to_str(RemoteAgentAuthType value) { return std::string(kalvex::enum_text(value)); }

RemoteAgentStatus parse_status(std::string_view text) { return enum_or(text, RemoteAgentStatus::Unknown); }
RemoteAgentProtocol parse_protocol(std::string_view text) { return enum_or(text, RemoteAgentProtocol::Acp); }
RemoteAgentAuthType parse_auth_type(std::string_view text) { return enum_or(text, RemoteAgentAuthType::None); }

std::expected<void, AgentError> validate_ws_url(std::string_view url) {
  if (url.starts_with("ws://") || url.starts_with("wss://")) return {};
  return std::unexpected(AgentError::bad_request("URL must use ws:// or wss:// protocol"));
}

std::expected<void, AgentError> validate_create_request(const CreateRemoteAgentRequest& request) {
  if (kalvex::text::is_blank(request.name)) return std::unexpected(AgentError::bad_request("name must not be empty"));
  if (kalvex::text::is_blank(request.url)) return std::unexpected(AgentError::bad_request("url must not be empty"));
  return validate_ws_url(request.url);
}

std::expected<DeviceKeypair, AgentError> generate_device_keypair(std::span<const std::uint8_t> key) {
  std::array<std::uint8_t, kSeedLength> seed{};
  std::string seed_text;
  Wipe wipe{seed, &seed_text};
  if (auto rng = os_random(seed); !rng) return std::unexpected(AgentError::internal("RNG failure: " + rng.error()));
  auto pub = ed25519_public_key(seed);
  if (!pub) return std::unexpected(AgentError::internal(pub.error()));

  DeviceKeypair out;
  out.device_id = kalvex::id::generate_prefixed_id("dev");
  seed_text = kalvex::base64::encode(seed);
  auto public_key = kalvex::crypto::encrypt_string(kalvex::base64::encode(*pub), key);
  if (!public_key) return std::unexpected(crypto_failure(public_key.error()));
  auto private_key = kalvex::crypto::encrypt_string(seed_text, key);
  if (!private_key) return std::unexpected(crypto_failure(private_key.error()));
  out.public_key = std::move(*public_key);
  out.private_key = std::move(*private_key);
  return out;
}

std::string mask_credential(std::string_view plaintext) {
  if (plaintext.size() < 5) return "***";
  std::size_t start = plaintext.size() - 4;
  // Continuation bytes (10xxxxxx) never begin a character.
  while (start < plaintext.size() && (static_cast<unsigned char>(plaintext[start]) & 0xC0) == 0x80) ++start;
  return "***" + std::string(plaintext.substr(start));
}

AgentError db_err(const kalvex::db::DbError& error) { return AgentError::internal(error.message()); }

RemoteAgentService::RemoteAgentService(std::shared_ptr<kalvex::db::IRemoteAgentRepository> repo,
                                       std::array<std::uint8_t, 32> key, RemoteAgentLimits limits)
    : repo_(std::move(repo)), key_(key), limits_(limits) {}

namespace {

// The fields both views copy or read alike.
template <class View>
void fill_common(View& out, RemoteAgentRow& row) {
  out.id = std::move(row.id);
  out.name = std::move(row.name);
  out.protocol = parse_protocol(row.protocol);
  out.url = std::move(row.url);
  out.auth_type = parse_auth_type(row.auth_type);
  out.allow_insecure = row.allow_insecure;
  out.avatar = std::move(row.avatar);
  out.description = std::move(row.description);
  out.status = parse_status(row.status);
  out.last_connected_at = row.last_connected_at;
  out.created_at = row.created_at;
  out.updated_at = row.updated_at;
}

}  // namespace

RemoteAgentResponse RemoteAgentService::row_to_response(RemoteAgentRow row) const {
  RemoteAgentResponse out;
  fill_common(out, row);
  if (row.auth_token && !row.auth_token->empty()) {
    auto plain = kalvex::crypto::decrypt_string(*row.auth_token, key_);
    if (plain) {
      out.auth_token = mask_credential(*plain);
      OPENSSL_cleanse(plain->data(), plain->size());
    } else {
      out.auth_token = "***";
      kalvex::log::warn(kRemoteTarget,
                        "Failed to decrypt auth_token for agent " + out.id + ": " + plain.error().message());
    }
  }
  if (row.device_id && !row.device_id->empty()) out.device_id = std::move(row.device_id);
  if (row.device_public_key && !row.device_public_key->empty()) {
    auto pub = kalvex::crypto::decrypt_string(*row.device_public_key, key_);
    out.device_public_key = pub ? std::move(*pub) : std::string("***");
  }
  return out;
}

RemoteAgentListItem RemoteAgentService::row_to_list_item(RemoteAgentRow row) {
  RemoteAgentListItem out;
  fill_common(out, row);
  return out;
}

RemoteAgentService::Result<std::vector<RemoteAgentListItem>> RemoteAgentService::list() {
  auto rows = co_await repo_->list();
  if (!rows) co_return std::unexpected(db_err(rows.error()));
  std::vector<RemoteAgentListItem> out;
  out.reserve(rows->size());
  for (auto& row : *rows) out.push_back(row_to_list_item(std::move(row)));
  co_return out;
}

RemoteAgentService::Result<RemoteAgentResponse> RemoteAgentService::get(std::string id) {
  auto row = co_await repo_->find_by_id(id);
  if (!row) co_return std::unexpected(db_err(row.error()));
  if (!*row) co_return std::unexpected(AgentError::not_found("Remote agent '" + id + "' not found"));
  co_return row_to_response(std::move(**row));
}

RemoteAgentService::Result<RemoteAgentResponse> RemoteAgentService::create(CreateRemoteAgentRequest request) {
  if (auto valid = validate_create_request(request); !valid) co_return std::unexpected(std::move(valid.error()));
  kalvex::db::CreateRemoteAgentParams params;
  if (request.auth_token) {
    auto token = kalvex::crypto::encrypt_string(*request.auth_token, key_);
    if (!token) co_return std::unexpected(crypto_failure(token.error()));
    params.auth_token = std::move(*token);
  }
  if (request.protocol == RemoteAgentProtocol::Openclaw) {
    auto device = generate_device_keypair(key_);
    if (!device) co_return std::unexpected(std::move(device.error()));
    params.device_id = std::move(device->device_id);
    params.device_public_key = std::move(device->public_key);
    params.device_private_key = std::move(device->private_key);
  }
  params.name = std::move(request.name);
  params.protocol = enum_to_str(request.protocol);
  params.url = std::move(request.url);
  params.auth_type = enum_to_str(request.auth_type);
  params.allow_insecure = request.allow_insecure;
  params.avatar = std::move(request.avatar);
  params.description = std::move(request.description);
  auto row = co_await repo_->create(std::move(params));
  if (!row) co_return std::unexpected(db_err(row.error()));
  co_return row_to_response(std::move(*row));
}

namespace {

// NotFound from the repository carries the record text.
AgentError write_err(const kalvex::db::DbError& error) {
  if (error.kind() == kalvex::db::DbError::Kind::NotFound) return AgentError::not_found(error.detail());
  return db_err(error);
}

}  // namespace

RemoteAgentService::Result<RemoteAgentResponse> RemoteAgentService::update(std::string id,
                                                                          UpdateRemoteAgentRequest request) {
  kalvex::db::UpdateRemoteAgentParams patch;
  if (request.auth_token.is_set()) {
    auto token = kalvex::crypto::encrypt_string(request.auth_token.value(), key_);
    if (!token) co_return std::unexpected(crypto_failure(token.error()));
    patch.auth_token = kalvex::Patch<std::string>::set(std::move(*token));
  } else if (request.auth_token.is_clear()) {
    patch.auth_token = kalvex::Patch<std::string>::clear();
  }
  patch.name = std::move(request.name);
  if (request.protocol) patch.protocol = enum_to_str(*request.protocol);
  patch.url = std::move(request.url);
  if (request.auth_type) patch.auth_type = enum_to_str(*request.auth_type);
  patch.allow_insecure = request.allow_insecure;
  patch.avatar = std::move(request.avatar);
  patch.description = std::move(request.description);
  auto row = co_await repo_->update(std::move(id), std::move(patch));
  if (!row) co_return std::unexpected(write_err(row.error()));
  co_return row_to_response(std::move(*row));
}

RemoteAgentService::Result<void> RemoteAgentService::remove(std::string id) {
  auto removed = co_await repo_->remove(std::move(id));
  if (!removed) co_return std::unexpected(write_err(removed.error()));
  co_return std::expected<void, AgentError>();
}

namespace {

// One opening handshake: BadGateway with `prefix` and the client's text, or
// Timeout with `timeout_text`. An unexpected end of the attempt is Internal.
boost::asio::awaitable<std::expected<void, AgentError>> connection_attempt(std::string url,
                                                                          std::chrono::milliseconds limit,
                                                                          std::string_view prefix,
                                                                          std::string timeout_text) {
  std::expected<void, kalvex::http::WsHandshakeError> attempt;
  try {
    attempt = co_await kalvex::http::websocket_handshake_once(std::move(url), limit);
  } catch (const std::exception& e) {
    co_return std::unexpected(AgentError::internal(std::string("Join error: ") + e.what()));
  }
  if (attempt) co_return std::expected<void, AgentError>();
  // The client sees only the fixed gateway texts; the cause stays here (the
  // URL is left out: it may carry user information).
  std::string detail = attempt.error().timed_out ? std::move(timeout_text) : std::string(prefix) + attempt.error().text;
  kalvex::log::warn(kRemoteTarget, detail);
  if (attempt.error().timed_out) co_return std::unexpected(AgentError::timeout(std::move(detail)));
  co_return std::unexpected(AgentError::bad_gateway(std::move(detail)));
}

}  // namespace

RemoteAgentService::Result<void> RemoteAgentService::test_connection(TestRemoteAgentConnectionRequest request) {
  if (auto valid = validate_ws_url(request.url); !valid) co_return std::unexpected(std::move(valid.error()));
  co_return co_await connection_attempt(std::move(request.url), limits_.test_connection,
                                        "WebSocket connection failed: ",
                                        "Connection timed out after " + seconds_text(limits_.test_connection) +
                                            " seconds");
}

RemoteAgentService::Result<HandshakeResponse> RemoteAgentService::handshake(std::string id) {
  auto found = co_await repo_->find_by_id(id);
  if (!found) co_return std::unexpected(db_err(found.error()));
  if (!*found) co_return std::unexpected(AgentError::not_found("Remote agent '" + id + "' not found"));
  RemoteAgentRow row = std::move(**found);
  if (parse_protocol(row.protocol) != RemoteAgentProtocol::Openclaw)
    co_return std::unexpected(AgentError::bad_request("Handshake is only supported for OpenClaw protocol"));
  if (auto valid = validate_ws_url(row.url); !valid) co_return std::unexpected(std::move(valid.error()));

  auto outcome = co_await connection_attempt(std::move(row.url), limits_.handshake, "Handshake connection failed: ",
                                             "Handshake timed out after " + seconds_text(limits_.handshake) +
                                                 " seconds");
  // The status write's own failure changes nothing of the answer.
  if (outcome) {
    (void)co_await repo_->update_status(id, std::string(kalvex::enum_text(RemoteAgentStatus::Connected)),
                                        kalvex::timestamp::now_ms());
    HandshakeResponse answer{"ok"};
    co_return answer;
  }
  (void)co_await repo_->update_status(id, std::string(kalvex::enum_text(RemoteAgentStatus::Error)), std::nullopt);
  co_return std::unexpected(std::move(outcome.error()));
}

}  // namespace kalvexcore_ai_agent::services::remote
