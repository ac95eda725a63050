#include "kalvexcore-runtime/http_client.hpp"

#include <curl/curl.h>

#include <mutex>

#include "kalvexcore-common/version.hpp"

namespace kalvexcore_runtime::http_client {

namespace {

// curl_global_init is not thread-safe, and it leaves OpenSSL's per-thread state on
// the thread that calls it; running it at load time on the main thread keeps it
// off the blocking pool's threads.
const CURLcode g_curl_init = curl_global_init(CURL_GLOBAL_DEFAULT);

struct Transfer {
  BodySink* sink = nullptr;
  CURL* curl = nullptr;
  bool started = false;
  bool aborted = false;
  bool stalled = false;
  std::optional<std::chrono::milliseconds> stall_limit;
  std::chrono::steady_clock::time_point last_data{};
  bool head_done = false;
};

void start_body(Transfer& t) {
  if (t.started) return;
  t.started = true;
  curl_off_t len = -1;
  std::optional<std::uint64_t> total;
  if (curl_easy_getinfo(t.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &len) == CURLE_OK && len >= 0) {
    total = static_cast<std::uint64_t>(len);
  }
  if (t.sink->on_start) t.sink->on_start(total);
}

size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t len = size * n;
  // The blank line that ends a response head; the body clock starts here.
  if (len <= 2 && (len == 0 || data[0] == '\r' || data[0] == '\n')) {
    t.head_done = true;
    t.last_data = std::chrono::steady_clock::now();
  }
  return len;
}

size_t on_write(char* data, size_t size, size_t n, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t len = size * n;
  start_body(t);
  t.last_data = std::chrono::steady_clock::now();
  if (t.sink->on_part && !t.sink->on_part(std::string_view(data, len))) {
    t.aborted = true;
    return CURL_WRITEFUNC_ERROR;
  }
  return len;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& t = *static_cast<Transfer*>(user);
  if (t.stall_limit && t.head_done && std::chrono::steady_clock::now() - t.last_data > *t.stall_limit) {
    t.stalled = true;
    return 1;
  }
  return 0;
}

}  // namespace

std::string user_agent() { return "kalvexcore/" + std::string(kalvex::kVersion); }

HttpClient::HttpClient(std::chrono::milliseconds connect_timeout, std::chrono::milliseconds overall_timeout)
    : connect_(connect_timeout), overall_(overall_timeout) {}

std::expected<HttpClient, std::string> build_http_client(std::chrono::milliseconds connect_timeout,
                                                         std::chrono::milliseconds overall_timeout) {
  if (g_curl_init != CURLE_OK) return std::unexpected("build http client: " + std::string(curl_easy_strerror(g_curl_init)));
  return HttpClient(connect_timeout, overall_timeout);
}

std::expected<void, HttpError> HttpClient::get_streaming(const std::string& url, BodySink& sink,
                                                         std::optional<std::chrono::milliseconds> stall_limit) const {
  CURL* curl = curl_easy_init();
  if (!curl) return std::unexpected(HttpError{HttpError::Kind::Other, 0, "failed to create a transfer"});
  Transfer t;
  t.sink = &sink;
  t.curl = curl;
  t.stall_limit = stall_limit;
  char errbuf[CURL_ERROR_SIZE] = {0};
  const std::string ua = user_agent();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_USERAGENT, ua.c_str());
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_.count()));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(overall_.count()));
  curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_write);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  const CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_off_t connected_us = 0;
  curl_easy_getinfo(curl, CURLINFO_CONNECT_TIME_T, &connected_us);
  if (rc == CURLE_OK) start_body(t);
  curl_easy_cleanup(curl);
  const std::string text = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
  switch (rc) {
    case CURLE_OK: return {};
    case CURLE_HTTP_RETURNED_ERROR: return std::unexpected(HttpError{HttpError::Kind::Status, static_cast<int>(status), text});
    case CURLE_ABORTED_BY_CALLBACK:
      if (t.stalled) return std::unexpected(HttpError{HttpError::Kind::Stalled, 0, text});
      return std::unexpected(HttpError{HttpError::Kind::Aborted, 0, text});
    case CURLE_WRITE_ERROR:
      if (t.aborted) return std::unexpected(HttpError{HttpError::Kind::Aborted, 0, text});
      return std::unexpected(HttpError{HttpError::Kind::Other, 0, text});
    case CURLE_OPERATION_TIMEDOUT:
      if (connected_us == 0 && status == 0) return std::unexpected(HttpError{HttpError::Kind::Connect, 0, text});
      return std::unexpected(HttpError{HttpError::Kind::Timeout, 0, text});
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return std::unexpected(HttpError{HttpError::Kind::Connect, 0, text});
    default: return std::unexpected(HttpError{HttpError::Kind::Other, 0, text});
  }
}

}  // namespace kalvexcore_runtime::http_client
