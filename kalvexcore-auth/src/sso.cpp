#include "kalvexcore-auth/sso.hpp"

#include <curl/curl.h>

#include <memory>

#include "kalvexcore-common/blocking.hpp"
#include "kalvexcore-common/json.hpp"
#include "kalvexcore-common/record.hpp"
#include "kalvexcore-common/text.hpp"

namespace kalvex::auth {

namespace {

struct CurlCall {
  long status = 0;
  std::string body;
  std::string error;  // empty when the exchange completed
};

std::size_t append_body(char* data, std::size_t size, std::size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// curl_global_init is not thread-safe and leaves OpenSSL's per-thread state on its
// caller: run it at load time on the main thread, never first on a pool thread.
const bool g_curl_inited = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;

CurlCall post_json(const std::string& url, const std::string& body, std::chrono::milliseconds timeout) {
  CurlCall call;
  if (!g_curl_inited) {
    call.error = "the HTTP client could not be initialised";
    return call;
  }
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) {
    call.error = "the HTTP client could not be initialised";
    return call;
  }
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(
      curl_slist_append(nullptr, "Content-Type: application/json"), curl_slist_free_all);
  char error_buffer[CURL_ERROR_SIZE] = {};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, append_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &call.body);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_buffer);
  const CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    call.error = error_buffer[0] ? error_buffer : curl_easy_strerror(rc);
    return call;
  }
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &call.status);
  return call;
}

}  // namespace

std::string status_line_text(std::uint16_t status) {
  std::string_view reason;
  switch (status) {
    case 400: reason = "Bad Request"; break;
    case 401: reason = "Unauthorized"; break;
    case 402: reason = "Payment Required"; break;
    case 403: reason = "Forbidden"; break;
    case 404: reason = "Not Found"; break;
    case 405: reason = "Method Not Allowed"; break;
    case 408: reason = "Request Timeout"; break;
    case 409: reason = "Conflict"; break;
    case 410: reason = "Gone"; break;
    case 413: reason = "Payload Too Large"; break;
    case 415: reason = "Unsupported Media Type"; break;
    case 422: reason = "Unprocessable Entity"; break;
    case 429: reason = "Too Many Requests"; break;
    case 500: reason = "Internal Server Error"; break;
    case 501: reason = "Not Implemented"; break;
    case 502: reason = "Bad Gateway"; break;
    case 503: reason = "Service Unavailable"; break;
    case 504: reason = "Gateway Timeout"; break;
    case 300: reason = "Multiple Choices"; break;
    case 301: reason = "Moved Permanently"; break;
    case 302: reason = "Found"; break;
    case 303: reason = "See Other"; break;
    case 304: reason = "Not Modified"; break;
    case 307: reason = "Temporary Redirect"; break;
    case 308: reason = "Permanent Redirect"; break;
    case 100: reason = "Continue"; break;
    case 101: reason = "Switching Protocols"; break;
    case 102: reason = "Processing"; break;
    case 103: reason = "Early Hints"; break;
    case 200: reason = "OK"; break;
    case 201: reason = "Created"; break;
    case 202: reason = "Accepted"; break;
    case 203: reason = "Non-Authoritative Information"; break;
    case 204: reason = "No Content"; break;
    case 205: reason = "Reset Content"; break;
    case 206: reason = "Partial Content"; break;
    case 207: reason = "Multi-Status"; break;
    case 208: reason = "Already Reported"; break;
    case 226: reason = "IM Used"; break;
    case 305: reason = "Use Proxy"; break;
    case 406: reason = "Not Acceptable"; break;
    case 407: reason = "Proxy Authentication Required"; break;
    case 411: reason = "Length Required"; break;
    case 412: reason = "Precondition Failed"; break;
    case 414: reason = "URI Too Long"; break;
    case 416: reason = "Range Not Satisfiable"; break;
    case 417: reason = "Expectation Failed"; break;
    case 418: reason = "I'm a teapot"; break;
    case 421: reason = "Misdirected Request"; break;
    case 423: reason = "Locked"; break;
    case 424: reason = "Failed Dependency"; break;
    case 425: reason = "Too Early"; break;
    case 426: reason = "Upgrade Required"; break;
    case 428: reason = "Precondition Required"; break;
    case 431: reason = "Request Header Fields Too Large"; break;
    case 451: reason = "Unavailable For Legal Reasons"; break;
    case 505: reason = "HTTP Version Not Supported"; break;
    case 506: reason = "Variant Also Negotiates"; break;
    case 507: reason = "Insufficient Storage"; break;
    case 508: reason = "Loop Detected"; break;
    case 510: reason = "Not Extended"; break;
    case 511: reason = "Network Authentication Required"; break;
    default: break;
  }
  std::string out = std::to_string(status);
  if (!reason.empty()) out.append(" ").append(reason);
  return out;
}

HttpSsoVerifier::HttpSsoVerifier(std::string_view base_url, std::chrono::milliseconds timeout)
    : base_url_(base_url), timeout_(timeout) {
  while (!base_url_.empty() && base_url_.back() == '/') base_url_.pop_back();
}

namespace {

// The coroutine itself has internal linkage: its frame holds a lambda.
boost::asio::awaitable<std::expected<std::string, SsoError>> verify_sso(std::string base_url,
                                                                       std::chrono::milliseconds timeout,
                                                                       std::string jwt, std::string device_id) {
  json request = json::object();
  request["device_id"] = std::move(device_id);
  request["jwt"] = std::move(jwt);
  const std::string body = dump_json(request);
  const std::string url = base_url + "/ras/verify-sso";
  CurlCall call = co_await kalvex::blocking([&] { return post_json(url, body, timeout); });
  if (!call.error.empty()) co_return std::unexpected(SsoError{SsoError::Kind::Upstream, 0, call.error});

  const auto status = static_cast<std::uint16_t>(call.status);
  const std::string text = kalvex::text::lossy_utf8(std::move(call.body));
  auto parsed = parse_json(text);
  if (status >= 200 && status <= 299) {
    if (parsed && parsed->is_object()) {
      auto data = parsed->find("data");
      if (data != parsed->end() && data->is_object()) {
        auto id = data->find("user_id");
        if (id != data->end() && id->is_string() && !id->get_ref<const std::string&>().empty())
          co_return id->get<std::string>();
      }
    }
    co_return std::unexpected(SsoError{SsoError::Kind::Upstream, 0, "unexpected empty payload from verify-sso"});
  }
  if (status == 401 || status == 402 || status == 403) {
    std::string message = status_line_text(status);
    if (parsed && parsed->is_object()) {
      auto t = parsed->find("text");
      if (t != parsed->end() && t->is_string()) message = t->get<std::string>();
    }
    co_return std::unexpected(SsoError{SsoError::Kind::Rejected, status, std::move(message)});
  }
  co_return std::unexpected(
      SsoError{SsoError::Kind::Upstream, 0, "verify-sso returned " + status_line_text(status)});
}

}  // namespace

boost::asio::awaitable<std::expected<std::string, SsoError>> HttpSsoVerifier::verify(std::string jwt,
                                                                                    std::string device_id) {
  return verify_sso(base_url_, timeout_, std::move(jwt), std::move(device_id));
}

}  // namespace kalvex::auth
