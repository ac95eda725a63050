#include "kalvexcore-system/protocol.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>

#include "kalvexcore-common/log.hpp"
#include "kalvexcore-common/mpsc.hpp"
#include "kalvexcore-common/record.hpp"
#include "kalvexcore-common/serialized.hpp"
#include "kalvexcore-common/text.hpp"

namespace kalvexcore_system {
namespace protocol {

using model_fetcher::GeminiModelList;
using model_fetcher::RemoteModelList;

namespace {

namespace http = kalvexcore_runtime::http_client;
constexpr std::string_view kProtocolTarget = "kalvexcore_system::protocol";
constexpr std::size_t kParallelKeyTests = 5;

std::string_view display_name(ProtocolType p) {
  switch (p) {
    case ProtocolType::OpenAi: return "OpenAI";
    case ProtocolType::Anthropic: return "Anthropic";
    case ProtocolType::Gemini: return "Gemini";
    case ProtocolType::Unknown: break;
  }
  return "Unknown";
}

// One probe's outcome: detected, unauthorized, or failed (the text).
struct Outcome {
  enum class Kind { Detected, Unauthorized, Failed } kind = Kind::Failed;
  std::vector<std::string> models;
  std::uint8_t confidence = 0;
  std::optional<std::string> fixed_base_url;
  std::string error;
};

Outcome failed(std::string text) { return {Outcome::Kind::Failed, {}, 0, std::nullopt, std::move(text)}; }

std::vector<std::string> ids_of(RemoteModelList r) {
  std::vector<std::string> out;
  for (auto& e : r.data) out.push_back(std::move(e.id));
  return out;
}

http::Request get(std::string url, http::HeaderList headers = {}) {
  http::Request r;
  r.url = std::move(url);
  r.headers = std::move(headers);
  return r;
}

// Code points of `s` (bytes that start none count one each).
std::vector<std::string_view> characters(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
    n = std::min(n, s.size() - i);
    out.push_back(s.substr(i, n));
    i += n;
  }
  return out;
}

}  // namespace

std::expected<void, SystemError> validate_request(const kalvex::api::DetectProtocolRequest& r) {
  if (kalvex::text::is_blank(r.base_url)) return std::unexpected(SystemError::bad_request("baseUrl is required"));
  if (kalvex::text::is_blank(r.api_key)) return std::unexpected(SystemError::bad_request("apiKey is required"));
  return {};
}

std::vector<std::string> split_keys(std::string_view text) {
  std::vector<std::string> out;
  while (true) {
    const auto cut = text.find_first_of(",\n");
    const auto piece = kalvex::text::trim(text.substr(0, cut));
    if (!piece.empty()) out.emplace_back(piece);
    if (cut == std::string_view::npos) break;
    text.remove_prefix(cut + 1);
  }
  return out;
}

std::optional<ProtocolType> infer_from_url(std::string_view url) {
  std::string lower(url);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (lower.find("anthropic") != std::string::npos) return ProtocolType::Anthropic;
  if (lower.find("generativelanguage.googleapis.com") != std::string::npos) return ProtocolType::Gemini;
  if (lower.find("openai") != std::string::npos) return ProtocolType::OpenAi;
  return std::nullopt;
}

std::optional<ProtocolType> infer_from_key(std::string_view key) {
  if (key.size() >= 7 && key.starts_with("sk-ant-")) return ProtocolType::Anthropic;
  if (key.size() >= 4 && key.starts_with("AIza")) return ProtocolType::Gemini;
  return std::nullopt;
}

std::vector<ProtocolType> build_test_order(std::optional<ProtocolType> preferred, std::optional<ProtocolType> url,
                                           std::optional<ProtocolType> key) {
  std::vector<ProtocolType> order;
  const auto add = [&](std::optional<ProtocolType> p) {
    if (p && *p != ProtocolType::Unknown && std::ranges::find(order, *p) == order.end()) order.push_back(*p);
  };
  add(preferred);
  add(url);
  add(key);
  for (auto p : {ProtocolType::OpenAi, ProtocolType::Anthropic, ProtocolType::Gemini}) add(p);
  return order;
}

kalvex::api::DetectionSuggestion success_suggestion(ProtocolType detected, std::optional<ProtocolType> preferred) {
  if (!preferred || *preferred == ProtocolType::Unknown || *preferred == detected)
    return {kalvex::api::SuggestionType::None, "Detected " + std::string(display_name(detected)) + " protocol",
            "settings.protocolDetected"};
  return {kalvex::api::SuggestionType::SwitchPlatform,
          "Detected " + std::string(display_name(detected)) + " protocol, but preferred was " +
              std::string(display_name(*preferred)),
          "settings.protocolMismatch"};
}

kalvex::api::DetectionSuggestion check_key_suggestion() {
  return {kalvex::api::SuggestionType::CheckKey, "Could not detect protocol. Please check your API key and URL.",
          "settings.protocolDetectionFailed"};
}

std::string mask_api_key(std::string_view key) {
  if (key.empty()) return "***";
  const auto chars = characters(key);
  const auto last4 = [&] {
    std::string out;
    for (std::size_t i = chars.size() >= 4 ? chars.size() - 4 : 0; i < chars.size(); ++i) out += chars[i];
    return out;
  };
  for (std::size_t i = chars.size(); i-- > 0;) {
    if (chars[i] != "-" || chars.size() - i - 1 < 4) continue;
    std::string out;
    for (std::size_t j = 0; j <= i; ++j) out += chars[j];
    return out + "***" + last4();
  }
  return "***" + last4();
}

namespace {

boost::asio::awaitable<Outcome> probe_openai(const model_fetcher::Client& client, const std::string& base,
                                             const std::string& key, std::chrono::milliseconds limit) {
  struct Candidate {
    std::string url;
    std::optional<std::string> fixed;
    std::uint8_t confidence;
  };
  std::vector<Candidate> candidates;
  candidates.push_back(Candidate{base + "/models", std::nullopt, 90});
  candidates.push_back(Candidate{base + "/v1/models", base + "/v1", 80});
  std::optional<std::optional<std::string>> unauthorized;
  for (const auto& c : candidates) {
    http::HeaderList headers{{"Authorization", "Bearer " + key}};
    http::Request req = get(c.url, std::move(headers));
    auto r = co_await model_fetcher::exchange(client, std::move(req), limit, true);
    if (!r) continue;
    if (r->status >= 200 && r->status < 300) {
      auto list = kalvex::from_json_text<RemoteModelList>(r->body);
      if (!list) co_return failed("Parse failed: " + list.error().to_string());
      Outcome found{Outcome::Kind::Detected, ids_of(std::move(*list)), c.confidence, c.fixed, {}};
      co_return found;
    }
    if (r->status == 401 || r->status == 403) unauthorized = c.fixed;
  }
  if (unauthorized) {
    Outcome refused{Outcome::Kind::Unauthorized, {}, 0, *unauthorized, {}};
    co_return refused;
  }
  co_return failed("OpenAI probe failed");
}

boost::asio::awaitable<Outcome> probe_anthropic(const model_fetcher::Client& client, const std::string& base,
                                                const std::string& key, std::chrono::milliseconds limit) {
  http::HeaderList headers{{"x-api-key", key}, {"anthropic-version", "2023-06-01"}};
  http::Request req = get(base + "/v1/models", std::move(headers));
  auto r = co_await model_fetcher::exchange(client, std::move(req), limit, true);
  if (!r) co_return failed("Anthropic probe failed: " + r.error().text);
  if (r->status >= 200 && r->status < 300) {
    auto list = kalvex::from_json_text<RemoteModelList>(r->body);
    if (!list) co_return failed("Parse failed: " + list.error().to_string());
    co_return Outcome{Outcome::Kind::Detected, ids_of(std::move(*list)), 95, std::nullopt, {}};
  }
  if (r->status == 401 || r->status == 403) co_return Outcome{Outcome::Kind::Unauthorized, {}, 0, std::nullopt, {}};
  co_return failed("Anthropic returned " + model_fetcher::status_text(r->status));
}

boost::asio::awaitable<Outcome> probe_gemini(const model_fetcher::Client& client, const std::string& base,
                                             const std::string& key, std::chrono::milliseconds limit) {
  http::Request req = get(base + "/v1beta/models?key=" + key);
  auto r = co_await model_fetcher::exchange(client, std::move(req), limit, true);
  if (!r) co_return failed("Gemini probe failed: " + r.error().text);
  if (r->status >= 200 && r->status < 300) {
    auto list = kalvex::from_json_text<GeminiModelList>(r->body);
    if (!list) co_return failed("Parse failed: " + list.error().to_string());
    std::vector<std::string> ids;
    for (auto& m : list->models) ids.push_back(m.name.starts_with("models/") ? m.name.substr(7) : std::move(m.name));
    co_return Outcome{Outcome::Kind::Detected, std::move(ids), 90, std::nullopt, {}};
  }
  if (r->status == 401 || r->status == 403) co_return Outcome{Outcome::Kind::Unauthorized, {}, 0, std::nullopt, {}};
  co_return failed("Gemini returned " + model_fetcher::status_text(r->status));
}

kalvex::api::KeyTestResult key_result(std::size_t index, std::string_view key, std::chrono::steady_clock::time_point t0,
                                      std::optional<std::string> error) {
  kalvex::api::KeyTestResult r;
  r.index = index;
  r.masked_key = mask_api_key(key);
  r.valid = !error;
  r.latency = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  if (error) r.error = SystemError::bad_gateway(std::move(*error)).to_string();
  return r;
}

boost::asio::awaitable<kalvex::api::KeyTestResult> test_single_key(model_fetcher::Client client, std::string base,
                                                                   std::string key, std::size_t index,
                                                                   ProtocolType protocol,
                                                                   std::chrono::milliseconds limit) {
  const auto t0 = std::chrono::steady_clock::now();
  http::Request req;
  switch (protocol) {
    case ProtocolType::Anthropic:
      req = get(base + "/v1/models", {{"x-api-key", key}, {"anthropic-version", "2023-06-01"}});
      break;
    case ProtocolType::Gemini:
      req = get(base + "/v1beta/models?key=" + key);
      break;
    default:
      req = get(base + "/models", {{"Authorization", "Bearer " + key}});
      break;
  }
  auto r = co_await model_fetcher::exchange(client, std::move(req), limit, false);
  if (!r) co_return key_result(index, key, t0, "Request failed: " + r.error().text);
  if (r->status < 200 || r->status >= 300)
    co_return key_result(index, key, t0, "Status: " + model_fetcher::status_text(r->status));
  co_return key_result(index, key, t0, std::nullopt);
}

// Five workers on one strand take the keys in order; their cancellation
// signals live as long as the last of them.
struct KeyWorkers {
  explicit KeyWorkers(std::size_t n) : signals(n), done(n, false) {}
  std::vector<boost::asio::cancellation_signal> signals;
  std::vector<bool> done;
  std::size_t next = 0;
  std::vector<kalvex::api::KeyTestResult> results;
};

boost::asio::awaitable<std::vector<kalvex::api::KeyTestResult>> run_key_tests(model_fetcher::Client client,
                                                                              std::string base,
                                                                              std::vector<std::string> keys,
                                                                              ProtocolType protocol,
                                                                              std::chrono::milliseconds limit) {
  const auto ex = co_await boost::asio::this_coro::executor;
  const std::size_t workers = std::min(kParallelKeyTests, keys.size());
  auto state = std::make_shared<KeyWorkers>(workers);
  auto [tx, rx] = kalvex::Mpsc<int>::make(workers);
  for (std::size_t w = 0; w < workers; ++w) {
    auto worker = [state, client, base, keys, protocol, limit]() -> boost::asio::awaitable<void> {
      while (state->next < keys.size()) {
        const std::size_t i = state->next++;
        auto r = co_await test_single_key(client, base, keys[i], i, protocol, limit);
        state->results.push_back(std::move(r));
      }
    };
    auto on_done = [tx = tx, state, w](std::exception_ptr) mutable {
      state->done[w] = true;
      (void)tx.try_send(0);
    };
    boost::asio::co_spawn(ex, std::move(worker),
                          boost::asio::bind_cancellation_slot(state->signals[w].slot(), std::move(on_done)));
  }
  std::size_t ended = 0;
  while (ended < workers) {
    if (!co_await rx.async_recv()) break;
    ++ended;
  }
  for (std::size_t w = 0; w < workers; ++w)
    if (!state->done[w]) state->signals[w].emit(boost::asio::cancellation_type::terminal);
  auto results = std::move(state->results);
  std::ranges::sort(results, {}, &kalvex::api::KeyTestResult::index);
  co_return results;
}

}  // namespace
}  // namespace protocol

boost::asio::awaitable<kalvex::api::MultiKeyResult> ProtocolDetectionService::test_all_keys(
    std::string base_url, std::vector<std::string> keys, kalvex::ProtocolType protocol,
    std::chrono::milliseconds timeout) const {
  while (!base_url.empty() && base_url.back() == '/') base_url.pop_back();
  kalvex::api::MultiKeyResult out;
  out.total = keys.size();
  auto strand = boost::asio::make_strand(co_await boost::asio::this_coro::executor);
  out.details = co_await kalvex::await_on(
      strand, protocol::run_key_tests(client_, std::move(base_url), std::move(keys), protocol, timeout));
  out.valid = static_cast<std::uint64_t>(std::ranges::count_if(out.details, [](auto& d) { return d.valid; }));
  out.invalid = out.total - out.valid;
  co_return out;
}

boost::asio::awaitable<std::expected<kalvex::api::ProtocolDetectionResponse, SystemError>>
ProtocolDetectionService::detect_protocol(kalvex::api::DetectProtocolRequest request) const {
  using namespace protocol;
  if (auto ok = validate_request(request); !ok) co_return std::unexpected(std::move(ok.error()));
  auto keys = split_keys(request.api_key);
  if (keys.empty()) co_return std::unexpected(SystemError::bad_request("apiKey is required"));
  // Zero means: expire at once (never "no limit").
  const std::chrono::milliseconds limit(request.timeout.value_or(10000));
  const auto url_hint = infer_from_url(request.base_url);
  const auto key_hint = infer_from_key(keys.front());
  const auto order = build_test_order(request.preferred_protocol, url_hint, key_hint);
  {
    kalvex::json names = kalvex::json::array();
    for (auto p : order) names.push_back(std::string(display_name(p)));
    kalvex::log::debug(kProtocolTarget, "Protocol detection: built test order",
                       {{"url_inferred", url_hint ? kalvex::json(std::string(display_name(*url_hint))) : kalvex::json()},
                        {"key_inferred", key_hint ? kalvex::json(std::string(display_name(*key_hint))) : kalvex::json()},
                        {"test_order", names}});
  }
  std::string base = request.base_url;
  while (!base.empty() && base.back() == '/') base.pop_back();

  kalvex::api::ProtocolDetectionResponse out;
  std::optional<std::pair<ProtocolType, std::optional<std::string>>> unauthorized;
  bool detected = false;
  for (const auto p : order) {
    Outcome o;
    if (p == ProtocolType::Anthropic) {
      o = co_await probe_anthropic(client_, base, keys.front(), limit);
    } else if (p == ProtocolType::Gemini) {
      o = co_await probe_gemini(client_, base, keys.front(), limit);
    } else {
      o = co_await probe_openai(client_, base, keys.front(), limit);
    }
    if (o.kind == Outcome::Kind::Detected) {
      out.protocol = p;
      out.confidence = o.confidence;
      out.fixed_base_url = std::move(o.fixed_base_url);
      out.models = std::move(o.models);
      out.suggestion = success_suggestion(p, request.preferred_protocol);
      detected = true;
      break;
    }
    if (o.kind == Outcome::Kind::Unauthorized) {
      if (!unauthorized) unauthorized.emplace(p, std::move(o.fixed_base_url));
      continue;
    }
    kalvex::log::debug(kProtocolTarget, "Protocol probe failed",
                       {{"protocol", std::string(display_name(p))},
                        {"error", SystemError::bad_gateway(o.error).to_string()}});
  }
  if (!detected) {
    out.suggestion = check_key_suggestion();
    if (!unauthorized) co_return out;  // nothing: "unknown", 0, no key test
    out.protocol = unauthorized->first;
    out.confidence = 50;
    out.fixed_base_url = std::move(unauthorized->second);
  }
  if (request.test_all_keys && keys.size() > 1) {
    const std::string test_base = out.fixed_base_url.value_or(request.base_url);
    out.multi_key_result = co_await test_all_keys(test_base, std::move(keys), out.protocol, limit);
  }
  co_return out;
}

}  // namespace kalvexcore_system
