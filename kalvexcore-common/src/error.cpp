#include "kalvexcore-common/error.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "kalvexcore-common/log.hpp"
#include "kalvexcore-common/text.hpp"

namespace kalvex {

KALVEX_RECORD_FIELDS(ErrorBody) {
  f.field(&R::success, "success");
  f.field(&R::error, "error");
  f.field(&R::code, "code");
  f.field(&R::details, "details");
}

ErrorBody ErrorBody::create(std::string error, std::string code) {
  ErrorBody b;
  b.error = std::move(error);
  b.code = std::move(code);
  return b;
}

ErrorBody ErrorBody::create_with_details(std::string error, std::string code, json details) {
  ErrorBody b = create(std::move(error), std::move(code));
  b.details = std::move(details);
  return b;
}

// ---------------------------------------------------------------------------
// ApiError

namespace {

using K = ApiError::Kind;

struct VariantInfo {
  std::uint16_t status;
  std::string_view code;
  std::string_view fixed_public;  // empty: the variant's own message is sent
  std::string_view log_prefix;    // the log form is prefix + message
};

// Indexed by Kind; Custom and RateLimited are completed by hand.
constexpr VariantInfo kVariants[] = {
    {404, "NOT_FOUND", "", "Not found: "},
    {400, "BAD_REQUEST", "", "Bad request: "},
    {413, "PAYLOAD_TOO_LARGE", "Request body is too large.", "Payload too large: "},
    {415, "UNSUPPORTED_MEDIA_TYPE", "Unsupported media type.", "Unsupported media type: "},
    {401, "UNAUTHORIZED", "", "Unauthorized: "},
    {403, "FORBIDDEN", "Forbidden.", "Forbidden: "},
    {403, "PATH_OUTSIDE_SANDBOX", "Path is outside the allowed sandbox.", "Forbidden: "},
    {403, "CSRF_INVALID", "", "CSRF invalid: "},
    {409, "CONFLICT", "", "Conflict: "},
    {429, "RATE_LIMITED", "Rate limited", "Rate limited"},
    {500, "INTERNAL_ERROR", "Internal server error.", "Internal error: "},
    {502, "BAD_GATEWAY", "Upstream service unavailable.", "Bad gateway: "},
    {504, "GATEWAY_TIMEOUT", "Request timed out.", "Request timeout: "},
    {0, "", "", ""},
    {422, "UNPROCESSABLE_ENTITY", "", "Unprocessable entity: "},
    {410, "CONVERSATION_ARCHIVED", "", "Conversation archived: "},
    {400, "WORKSPACE_PATH_UNAVAILABLE", "Workspace path is unavailable.", "Workspace path is unavailable: "},
    {400, "WORKSPACE_PATH_RUNTIME_UNAVAILABLE", "Workspace path is unavailable at runtime.",
     "Workspace path is unavailable during execution: "},
};
static_assert(std::size(kVariants) == static_cast<std::size_t>(K::WorkspacePathRuntimeUnavailable) + 1);

const VariantInfo& variant_info(K kind) { return kVariants[static_cast<std::size_t>(kind)]; }

}  // namespace

ApiError ApiError::not_found(std::string m) { return ApiError(K::NotFound, std::move(m)); }
ApiError ApiError::bad_request(std::string m) { return ApiError(K::BadRequest, std::move(m)); }
ApiError ApiError::payload_too_large(std::string m) { return ApiError(K::PayloadTooLarge, std::move(m)); }
ApiError ApiError::unsupported_media_type(std::string m) { return ApiError(K::UnsupportedMediaType, std::move(m)); }
ApiError ApiError::unauthorized(std::string m) { return ApiError(K::Unauthorized, std::move(m)); }
ApiError ApiError::forbidden(std::string m) { return ApiError(K::Forbidden, std::move(m)); }
ApiError ApiError::csrf_invalid(std::string m) { return ApiError(K::CsrfInvalid, std::move(m)); }
ApiError ApiError::conflict(std::string m) { return ApiError(K::Conflict, std::move(m)); }
ApiError ApiError::rate_limited() { return ApiError(K::RateLimited, {}); }
ApiError ApiError::internal(std::string m) { return ApiError(K::Internal, std::move(m)); }
ApiError ApiError::bad_gateway(std::string m) { return ApiError(K::BadGateway, std::move(m)); }
ApiError ApiError::timeout(std::string m) { return ApiError(K::Timeout, std::move(m)); }
ApiError ApiError::unprocessable(std::string m) { return ApiError(K::Unprocessable, std::move(m)); }
ApiError ApiError::conversation_archived(std::string m) { return ApiError(K::ConversationArchived, std::move(m)); }

ApiError ApiError::path_outside_sandbox(std::string message, std::optional<std::string> field,
                                        std::optional<std::string> operation) {
  ApiError e(K::PathOutsideSandbox, std::move(message));
  e.field_ = std::move(field);
  e.operation_ = std::move(operation);
  return e;
}

ApiError ApiError::custom(std::string message, std::string code, std::uint16_t status, std::optional<json> details) {
  ApiError e(K::Custom, std::move(message));
  e.code_ = std::move(code);
  e.status_ = status;
  e.details_ = std::move(details);
  return e;
}

ApiError ApiError::workspace_path_unavailable(std::string path) {
  return ApiError(K::WorkspacePathUnavailable, std::move(path));
}

ApiError ApiError::workspace_path_runtime_unavailable(std::string path) {
  return ApiError(K::WorkspacePathRuntimeUnavailable, std::move(path));
}

std::uint16_t ApiError::status() const { return kind_ == K::Custom ? status_ : variant_info(kind_).status; }

std::string_view ApiError::code() const { return kind_ == K::Custom ? std::string_view(code_) : variant_info(kind_).code; }

std::string ApiError::public_message() const {
  const auto fixed = variant_info(kind_).fixed_public;
  return fixed.empty() ? message_ : std::string(fixed);
}

std::optional<json> ApiError::error_details() const {
  switch (kind_) {
    case K::PathOutsideSandbox: {
      json details = json::object();
      if (field_) details["field"] = *field_;
      if (operation_) details["operation"] = *operation_;
      return details;
    }
    case K::Custom:
      return details_;
    case K::WorkspacePathUnavailable:
      return workspace_path_details(message_, "create");
    case K::WorkspacePathRuntimeUnavailable:
      return workspace_path_details(message_, "runtime");
    default:
      return std::nullopt;
  }
}

std::string ApiError::to_string() const {
  if (kind_ == K::RateLimited) return std::string(variant_info(kind_).log_prefix);
  return std::string(variant_info(kind_).log_prefix) + message_;
}

ErrorBody ApiError::body() const {
  ErrorBody b = ErrorBody::create(public_message(), std::string(code()));
  b.details = error_details();
  return b;
}

HttpResponse ApiError::into_response() const {
  const ErrorBody b = body();
  HttpResponse r = HttpResponse::json_body(status(), to_json_text(b));
  r.api_error = ApiErrorLogContext{b.error, b.code};
  return r;
}

// ---------------------------------------------------------------------------
// JSON request bodies

namespace {

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& ch : out) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return out;
}

}  // namespace

bool is_json_content_type(std::string_view content_type) {
  const std::string media = ascii_lower(trim_ows(content_type.substr(0, content_type.find(';'))));
  if (media == "application/json") return true;
  constexpr std::string_view prefix = "application/";
  constexpr std::string_view suffix = "+json";
  return media.size() > prefix.size() + suffix.size() && media.starts_with(prefix) && media.ends_with(suffix) &&
         media.find('/', prefix.size()) == std::string::npos;
}

ApiError json_rejection(std::optional<std::string_view> content_type, std::size_t body_size, std::size_t body_limit,
                        const JsonReadError* read_error) {
  if (!content_type || !is_json_content_type(*content_type))
    return ApiError::unsupported_media_type("Unsupported media type.");
  if (body_size > body_limit) return ApiError::payload_too_large("Request body is too large.");
  if (read_error) {
    log::debug("kalvexcore::api::json_body", "request body refused",
               {{"path", read_error->path}, {"reason", read_error->message}});
  }
  return ApiError::bad_request("Invalid JSON request body.");
}

// ---------------------------------------------------------------------------
// ErrorChain

std::string ErrorChain::to_string() const {
  std::string out;
  Link link = head_;
  for (bool first = true; link.error; first = false) {
    if (!first) out += ": ";
    out += link.text(link.error);
    link = link.cause(link.error);
  }
  return out;
}

// ---------------------------------------------------------------------------
// Workspace paths

json workspace_path_details(std::string_view workspace_path, std::string_view operation) {
  json details = json::object();
  details["field"] = "workspace";
  details["operation"] = std::string(operation);
  details["workspace_path"] = std::string(workspace_path);
  return details;
}

std::string WorkspacePathValidationError::to_string() const {
  switch (kind) {
    case Kind::Empty:
      return "workspace path is empty";
    case Kind::NotFound:
      return "workspace path does not exist: " + path;
    case Kind::NotDirectory:
      return "workspace path is not a directory: " + path;
    case Kind::Inaccessible:
      return "workspace path is not accessible: " + path + ": " + error;
  }
  return "workspace path is unavailable";
}

std::expected<std::string, WorkspacePathValidationError> validate_workspace_path_availability(std::string_view path) {
  using E = WorkspacePathValidationError;
  if (text::is_blank(path)) return std::unexpected(E{E::Kind::Empty, {}, {}});
  std::string p(path);
  // The system call would stop at an embedded NUL and test another path.
  if (p.find('\0') != std::string::npos)
    return std::unexpected(E{E::Kind::Inaccessible, p, "file name contained an unexpected NUL byte"});
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) {
    const int err = errno;
    if (err == ENOENT) return std::unexpected(E{E::Kind::NotFound, p, {}});
    return std::unexpected(E{E::Kind::Inaccessible, p, std::generic_category().message(err)});
  }
  if (!S_ISDIR(st.st_mode)) return std::unexpected(E{E::Kind::NotDirectory, p, {}});
  return p;
}

}  // namespace kalvex
