// Images for the previews: local files and a few remote image hosts, both
// handed back as data URLs.
#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>

#include "kalvexcore-common/base64.hpp"
#include "kalvexcore-common/fs.hpp"
#include "kalvexcore-common/log.hpp"
#include "kalvexcore-common/text.hpp"
#include "kalvexcore-file/service.hpp"
#include "kalvexcore-runtime/async_http.hpp"
#include "mime.hpp"
#include "service_detail.hpp"

namespace kalvexcore_file {

namespace fs = std::filesystem;
namespace http_client = kalvexcore_runtime::http_client;

namespace {

constexpr std::string_view kImagesLog = "kalvexcore_file::images";
constexpr std::size_t kMaxRemoteImageBytes = 5242880;  // 5 MiB

constexpr std::array<std::string_view, 7> kImageHosts = {
    "github.com",
    "raw.githubusercontent.com",
    "camo.githubusercontent.com",
    "avatars.githubusercontent.com",
    "objects.githubusercontent.com",
    "user-images.githubusercontent.com",
    "repository-images.githubusercontent.com",
};

std::string data_url(std::string_view type, std::string_view bytes) {
  return "data:" + std::string(type) + ";base64," +
         kalvex::base64::encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::string type_of_name(std::string_view name) {
  const fs::path p{std::string(name)};
  const std::string ext = p.extension().native();
  if (ext.size() > 1 && kalvex::text::is_utf8(ext))
    if (auto t = detail::mime_for_extension(std::string_view(ext).substr(1))) return std::string(*t);
  return "application/octet-stream";
}

std::string_view reason_phrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 410: return "Gone";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

FileResult<std::string> get_image_base64_sync(const fs::path& path, const Roots& roots) {
  const std::string shown = path_safety::text(path);
  auto opened = path_safety::open_for_reading(path, roots);
  std::expected<std::string, std::error_code> bytes = std::unexpected(opened ? std::error_code() : opened.error());
  if (opened) bytes = kalvex::read_to_end(opened->fd.get());
  if (!bytes) return std::unexpected(FileError::not_found("cannot read image '" + shown + "': " + os_error(bytes.error())));
  return data_url(type_of_name(path.filename().native()), *bytes);
}

struct ParsedUrl {
  std::string scheme;
  std::string host;
  std::string path;
};

std::expected<ParsedUrl, std::string> parse_url(const std::string& url) {
  CURLU* u = curl_url();
  if (!u) return std::unexpected(std::string("out of memory"));
  ParsedUrl out;
  const CURLUcode rc = curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) {
    curl_url_cleanup(u);
    return std::unexpected(std::string(curl_url_strerror(rc)));
  }
  auto part = [&](CURLUPart which) {
    char* v = nullptr;
    std::string s;
    if (curl_url_get(u, which, &v, 0) == CURLUE_OK && v) s = v;
    curl_free(v);
    return s;
  };
  out.scheme = part(CURLUPART_SCHEME);
  out.host = part(CURLUPART_HOST);
  out.path = part(CURLUPART_PATH);
  curl_url_cleanup(u);
  for (char& c : out.scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (char& c : out.host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

std::string placeholder_svg_data_url() {
  static const std::string url = data_url(
      "image/svg+xml",
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"200\" height=\"200\" viewBox=\"0 0 200 200\">"
      "<rect width=\"200\" height=\"200\" fill=\"#f0f0f0\"/>"
      "<text x=\"100\" y=\"96\" text-anchor=\"middle\" fill=\"#999\" font-family=\"sans-serif\" font-size=\"14\">"
      "Image Unavailable</text></svg>");
  return url;
}

Async<std::string> FileService::get_image_base64(std::string path, std::optional<std::string> workspace) {
  if (auto e = path_safety::reject_traversal(path)) co_return std::unexpected(std::move(*e));
  auto p = path_safety::validate_path_with_extra_root(path, allowed_roots_, workspace);
  if (!p) co_return std::unexpected(std::move(p.error()));
  Roots roots = allowed_roots_;
  if (workspace) roots.emplace_back(*workspace);
  auto work = [p = std::move(*p), roots = std::move(roots)] { return get_image_base64_sync(p, roots); };
  co_return co_await detail::on_pool<std::string>("image base64", std::move(work));
}

boost::asio::awaitable<std::string> FileService::fetch_remote_image(std::string url) {
  auto parsed = parse_url(url);
  std::string reason;
  if (!parsed) {
    reason = "invalid URL '" + kalvex::text::lossy_utf8(url) + "': " + parsed.error();
  } else if (parsed->scheme != "http" && parsed->scheme != "https") {
    reason = "unsupported protocol '" + parsed->scheme + "', only HTTP/HTTPS allowed";
  } else if (std::find(kImageHosts.begin(), kImageHosts.end(), parsed->host) == kImageHosts.end()) {
    reason = "host '" + (parsed->host.empty() ? std::string("unknown") : parsed->host) +
             "' is not in the allowed image host list";
  }
  if (!reason.empty()) {
    kalvex::log::warn(kImagesLog, "remote image rejected: " + reason);
    co_return placeholder_svg_data_url();
  }
  http_client::ClientSettings settings;
  settings.timeout = std::chrono::seconds(30);
  const http_client::AsyncHttpClient client(std::move(settings));
  http_client::Request request;
  request.url = url;
  request.max_redirects = 5;
  request.public_peers_after_redirect = true;
  request.resolve = options_.test_resolve;
  const std::string shown = kalvex::text::lossy_utf8(url);
  auto response = co_await client.send(std::move(request));
  if (!response) {
    kalvex::log::warn(kImagesLog, "remote image fetch failed for '" + shown + "': " + response.error().text);
    co_return placeholder_svg_data_url();
  }
  const int status = response->status();
  if (status < 200 || status > 299) {
    std::string phrase(reason_phrase(status));
    kalvex::log::warn(kImagesLog, "remote image fetch returned status " + std::to_string(status) +
                                (phrase.empty() ? "" : " " + phrase) + " for '" + shown + "'");
    co_return placeholder_svg_data_url();
  }
  if (auto length = response->header("content-length")) {
    std::uint64_t declared = 0;
    bool number = !length->empty();
    for (char c : *length) {
      if (c < '0' || c > '9' || declared > (1ull << 60)) {
        number = false;
        break;
      }
      declared = declared * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (number && declared > kMaxRemoteImageBytes) {
      kalvex::log::warn(kImagesLog, "remote image too large (" + std::to_string(declared) + " bytes) for '" + shown + "'");
      co_return placeholder_svg_data_url();
    }
  }
  std::string type;
  auto content_type = response->header("content-type");
  bool visible = content_type.has_value();
  if (content_type)
    for (char c : *content_type)
      if (!(c == '\t' || (c >= 32 && c < 127))) visible = false;
  if (visible) {
    std::string_view v = content_type->substr(0, content_type->find(';'));
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    type = std::string(v);
  } else {
    type = type_of_name(parsed->path);
  }
  // One byte over the limit is enough to know the body is too large; it is
  // not read further.
  auto body = co_await response->read_to_end(kMaxRemoteImageBytes);
  if (!body) {
    if (body.error().text == "response body is too large")
      kalvex::log::warn(kImagesLog, "remote image body too large (more than " + std::to_string(kMaxRemoteImageBytes) +
                                  " bytes) for '" + shown + "'");
    else
      kalvex::log::warn(kImagesLog, "failed to read remote image body for '" + shown + "': " + body.error().text);
    co_return placeholder_svg_data_url();
  }
  co_return data_url(type, *body);
}

}  // namespace kalvexcore_file
