#pragma once
// Typed extractors: each reads one part of a request and gives either the
// value or the plain rejection response to answer with (the error
// normaliser turns those into the JSON error envelope).
//
//   auto id = path_param(req, "id");
//   if (!id) co_return std::move(id.error());
//   auto body = json_body<CreateTeam>(req, read_create_team);
//   if (!body) co_return std::move(body.error());
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "kalvexcore-common/error.hpp"
#include "kalvexcore-common/json.hpp"
#include "kalvexcore-http/request.hpp"
#include "kalvexcore-http/response.hpp"

namespace kalvex::http {

template <class T>
using Extracted = std::expected<T, Response>;

// Path parameter, percent-decoded. 400 when it does not decode to UTF-8;
// 500 when the route has no such parameter (a programming error).
Extracted<std::string> path_param(const Request& req, std::string_view name);

// Path parameter read by a parser: parse(text) returns std::optional<T>.
// 400 when the parser refuses it.
template <class T, class Parse>
Extracted<T> path_param(const Request& req, std::string_view name, Parse&& parse) {
  auto text = path_param(req, name);
  if (!text) return std::unexpected(std::move(text.error()));
  std::optional<T> value = std::invoke(std::forward<Parse>(parse), std::string_view(*text));
  if (!value) return std::unexpected(Response::text(400, "Invalid URL: cannot parse path parameter `" + std::string(name) + "`"));
  return std::move(*value);
}

// First decoded value of a query parameter.
std::optional<std::string> query_param(const Request& req, std::string_view name);

// The whole query read by a reader: read(const Params&) returns
// std::expected<T, std::string>; a refusal is a 400 with its text.
template <class T, class Reader>
Extracted<T> query(const Request& req, Reader&& read) {
  const Params params = req.query_params();
  std::expected<T, std::string> value = std::invoke(std::forward<Reader>(read), params);
  if (!value) return std::unexpected(Response::text(400, "Failed to deserialize query string: " + value.error()));
  return std::move(*value);
}

// First value of a header when it is visible text, else none.
std::optional<std::string_view> header(const Request& req, std::string_view name);

// The body as UTF-8 text. 413 when it was over the limit, 400 when not UTF-8.
Extracted<std::string_view> body_text(const Request& req);

// The raw body bytes. 413 when it was over the limit.
Extracted<std::string_view> body_bytes(const Request& req);

// Why a body reader refused a body: syntax (not JSON at all, 400) or data
// (JSON of the wrong shape, 422).
struct BodyError {
  enum class Kind { syntax, data };
  Kind kind;
  std::string message;
};

// 415 unless the Content-Type is application/json or application/<x>+json;
// 413 when the body was over the limit.
std::optional<Response> check_json_request(const Request& req);

// A JSON body read by a reader: read(std::string_view text) returns
// std::expected<T, BodyError>. Order of checks: content type (415), size
// (413), then the reader (400 or 422).
template <class T, class Reader>
Extracted<T> json_body(const Request& req, Reader&& read) {
  if (auto rejected = check_json_request(req)) return std::unexpected(std::move(*rejected));
  std::expected<T, BodyError> value = std::invoke(std::forward<Reader>(read), std::string_view(req.body));
  if (!value) {
    const bool syntax = value.error().kind == BodyError::Kind::syntax;
    return std::unexpected(Response::text(
        syntax ? 400 : 422, (syntax ? "Failed to parse the request body as JSON: "
                                    : "Failed to deserialize the JSON body into the target type: ") +
                                value.error().message));
  }
  return std::move(*value);
}

// A JSON body read as a record, refused with the shared error envelope
// (ApiError): 415 without a JSON content type, 413 over the limit, 400
// "Invalid JSON request body." for anything the record does not accept.
template <class T>
Extracted<T> record_body(const Request& req) {
  const auto content_type = req.headers.first("content-type");
  if (req.body_too_large) return std::unexpected(Response::from(json_rejection(content_type, 1, 0).into_response()));
  std::expected<T, ApiError> value = read_json_body<T>(content_type, req.body, req.body.size());
  if (!value) return std::unexpected(Response::from(value.error().into_response()));
  return std::move(*value);
}

// The body as a JSON value (any JSON document).
Extracted<json> json_value(const Request& req);

// A typed value that an outer layer attached to the request; 500 when none
// is there (the layer that provides it is missing).
template <class T>
Extracted<std::reference_wrapper<T>> extension(Request& req) {
  if (T* value = req.extensions.get<T>()) return std::ref(*value);
  return std::unexpected(Response::text(500, "Missing request extension"));
}

}  // namespace kalvex::http
