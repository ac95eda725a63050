#include "kalvexcore-http/extract.hpp"

#include "kalvexcore-common/text.hpp"

namespace kalvex::http {

namespace {

Response too_large() { return Response::text(413, "Failed to buffer the request body: length limit exceeded"); }

}  // namespace

Extracted<std::string> path_param(const Request& req, std::string_view name) {
  for (const auto& [n, raw] : req.path_params) {
    if (n != name) continue;
    std::string decoded = percent_decode(raw);
    if (!text::is_utf8(decoded))
      return std::unexpected(Response::text(400, "Invalid URL: path parameter `" + std::string(name) + "` is not UTF-8"));
    return decoded;
  }
  return std::unexpected(Response::text(500, "No path parameter `" + std::string(name) + "` in the matched route"));
}

std::optional<std::string> query_param(const Request& req, std::string_view name) {
  if (!req.query) return std::nullopt;
  for (auto& [n, v] : parse_query(*req.query))
    if (n == name) return std::move(v);
  return std::nullopt;
}

std::optional<std::string_view> header(const Request& req, std::string_view name) {
  return req.headers.first_text(name);
}

Extracted<std::string_view> body_bytes(const Request& req) {
  if (req.body_too_large) return std::unexpected(too_large());
  return std::string_view(req.body);
}

Extracted<std::string_view> body_text(const Request& req) {
  if (req.body_too_large) return std::unexpected(too_large());
  if (!text::is_utf8(req.body)) return std::unexpected(Response::text(400, "Request body is not valid UTF-8"));
  return std::string_view(req.body);
}

std::optional<Response> check_json_request(const Request& req) {
  // application/json, or any application/<subtype>+json, parameters allowed.
  bool json = false;
  if (auto ct = req.headers.first_text("content-type")) {
    std::string_view mime = ct->substr(0, ct->find(';'));
    while (!mime.empty() && (mime.back() == ' ' || mime.back() == '\t')) mime.remove_suffix(1);
    while (!mime.empty() && (mime.front() == ' ' || mime.front() == '\t')) mime.remove_prefix(1);
    const auto slash = mime.find('/');
    if (slash != std::string_view::npos && iequals(mime.substr(0, slash), "application")) {
      const std::string_view sub = mime.substr(slash + 1);
      json = iequals(sub, "json") || (sub.size() > 5 && iequals(sub.substr(sub.size() - 5), "+json"));
    }
  }
  if (!json) return Response::text(415, "Expected request with `Content-Type: application/json`");
  if (req.body_too_large) return too_large();
  return std::nullopt;
}

Extracted<json> json_value(const Request& req) {
  return json_body<json>(req, [](std::string_view text) -> std::expected<json, BodyError> {
    json value = json::parse(text, nullptr, false);
    if (value.is_discarded()) return std::unexpected(BodyError{BodyError::Kind::syntax, "invalid JSON"});
    return value;
  });
}

}  // namespace kalvex::http
