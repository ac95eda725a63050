#pragma once
// ApiError: the error of every HTTP handler. Each subsystem converts its own
// error into one of the 18 variants; turning it into a response fixes the
// status, the machine-readable code, the text the client sees and the details.
// Beside it: the answer to request bodies that cannot be read, ErrorChain for
// log fields, and the shared check that a workspace directory is usable.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "kalvexcore-common/http_response.hpp"
#include "kalvexcore-common/json.hpp"
#include "kalvexcore-common/record.hpp"

namespace kalvex {

// The error envelope: {"success": false, "error", "code", "details"}, the
// details left out when absent. ErrorResponse (api-types) is the same record.
struct ErrorBody {
  bool success = false;
  std::string error;
  std::string code;
  std::optional<json> details;

  static ErrorBody create(std::string error, std::string code);
  static ErrorBody create_with_details(std::string error, std::string code, json details);
  friend bool operator==(const ErrorBody&, const ErrorBody&) = default;
};
KALVEX_RECORD(ErrorBody);

class ApiError {
 public:
  enum class Kind : std::uint8_t {
    NotFound,
    BadRequest,
    PayloadTooLarge,
    UnsupportedMediaType,
    Unauthorized,
    Forbidden,
    PathOutsideSandbox,
    CsrfInvalid,
    Conflict,
    RateLimited,
    Internal,
    BadGateway,
    Timeout,
    Custom,
    Unprocessable,
    ConversationArchived,
    WorkspacePathUnavailable,
    WorkspacePathRuntimeUnavailable,
  };

  static ApiError not_found(std::string message);
  static ApiError bad_request(std::string message);
  static ApiError payload_too_large(std::string message);
  static ApiError unsupported_media_type(std::string message);
  static ApiError unauthorized(std::string message);
  static ApiError forbidden(std::string message);
  static ApiError path_outside_sandbox(std::string message, std::optional<std::string> field = std::nullopt,
                                       std::optional<std::string> operation = std::nullopt);
  static ApiError csrf_invalid(std::string message);
  static ApiError conflict(std::string message);
  static ApiError rate_limited();
  static ApiError internal(std::string message);
  static ApiError bad_gateway(std::string message);
  static ApiError timeout(std::string message);
  // A code of the caller's own ("TEAM_RUNTIME_REQUIRED", "config_update_in_progress").
  static ApiError custom(std::string message, std::string code, std::uint16_t status,
                         std::optional<json> details = std::nullopt);
  static ApiError unprocessable(std::string message);
  static ApiError conversation_archived(std::string message);
  static ApiError workspace_path_unavailable(std::string workspace_path);
  static ApiError workspace_path_runtime_unavailable(std::string workspace_path);

  Kind kind() const { return kind_; }
  std::uint16_t status() const;
  std::string_view code() const;
  // The variant's own message; the path for the two workspace variants; empty
  // for RateLimited.
  const std::string& message() const { return message_; }
  const std::optional<std::string>& field() const { return field_; }          // PathOutsideSandbox
  const std::optional<std::string>& operation() const { return operation_; }  // PathOutsideSandbox

  // The "error" text the client sees; for several variants a fixed text, so
  // that internal messages reach only the log.
  std::string public_message() const;
  // The "details" value, absent for most variants.
  std::optional<json> error_details() const;
  // The log form ("Not found: {message}").
  std::string to_string() const;

  ErrorBody body() const;
  // Status, content-type application/json, the error envelope as body, and the
  // public message and code attached for the access log.
  HttpResponse into_response() const;

  friend bool operator==(const ApiError&, const ApiError&) = default;

 private:
  ApiError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  Kind kind_;
  std::string message_;
  std::optional<std::string> field_;
  std::optional<std::string> operation_;
  std::string code_;  // Custom
  std::uint16_t status_ = 0;  // Custom
  std::optional<json> details_;  // Custom
};

// ---------------------------------------------------------------------------
// Request bodies that cannot be read.

// Whether a Content-Type value names JSON: application/json, or an
// application type with the +json suffix (application/problem+json);
// parameters such as charset are ignored, names compare without case.
bool is_json_content_type(std::string_view content_type);

// The answer to a JSON request body that cannot be turned into the route's
// record, tested in this order: no JSON content type gives 415, a body over
// the limit 413, anything else 400 "Invalid JSON request body.". The read
// failure, when given, goes to the debug log with its path.
ApiError json_rejection(std::optional<std::string_view> content_type, std::size_t body_size,
                        std::size_t body_limit, const JsonReadError* read_error = nullptr);

// Reads a request body into a record, or gives the rejection above.
template <class T>
std::expected<T, ApiError> read_json_body(std::optional<std::string_view> content_type, std::string_view body,
                                          std::size_t body_limit) {
  if (!content_type || !is_json_content_type(*content_type) || body.size() > body_limit)
    return std::unexpected(json_rejection(content_type, body.size(), body_limit));
  auto value = from_json_text<T>(body);
  if (!value) return std::unexpected(json_rejection(content_type, body.size(), body_limit, &value.error()));
  return std::move(*value);
}

// ---------------------------------------------------------------------------
// ErrorChain: an error's own text, then ": " and the text of each underlying
// cause in turn. An error type takes part through `to_string()` (or by being
// a std::exception) and, when it can have a cause, `cause()` returning a
// pointer to it (null when there is none); causes may be of other types.

class ErrorChain {
 public:
  template <class E>
  explicit ErrorChain(const E& error) : head_(Link::of(&error)) {}

  std::string to_string() const;

 private:
  struct Link {
    const void* error = nullptr;
    std::string (*text)(const void*) = nullptr;
    Link (*cause)(const void*) = nullptr;

    template <class E>
    static std::string text_of(const void* p) {
      const E& e = *static_cast<const E*>(p);
      if constexpr (requires { { e.to_string() } -> std::convertible_to<std::string>; }) {
        return e.to_string();
      } else if constexpr (std::is_base_of_v<std::exception, E>) {
        return e.what();
      } else {
        static_assert(std::is_convertible_v<const E&, std::string_view>,
                      "an error in an ErrorChain needs to_string() or what()");
        return std::string(std::string_view(e));
      }
    }
    template <class E>
    static Link cause_of(const void* p) {
      const E& e = *static_cast<const E*>(p);
      if constexpr (requires { e.cause(); }) {
        return of(e.cause());
      } else {
        return Link{};
      }
    }
    template <class E>
    static Link of(const E* e) {
      if (!e) return Link{};
      return Link{e, &text_of<E>, &cause_of<E>};
    }
  };
  Link head_;
};

// ---------------------------------------------------------------------------
// Workspace paths.

// {"field": "workspace", "operation": operation, "workspace_path": path}, the
// details of the two workspace variants.
json workspace_path_details(std::string_view workspace_path, std::string_view operation);

struct WorkspacePathValidationError {
  enum class Kind : std::uint8_t {
    Empty,         // blank after trimming white space
    NotFound,      // nothing exists at the path
    NotDirectory,  // something exists there but it is not a directory
    Inaccessible,  // asking for its file information failed otherwise
  };
  Kind kind = Kind::Empty;
  std::string path;   // untrimmed, as given; empty for Empty
  std::string error;  // Inaccessible: the operating system's message

  std::string to_string() const;
  friend bool operator==(const WorkspacePathValidationError&, const WorkspacePathValidationError&) = default;
};

// Returns the path unchanged (not trimmed) when it names a directory, following
// symbolic links; a directory that cannot be listed still passes. Asks the
// file system, so call it from blocking work.
std::expected<std::string, WorkspacePathValidationError> validate_workspace_path_availability(
    std::string_view path);

// The text of a failure caught from a group of tasks: the exception's
// message, or "unknown failure" for anything not derived from std::exception.
inline std::string exception_text(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "unknown failure";
  }
}

}  // namespace kalvex
