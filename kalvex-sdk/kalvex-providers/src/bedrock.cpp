#include "kalvex-providers/bedrock.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

namespace kalvex_providers {

namespace {

std::string hex(const unsigned char* p, std::size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(kDigits[p[i] >> 4]);
    out.push_back(kDigits[p[i] & 15]);
  }
  return out;
}

std::string sha256_hex(std::string_view data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  return hex(md, sizeof md);
}

std::string hmac(std::string_view key, std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), md, &len);
  return std::string(reinterpret_cast<char*>(md), len);
}

}  // namespace

std::string aws_uri_encode(std::string_view s, bool keep_slash) {
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~' || (keep_slash && c == '/')) {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string canonical_value(std::string_view v) {
  std::string out;
  bool space = false;
  for (char c : v) {
    if (c == ' ' || c == '\t') {
      space = !out.empty();
      continue;
    }
    if (space) out.push_back(' ');
    space = false;
    out.push_back(c);
  }
  return out;
}

std::string canonical_query(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> params;
  while (!query.empty()) {
    const auto amp = query.find('&');
    std::string_view part = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (part.empty()) continue;
    const auto eq = part.find('=');
    params.emplace_back(aws_uri_encode(part.substr(0, eq), false),
                        eq == std::string_view::npos ? std::string() : aws_uri_encode(part.substr(eq + 1), false));
  }
  std::sort(params.begin(), params.end());
  std::string out;
  for (const auto& [k, v] : params) out += (out.empty() ? "" : "&") + k + "=" + v;
  return out;
}

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

// [section] -> key -> value of an AWS shared file.
std::map<std::string, std::map<std::string, std::string>> read_ini(const std::filesystem::path& path) {
  std::map<std::string, std::map<std::string, std::string>> out;
  std::ifstream in(path);
  std::string line, section;
  const auto trim = [](std::string s) {
    const auto b = s.find_first_not_of(" \t\r");
    const auto e = s.find_last_not_of(" \t\r");
    return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
  };
  while (std::getline(in, line)) {
    line = trim(line);
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line.front() == '[' && line.back() == ']') {
      section = trim(line.substr(1, line.size() - 2));
      continue;
    }
    const auto eq = line.find('=');
    if (eq == std::string::npos || section.empty()) continue;
    out[section][lower(trim(line.substr(0, eq)))] = trim(line.substr(eq + 1));
  }
  return out;
}

std::optional<AwsStaticCredentials> from_section(const std::map<std::string, std::string>& s) {
  auto id = s.find("aws_access_key_id");
  auto secret = s.find("aws_secret_access_key");
  if (id == s.end() || secret == s.end() || id->second.empty() || secret->second.empty()) return std::nullopt;
  AwsStaticCredentials c{id->second, secret->second, std::nullopt};
  if (auto t = s.find("aws_session_token"); t != s.end() && !t->second.empty()) c.session_token = t->second;
  return c;
}

}  // namespace

AwsCredentials credentials_from_config(const std::optional<kalvex_config::BedrockConfig>& config) {
  if (!config) return AwsDefaultChain{};
  if (config->access_key_id && config->secret_access_key) {
    return AwsStaticCredentials{*config->access_key_id, *config->secret_access_key, config->session_token};
  }
  if (config->profile) return AwsProfile{*config->profile};
  return AwsDefaultChain{};
}

std::expected<AwsStaticCredentials, ProviderError> load_aws_credentials(const std::optional<std::string>& profile) {
  if (!profile) {
    auto id = env("AWS_ACCESS_KEY_ID");
    auto secret = env("AWS_SECRET_ACCESS_KEY");
    if (id && secret && !id->empty() && !secret->empty()) {
      AwsStaticCredentials c{*id, *secret, std::nullopt};
      if (auto t = env("AWS_SESSION_TOKEN"); t && !t->empty()) c.session_token = *t;
      return c;
    }
  }
  const std::string name = profile ? *profile : env("AWS_PROFILE").value_or("default");
  const std::filesystem::path home = env("HOME").value_or("");
  const std::filesystem::path creds_file =
      env("AWS_SHARED_CREDENTIALS_FILE") ? std::filesystem::path(*env("AWS_SHARED_CREDENTIALS_FILE")) : home / ".aws" / "credentials";
  const std::filesystem::path config_file =
      env("AWS_CONFIG_FILE") ? std::filesystem::path(*env("AWS_CONFIG_FILE")) : home / ".aws" / "config";
  auto creds = read_ini(creds_file);
  if (auto it = creds.find(name); it != creds.end()) {
    if (auto c = from_section(it->second)) return *c;
  }
  auto config = read_ini(config_file);
  for (const std::string& section : {"profile " + name, name == "default" ? name : std::string()}) {
    if (section.empty()) continue;
    if (auto it = config.find(section); it != config.end()) {
      if (auto c = from_section(it->second)) return *c;
    }
  }
  if (profile) {
    return std::unexpected(ProviderError::connection(
        fmt::format("AWS credential error: the profile {} has no aws_access_key_id and aws_secret_access_key", name)));
  }
  return std::unexpected(ProviderError::connection(
      "No AWS credentials found. Set AWS_ACCESS_KEY_ID/AWS_SECRET_ACCESS_KEY, AWS_PROFILE, or configure credentials in "
      "~/.aws/credentials"));
}

kalvexcore_runtime::http_client::HeaderList sigv4_sign(const SigV4Request& request, std::string_view service,
                                                       std::string_view region, std::chrono::system_clock::time_point now,
                                                       const AwsStaticCredentials& credentials) {
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char stamp[17];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &tm);
  const std::string amz_date = stamp;
  const std::string date = amz_date.substr(0, 8);

  std::map<std::string, std::string> signed_headers;
  for (const auto& [k, v] : request.headers) signed_headers[lower(k)] = canonical_value(v);
  signed_headers["host"] = request.host;
  signed_headers["x-amz-date"] = amz_date;
  if (credentials.session_token) signed_headers["x-amz-security-token"] = *credentials.session_token;
  std::string canonical_headers, names;
  for (const auto& [k, v] : signed_headers) {
    canonical_headers += k + ":" + v + "\n";
    names += (names.empty() ? "" : ";") + k;
  }
  // The canonical path is the path as sent, encoded once more (the model id
  // travels unencoded, so its ":" appears here as %3A).
  const std::string path = request.path.empty() ? "/" : aws_uri_encode(request.path, true);
  const std::string canonical = request.method + "\n" + path + "\n" + canonical_query(request.query) + "\n" +
                                canonical_headers + "\n" + names + "\n" + sha256_hex(request.payload);
  const std::string scope = date + "/" + std::string(region) + "/" + std::string(service) + "/aws4_request";
  const std::string to_sign = "AWS4-HMAC-SHA256\n" + amz_date + "\n" + scope + "\n" + sha256_hex(canonical);
  std::string key = hmac("AWS4" + credentials.secret_access_key, date);
  key = hmac(key, region);
  key = hmac(key, service);
  key = hmac(key, "aws4_request");
  const std::string sig = hmac(key, to_sign);
  const std::string signature = hex(reinterpret_cast<const unsigned char*>(sig.data()), sig.size());

  kalvexcore_runtime::http_client::HeaderList out{{"x-amz-date", amz_date}};
  if (credentials.session_token) out.emplace_back("x-amz-security-token", *credentials.session_token);
  out.emplace_back("authorization", "AWS4-HMAC-SHA256 Credential=" + credentials.access_key_id + "/" + scope +
                                        ", SignedHeaders=" + names + ", Signature=" + signature);
  return out;
}

SignedAwsRequest sign_endpoint_request(std::string_view endpoint, SigV4Request request, std::string_view service,
                                       std::string_view region, std::chrono::system_clock::time_point now,
                                       const AwsStaticCredentials& credentials) {
  const auto scheme_end = endpoint.find("://");
  const std::size_t host_start = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  const std::size_t path_start = std::min(endpoint.find('/', host_start), endpoint.size());
  std::string_view base_path = endpoint.substr(path_start);
  while (!base_path.empty() && base_path.back() == '/') base_path.remove_suffix(1);
  request.host = std::string(endpoint.substr(host_start, path_start - host_start));
  request.path = std::string(base_path) + request.path;
  SignedAwsRequest out;
  out.url = std::string(endpoint.substr(0, path_start)) + request.path;
  if (!request.query.empty()) out.url += "?" + request.query;
  out.headers = request.headers;
  for (auto& h : sigv4_sign(request, service, region, now, credentials)) out.headers.push_back(std::move(h));
  return out;
}

std::string format_bedrock_error(std::uint16_t status, std::string_view body) {
  std::string type_part;
  auto v = parse_vendor_json(body);
  if (!v.is_discarded() && v.is_object()) {
    auto t = v.find("__type");
    if (t == v.end()) t = v.find("type");
    if (t != v.end() && t->is_string()) type_part = " [" + t->get<std::string>() + "]";
  }
  std::string_view hint;
  switch (status) {
    case 400:
      hint = body.find("schema") != std::string_view::npos || body.find("Schema") != std::string_view::npos
                 ? "Request schema validation failed. If using tools, try enabling sanitize_schema=true in [providers.bedrock.compat]."
                 : "Bad request \xE2\x80\x94 check model parameters and message format.";
      break;
    case 403:
      hint = "Check IAM permissions: the role/user needs bedrock:InvokeModelWithResponseStream. Also verify the model is enabled in the Bedrock console for your account.";
      break;
    case 404:
      hint = "Model not found in this region. Verify the model ID and that it's available in your configured AWS region.";
      break;
    case 503:
    case 529:
      hint = "Service overloaded or throttled. You may have exceeded your provisioned throughput quota. Retry after a moment or request a quota increase.";
      break;
    default:
      break;
  }
  std::string out = std::string(body) + type_part;
  if (!hint.empty()) out += "\nHint: " + std::string(hint);
  return out;
}

std::string bedrock_endpoint(std::string_view region, const std::optional<std::string>& endpoint) {
  if (endpoint) return *endpoint;
  return "https://bedrock-runtime." + std::string(region) + ".amazonaws.com";
}

}  // namespace kalvex_providers
