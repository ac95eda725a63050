// Header lists, query decoding and response constructors: the parts of the
// request and response types that need no network code.
#include <algorithm>

#include "kalvexcore-http/headers.hpp"
#include "kalvexcore-http/request.hpp"
#include "kalvexcore-http/response.hpp"

namespace kalvex::http {

namespace {
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

bool iequals(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

bool is_visible_text(std::string_view value) noexcept {
  return std::all_of(value.begin(), value.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 32 && c <= 126);
  });
}

std::optional<std::string_view> Headers::first(std::string_view name) const {
  for (const auto& [n, v] : entries_)
    if (iequals(n, name)) return std::string_view(v);
  return std::nullopt;
}

std::optional<std::string_view> Headers::first_text(std::string_view name) const {
  auto v = first(name);
  if (v && !is_visible_text(*v)) return std::nullopt;
  return v;
}

std::vector<std::string_view> Headers::all(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [n, v] : entries_)
    if (iequals(n, name)) out.emplace_back(v);
  return out;
}

bool Headers::contains(std::string_view name) const { return first(name).has_value(); }

std::vector<std::string_view> split_list(std::string_view value) {
  std::vector<std::string_view> out;
  for (;;) {
    const auto comma = value.find(',');
    std::string_view item = value.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (!item.empty()) out.push_back(item);
    if (comma == std::string_view::npos) return out;
    value.remove_prefix(comma + 1);
  }
}

bool Headers::has_token(std::string_view name, std::string_view token) const {
  for (const auto& [n, v] : entries_) {
    if (!iequals(n, name)) continue;
    for (std::string_view item : split_list(v))
      if (iequals(item, token)) return true;
  }
  return false;
}

void Headers::set(std::string_view name, std::string value) {
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return iequals(e.first, name); });
  if (it == entries_.end()) {
    entries_.emplace_back(std::string(name), std::move(value));
    return;
  }
  it->second = std::move(value);
  entries_.erase(std::remove_if(std::next(it), entries_.end(), [&](const Entry& e) { return iequals(e.first, name); }),
                 entries_.end());
}

void Headers::append(std::string name, std::string value) { entries_.emplace_back(std::move(name), std::move(value)); }

std::size_t Headers::erase(std::string_view name) {
  const auto before = entries_.size();
  entries_.erase(std::remove_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return iequals(e.first, name); }),
                 entries_.end());
  return before - entries_.size();
}

std::string percent_decode(std::string_view text, bool plus_as_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%' && i + 2 < text.size()) {
      const int hi = hex_value(text[i + 1]);
      const int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(plus_as_space && c == '+' ? ' ' : c);
  }
  return out;
}

std::string percent_encode(std::string_view text, bool space_as_plus) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out.push_back(ch);
    } else if (c == ' ' && space_as_plus) {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0f]);
    }
  }
  return out;
}

Params parse_query(std::string_view query) {
  Params out;
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (piece.empty()) continue;
    const auto eq = piece.find('=');
    if (eq == std::string_view::npos) {
      out.emplace_back(percent_decode(piece, true), std::string{});
    } else {
      out.emplace_back(percent_decode(piece.substr(0, eq), true), percent_decode(piece.substr(eq + 1), true));
    }
  }
  return out;
}

Response Response::empty(std::uint16_t status) {
  Response r;
  r.status = status;
  return r;
}

Response Response::text(std::uint16_t status, std::string body) {
  Response r;
  r.status = status;
  r.headers.append("content-type", "text/plain; charset=utf-8");
  r.body = std::move(body);
  return r;
}

Response Response::json_text(std::uint16_t status, std::string body) {
  Response r;
  r.status = status;
  r.headers.append("content-type", "application/json");
  r.body = std::move(body);
  return r;
}

Response Response::streaming(std::uint16_t status, std::string content_type, BodyProducer producer) {
  Response r;
  r.status = status;
  r.headers.append("content-type", std::move(content_type));
  r.stream = std::move(producer);
  return r;
}

Response Response::sse(BodyProducer producer) {
  Response r = streaming(200, "text/event-stream", std::move(producer));
  r.headers.append("cache-control", "no-cache");
  return r;
}

Response Response::from(HttpResponse response) {
  Response r;
  r.status = response.status;
  r.headers.reserve(response.headers.size());
  for (auto& [name, value] : response.headers) r.headers.append(std::move(name), std::move(value));
  r.body = std::move(response.body);
  if (response.api_error) r.extensions.insert(std::move(*response.api_error));
  return r;
}

std::string sse_event(std::string_view event, std::string_view data, std::string_view id) {
  std::string out;
  out.reserve(data.size() + event.size() + id.size() + 24);
  if (!event.empty()) out.append("event: ").append(event).append("\n");
  if (!id.empty()) out.append("id: ").append(id).append("\n");
  // Every line of the data becomes its own data line; CR, LF and CRLF all end
  // a line in the event-stream format, so all three are split on.
  std::size_t start = 0;
  for (;;) {
    const auto end = data.find_first_of("\r\n", start);
    out.append("data: ").append(data.substr(start, end == std::string_view::npos ? end : end - start)).append("\n");
    if (end == std::string_view::npos) break;
    start = end + ((data[end] == '\r' && end + 1 < data.size() && data[end + 1] == '\n') ? 2 : 1);
  }
  out.append("\n");
  return out;
}

}  // namespace kalvex::http
