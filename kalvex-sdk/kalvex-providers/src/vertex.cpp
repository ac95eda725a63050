#include "kalvex-providers/vertex.hpp"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "kalvex-providers/llm.hpp"
#include "kalvexcore-common/base64.hpp"
#include "kalvexcore-common/blocking.hpp"

namespace kalvex_providers {

namespace {

using boost::asio::awaitable;
namespace hc = kalvexcore_runtime::http_client;

constexpr std::string_view kScope = "https://www.googleapis.com/auth/cloud-platform";

std::string base64url(std::string_view bytes) {
  std::string s = kalvex::base64::encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  for (auto& c : s) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  while (!s.empty() && s.back() == '=') s.pop_back();
  return s;
}

std::string openssl_error() {
  const unsigned long e = ERR_get_error();
  if (!e) return "unknown error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return buf;
}

// Reads a file; the text, or the error's description.
std::expected<std::string, std::string> read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::unexpected(std::string(std::strerror(errno ? errno : ENOENT)));
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Required text fields of a JSON record, or the reader's complaint.
std::expected<std::vector<std::string>, std::string> text_fields(std::string_view text, std::string_view record,
                                                                  std::initializer_list<const char*> keys) {
  auto v = parse_vendor_json(text);
  if (v.is_discarded()) return std::unexpected("expected value: not valid JSON");
  if (!v.is_object()) return std::unexpected(fmt::format("invalid type: expected {}", record));
  std::vector<std::string> out;
  for (const char* k : keys) {
    auto it = v.find(k);
    if (it == v.end()) return std::unexpected(fmt::format("missing field `{}`", k));
    if (!it->is_string()) return std::unexpected(fmt::format("invalid type for `{}`: expected a string", k));
    out.push_back(it->get<std::string>());
  }
  return out;
}

struct Zeroed {
  std::string& s;
  ~Zeroed() { OPENSSL_cleanse(s.data(), s.size()); }
};

}  // namespace

std::string form_encode(const std::vector<std::pair<std::string, std::string>>& fields) {
  const auto enc = [](std::string_view s) {
    std::string out;
    for (unsigned char c : s) {
      if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
        out.push_back(static_cast<char>(c));
      } else {
        out += fmt::format("%{:02X}", c);
      }
    }
    return out;
  };
  std::string out;
  for (const auto& [k, v] : fields) out += (out.empty() ? "" : "&") + enc(k) + "=" + enc(v);
  return out;
}

std::expected<GoogleTokenResponse, std::string> parse_token_response(std::string_view body) {
  auto v = parse_vendor_json(body);
  if (v.is_discarded()) return std::unexpected("expected value: not valid JSON");
  if (!v.is_object()) return std::unexpected("invalid type: expected struct GoogleTokenResponse");
  auto t = v.find("access_token");
  if (t == v.end()) return std::unexpected("missing field `access_token`");
  if (!t->is_string()) return std::unexpected("invalid type for `access_token`: expected a string");
  auto e = v.find("expires_in");
  if (e == v.end()) return std::unexpected("missing field `expires_in`");
  if (!e->is_number_unsigned()) return std::unexpected("invalid type for `expires_in`: expected u64");
  return GoogleTokenResponse{t->get<std::string>(), e->get<std::uint64_t>()};
}

std::expected<std::string, ProviderError> service_account_assertion(const std::string& client_email,
                                                                    const std::string& private_key_pem,
                                                                    const std::string& token_uri, std::uint64_t now) {
  // Keys in the order of the claim set, so not through the sorted json type.
  const std::string claims = fmt::format(R"({{"iss":{},"scope":{},"aud":{},"iat":{},"exp":{}}})", json(client_email).dump(),
                                         json(std::string(kScope)).dump(), json(token_uri).dump(), now, now + 3600);
  const std::string signing_input = base64url(R"({"typ":"JWT","alg":"RS256"})") + "." + base64url(claims);
  BIO* bio = BIO_new_mem_buf(private_key_pem.data(), static_cast<int>(private_key_pem.size()));
  EVP_PKEY* key = bio ? PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr) : nullptr;
  if (bio) BIO_free(bio);
  if (!key || EVP_PKEY_base_id(key) != EVP_PKEY_RSA) {
    if (key) EVP_PKEY_free(key);
    return std::unexpected(ProviderError::connection("Invalid RSA key: " + (key ? std::string("not an RSA key") : openssl_error())));
  }
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  std::string sig;
  size_t len = 0;
  bool ok = ctx && EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
            EVP_DigestSign(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(signing_input.data()), signing_input.size()) == 1;
  if (ok) {
    sig.resize(len);
    ok = EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                        reinterpret_cast<const unsigned char*>(signing_input.data()), signing_input.size()) == 1;
    sig.resize(len);
  }
  if (ctx) EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  if (!ok) return std::unexpected(ProviderError::connection("JWT encode error: " + openssl_error()));
  return signing_input + "." + base64url(sig);
}

VertexTokenSource::VertexTokenSource(VertexCredentials credentials, VertexHosts hosts,
                                     std::shared_ptr<const hc::AsyncHttpClient> client)
    : credentials_(std::move(credentials)),
      hosts_(std::make_shared<const VertexHosts>(std::move(hosts))),
      client_(std::move(client)),
      cache_(std::make_shared<Cache>()) {}

std::uint64_t VertexTokenSource::now() const {
  if (hosts_->clock_seconds) return hosts_->clock_seconds();
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

awaitable<std::expected<std::string, ProviderError>> VertexTokenSource::access_token() const {
  {
    std::lock_guard lock(cache_->mu);
    if (cache_->token && cache_->token->second > now() + 60) co_return cache_->token->first;
  }
  auto fresh = co_await fetch();
  if (!fresh) co_return std::unexpected(std::move(fresh.error()));
  const std::uint64_t stamp = now();
  std::lock_guard lock(cache_->mu);
  cache_->token.emplace(fresh->access_token, stamp + fresh->expires_in);
  co_return fresh->access_token;
}

awaitable<std::expected<GoogleTokenResponse, ProviderError>> VertexTokenSource::fetch() const {
  using E = std::expected<GoogleTokenResponse, ProviderError>;
  hc::Request req;
  std::string exchange_error;
  if (credentials_.kind == VertexCredentials::Kind::Metadata) {
    req.url = hosts_->metadata_base + "/computeMetadata/v1/instance/service-accounts/default/token";
    req.headers = {{"Metadata-Flavor", "Google"}};
    exchange_error = "Metadata server error: ";
  } else if (credentials_.kind == VertexCredentials::Kind::ApplicationDefault) {
    auto load = []() -> std::expected<std::vector<std::string>, std::string> {
      const char* home = std::getenv("HOME");
      if (!home || !*home) return std::unexpected(std::string("Cannot determine home dir"));
      const auto path = std::filesystem::path(home) / ".config/gcloud/application_default_credentials.json";
      auto text = read_text(path);
      if (!text) {
        return std::unexpected(fmt::format("Failed to read ADC at {}: {}. Run 'gcloud auth application-default login'.",
                                           path.string(), text.error()));
      }
      Zeroed wipe{*text};
      auto f = text_fields(*text, "struct AdcCredentials", {"client_id", "client_secret", "refresh_token"});
      if (!f) return std::unexpected("Failed to parse ADC: " + f.error());
      return f;
    };
    auto fields = co_await kalvex::blocking(load);
    if (!fields) co_return E(std::unexpected(ProviderError::connection(fields.error())));
    req.method = "POST";
    req.url = hosts_->token_url;
    req.headers = {{"content-type", "application/x-www-form-urlencoded"}};
    req.body = form_encode({{"client_id", (*fields)[0]}, {"client_secret", (*fields)[1]}, {"refresh_token", (*fields)[2]},
                            {"grant_type", "refresh_token"}});
    exchange_error = "ADC token refresh error: ";
  } else {
    const std::uint64_t stamp = now();
    auto sign = [path = credentials_.path, stamp]() -> std::expected<std::pair<std::string, std::string>, ProviderError> {
      auto text = read_text(path);
      if (!text) return std::unexpected(ProviderError::connection("Failed to read key file: " + text.error()));
      Zeroed wipe_text{*text};
      auto f = text_fields(*text, "struct ServiceAccountKey", {"client_email", "private_key", "token_uri"});
      if (!f) return std::unexpected(ProviderError::connection("Failed to parse key file: " + f.error()));
      Zeroed wipe_key{(*f)[1]};
      auto jwt = service_account_assertion((*f)[0], (*f)[1], (*f)[2], stamp);
      if (!jwt) return std::unexpected(jwt.error());
      return std::pair{(*f)[2], *jwt};
    };
    auto signed_jwt = co_await kalvex::blocking(std::move(sign));
    if (!signed_jwt) co_return E(std::unexpected(signed_jwt.error()));
    req.method = "POST";
    req.url = signed_jwt->first;
    req.headers = {{"content-type", "application/x-www-form-urlencoded"}};
    req.body = form_encode({{"grant_type", "urn:ietf:params:oauth:grant-type:jwt-bearer"}, {"assertion", signed_jwt->second}});
    exchange_error = "Token exchange error: ";
  }
  auto resp = co_await client_->send(std::move(req));
  if (!resp) co_return E(std::unexpected(ProviderError::connection(exchange_error + resp.error().text)));
  auto body = co_await resp->read_to_end(1 << 20);
  if (!body) co_return E(std::unexpected(ProviderError::connection("Token parse error: " + body.error().text)));
  auto token = parse_token_response(*body);
  if (!token) co_return E(std::unexpected(ProviderError::connection("Token parse error: " + token.error())));
  co_return E(std::move(*token));
}

}  // namespace kalvex_providers
