#pragma once
// The two envelopes of every JSON route: ApiResponse for a success and
// ErrorResponse (the same record as ApiError's body) for a failure.
#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "kalvexcore-common/error.hpp"
#include "kalvexcore-common/http_response.hpp"
#include "kalvexcore-common/record.hpp"

namespace kalvex::api {

// {"success": true, "data", "message"}: the data left out when the slot is
// empty, the message when absent. With T = Empty a filled slot is written as
// "data": null; with T = std::optional<U> a filled slot holding nothing too.
template <class T = Empty>
struct ApiResponse {
  bool success = true;
  std::optional<T> data;
  std::optional<std::string> message;

  // A data response: "success" true, the data, no message.
  static ApiResponse ok(T value) {
    ApiResponse r;
    r.data = std::move(value);
    return r;
  }

  // A message-only response: "success" true and the message, no data.
  static ApiResponse message_only(std::string text)
    requires std::same_as<T, Empty>
  {
    ApiResponse r;
    r.message = std::move(text);
    return r;
  }

  // The envelope as a JSON answer (the status of a success is normally 200).
  HttpResponse into_response(std::uint16_t status = 200) const {
    return HttpResponse::json_body(status, to_json_text(*this));
  }

  friend bool operator==(const ApiResponse&, const ApiResponse&) = default;
};

template <class T>
const record::RecordInfo& kalvex_record_info(record::Tag<ApiResponse<T>>) {
  return record::describe_once<ApiResponse<T>>("ApiResponse", [](record::Builder<ApiResponse<T>>& f) {
    using R = ApiResponse<T>;
    f.field(&R::success, "success");
    f.field(&R::data, "data");
    f.field(&R::message, "message");
  });
}

extern template struct ApiResponse<Empty>;
extern template const record::RecordInfo& kalvex_record_info(record::Tag<ApiResponse<Empty>>);

// {"success": false, "error", "code", "details"}, built directly by code that
// answers without an ApiError; create() and create_with_details() build it.
using ErrorResponse = ErrorBody;

}  // namespace kalvex::api
