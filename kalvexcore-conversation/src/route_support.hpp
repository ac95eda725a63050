#pragma once
// What the two conversation route groups share: the envelopes, the query
// reader and the first two extraction steps of every handler.
#include <boost/asio/awaitable.hpp>

#include "api-types/response.hpp"
#include "kalvexcore-auth/layers.hpp"
#include "kalvexcore-conversation/error.hpp"
#include "kalvexcore-common/error.hpp"
#include "kalvexcore-http/extract.hpp"

namespace kalvexcore_conversation::route_support {

using Reply = boost::asio::awaitable<kalvex::http::Response>;

inline kalvex::http::Response fail(const ConversationError& e) {
  return kalvex::http::Response::from(e.to_api_error().into_response());
}

template <class T>
kalvex::http::Response ok(T data, std::uint16_t status = 200) {
  return kalvex::http::Response::from(kalvex::api::ApiResponse<T>::ok(std::move(data)).into_response(status));
}

// As ok(), written into a text of `size_hint` bytes reserved up front: a
// large answer (a page of stored contents) then grows its text once instead
// of being copied at every doubling.
template <class T>
kalvex::http::Response ok_reserved(T data, std::size_t size_hint) {
  std::string body;
  body.reserve(size_hint);
  kalvex::record::Codec<kalvex::api::ApiResponse<T>>::write(kalvex::api::ApiResponse<T>::ok(std::move(data)), body);
  return kalvex::http::Response::from(kalvex::HttpResponse::json_body(200, std::move(body)));
}

// {"success": true}
inline kalvex::http::Response ok_empty() {
  return kalvex::http::Response::from(kalvex::api::ApiResponse<>{}.into_response());
}

// A query record; a refusal is the plain 400 that the error normaliser turns
// into "Bad request.".
template <class T>
kalvex::http::Extracted<T> read_query(const kalvex::http::Request& req) {
  return kalvex::http::query<T>(req, [](const kalvex::http::Params& p) -> std::expected<T, std::string> {
    auto r = kalvex::from_query<T>(p);
    if (!r) return std::unexpected(r.error().to_string());
    return std::move(*r);
  });
}

// A record body the framework refuses by itself (plain text that the error
// normaliser turns into its envelope): 400 for text that is not JSON, 422 for
// JSON of the wrong shape.
template <class T>
kalvex::http::Extracted<T> plain_record_body(const kalvex::http::Request& req) {
  return kalvex::http::json_body<T>(req, [](std::string_view text) -> std::expected<T, kalvex::http::BodyError> {
    auto r = kalvex::from_json_text<T>(text);
    if (r) return std::move(*r);
    using Kind = kalvex::JsonReadError::Kind;
    const bool syntax = r.error().kind == Kind::Syntax || r.error().kind == Kind::TooDeep;
    return std::unexpected(kalvex::http::BodyError{
        syntax ? kalvex::http::BodyError::Kind::syntax : kalvex::http::BodyError::Kind::data, r.error().to_string()});
  });
}

}  // namespace kalvexcore_conversation::route_support

// The signed-in user (a copy: the request outlives no await of ours).
#define KALVEX_ROUTE_USER(name, req)                                                   \
  auto name##_ext = ::kalvex::http::extension<::kalvex::auth::CurrentUser>(req);     \
  if (!name##_ext) co_return std::move(name##_ext.error());                           \
  const ::kalvex::auth::CurrentUser name = name##_ext->get()

// One path segment by its placeholder name.
#define KALVEX_ROUTE_PATH(name, req, key)                          \
  auto name##_param = ::kalvex::http::path_param(req, key);        \
  if (!name##_param) co_return std::move(name##_param.error());    \
  std::string name = std::move(*name##_param)
