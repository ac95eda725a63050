#include "kalvex-providers/bedrock_control.hpp"

#include <fmt/format.h>

#include <cstdlib>

#include "kalvex-providers/llm.hpp"
#include "kalvexcore-common/blocking.hpp"
#include "kalvexcore-common/json.hpp"

namespace kalvex_providers {

namespace {

namespace http = kalvexcore_runtime::http_client;
using ControlClock = std::chrono::steady_clock;
constexpr std::size_t kAnswerLimit = 16u << 20;

AwsCallError call_error(AwsCallError::Kind kind, std::string cause) { return {kind, 0, {}, std::move(cause)}; }

// A region becomes part of the host name: one DNS label or more, nothing
// that could move the request (and its signature) to another host.
bool valid_region(std::string_view region) {
  if (region.empty() || region.size() > 63 || region.front() == '-' || region.back() == '-') return false;
  for (unsigned char c : region) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

bool valid_header_text(std::string_view v) {
  for (unsigned char c : v) {
    if ((c < 32 && c != 9) || c == 127) return false;
  }
  return true;
}

std::optional<std::string> control_env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

// Limits shorter than the library's own granularity would mean "none".
std::chrono::milliseconds control_remaining(ControlClock::time_point deadline) {
  return std::max(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - ControlClock::now()),
                  std::chrono::milliseconds(1));
}

AwsCallError from_transport(const http::RequestError& e, bool answered) {
  using K = http::RequestError::Kind;
  if (e.kind == K::Timeout) return call_error(AwsCallError::Kind::Timeout, e.text);
  if (e.kind == K::InvalidUrl) return call_error(AwsCallError::Kind::Construction, e.text);
  return call_error(answered ? AwsCallError::Kind::Response : AwsCallError::Kind::Dispatch, e.text);
}

// The error of a non-2xx answer: the code from "x-amzn-errortype" or the
// body's "__type" (without the namespace or the URL that may follow), the
// message from "message" or "Message".
AwsCallError service_error(int status, std::optional<std::string_view> type_header, std::string_view body) {
  AwsCallError e{AwsCallError::Kind::Service, status, {}, {}};
  auto v = parse_vendor_json(body);
  if (type_header) e.code = std::string(*type_header);
  if (!v.is_discarded() && v.is_object()) {
    if (e.code.empty()) {
      if (auto t = v.find("__type"); t != v.end() && t->is_string()) e.code = t->get<std::string>();
    }
    for (const char* key : {"message", "Message"}) {
      if (auto m = v.find(key); m != v.end() && m->is_string()) {
        e.message = m->get<std::string>();
        break;
      }
    }
  }
  if (auto colon = e.code.find(':'); colon != std::string::npos) e.code.resize(colon);
  if (auto hash = e.code.rfind('#'); hash != std::string::npos) e.code.erase(0, hash + 1);
  return e;
}

// One signed GET of `path` (already encoded); the answer's JSON document.
boost::asio::awaitable<std::expected<kalvex::json, AwsCallError>> signed_get(const BedrockControlSettings& s,
                                                                             std::string path) {
  const auto deadline = ControlClock::now() + s.timeout;
  if (!valid_region(s.region)) {
    co_return std::unexpected(call_error(AwsCallError::Kind::Construction, "invalid region"));
  }
  AwsStaticCredentials keys;
  if (const auto* fixed = std::get_if<AwsStaticCredentials>(&s.credentials)) {
    keys = *fixed;
  } else {
    std::optional<std::string> profile;
    if (const auto* p = std::get_if<AwsProfile>(&s.credentials)) profile = p->name;
    auto load = [profile] { return load_aws_credentials(profile); };
    auto loaded = co_await kalvex::blocking(std::move(load));
    if (!loaded) co_return std::unexpected(call_error(AwsCallError::Kind::Dispatch, loaded.error().display()));
    keys = std::move(*loaded);
  }
  if (ControlClock::now() >= deadline) {
    co_return std::unexpected(call_error(AwsCallError::Kind::Timeout, "credentials took the whole time limit"));
  }
  SigV4Request sr;
  sr.method = "GET";
  sr.path = std::move(path);
  auto signed_request = sign_endpoint_request(bedrock_control_endpoint(s.region, s.endpoint), std::move(sr), "bedrock",
                                              s.region, std::chrono::system_clock::now(), keys);
  for (const auto& [name, value] : signed_request.headers) {
    if (!valid_header_text(value)) {
      co_return std::unexpected(call_error(AwsCallError::Kind::Construction, "a credential is not a valid header value"));
    }
  }
  auto settings = s.http;
  settings.timeout = control_remaining(deadline);
  const http::AsyncHttpClient client(std::move(settings));
  http::Request req;
  req.url = std::move(signed_request.url);
  req.headers = std::move(signed_request.headers);
  req.headers.emplace_back("accept", "application/json");
  auto response = co_await client.send(std::move(req));
  if (!response) co_return std::unexpected(from_transport(response.error(), false));
  auto body = co_await response->read_to_end(kAnswerLimit);
  if (!body) co_return std::unexpected(from_transport(body.error(), true));
  const int status = response->status();
  if (status < 200 || status >= 300) co_return std::unexpected(service_error(status, response->header("x-amzn-errortype"), *body));
  auto doc = parse_vendor_json(*body);
  if (doc.is_discarded() || !doc.is_object()) {
    co_return std::unexpected(call_error(AwsCallError::Kind::Response, "the answer is not a JSON object"));
  }
  co_return doc;
}

}  // namespace

std::string_view AwsCallError::short_text() const {
  switch (kind) {
    case Kind::Construction:
      return "failed to construct request";
    case Kind::Timeout:
      return "request has timed out";
    case Kind::Dispatch:
      return "dispatch failure";
    case Kind::Response:
      return "response error";
    case Kind::Service:
      break;
  }
  return "service error";
}

std::string AwsCallError::detail() const {
  std::string out(short_text());
  if (kind == Kind::Service) {
    out += fmt::format(": HTTP {}", status);
    if (!code.empty()) out += " " + code;
  }
  if (!message.empty()) out += ": " + message;
  return out;
}

std::string bedrock_control_endpoint(std::string_view region, const std::optional<std::string>& configured) {
  if (auto e = control_env("AWS_ENDPOINT_URL_BEDROCK")) return *e;
  if (auto e = control_env("AWS_ENDPOINT_URL")) return *e;
  if (configured) return *configured;
  return "https://bedrock." + std::string(region) + ".amazonaws.com";
}

boost::asio::awaitable<std::expected<std::vector<std::string>, AwsCallError>> list_inference_profile_ids(
    BedrockControlSettings settings) {
  auto doc = co_await signed_get(settings, "/inference-profiles");
  if (!doc) co_return std::unexpected(std::move(doc.error()));
  std::vector<std::string> ids;
  auto summaries = doc->find("inferenceProfileSummaries");
  if (summaries == doc->end() || summaries->is_null()) co_return ids;
  if (!summaries->is_array()) {
    co_return std::unexpected(call_error(AwsCallError::Kind::Response, "inferenceProfileSummaries is not a list"));
  }
  for (const auto& summary : *summaries) {
    auto id = summary.is_object() ? summary.find("inferenceProfileId") : summary.end();
    if (!summary.is_object() || id == summary.end() || !id->is_string()) {
      co_return std::unexpected(call_error(AwsCallError::Kind::Response, "a profile summary has no inferenceProfileId"));
    }
    ids.push_back(id->get<std::string>());
  }
  co_return ids;
}

boost::asio::awaitable<std::expected<void, AwsCallError>> get_foundation_model(BedrockControlSettings settings,
                                                                              std::string model_id) {
  auto doc = co_await signed_get(settings, "/foundation-models/" + aws_uri_encode(model_id, false));
  if (!doc) co_return std::unexpected(std::move(doc.error()));
  co_return std::expected<void, AwsCallError>{};
}

}  // namespace kalvex_providers
