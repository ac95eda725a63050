#include "kalvexcore-http/multipart.hpp"

#include <utility>
#include <vector>

#include "kalvexcore-http/charset.hpp"

namespace kalvex::http {

namespace {

// Headers of one field beyond this are refused: nothing legitimate comes close,
// and it keeps a body of header lines from being parsed as one field.
constexpr std::size_t kMaxFieldHeaderBytes = 16 * 1024;

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

struct Param {
  std::string_view key;
  std::string_view value;
};

// "type; a=1; b="x; y"" -> the parameters after the first ';'. Quoted values
// run to the next quote: browsers send a file name's backslashes as they are
// (a Windows path) and percent-encode quotes, so no escape is undone here.
std::vector<Param> header_params(std::string_view value) {
  std::vector<Param> out;
  std::size_t i = value.find(';');
  while (i != std::string_view::npos && i < value.size()) {
    ++i;  // past ';'
    const std::size_t key_end = value.find_first_of("=;", i);
    const std::string_view key =
        trim_blanks(value.substr(i, key_end == std::string_view::npos ? std::string_view::npos : key_end - i));
    if (key_end == std::string_view::npos || value[key_end] == ';') {
      if (!key.empty()) out.push_back({key, {}});
      i = key_end;
      continue;
    }
    std::size_t v = key_end + 1;
    while (v < value.size() && (value[v] == ' ' || value[v] == '\t')) ++v;
    if (v < value.size() && value[v] == '"') {
      const std::size_t close = value.find('"', v + 1);
      if (close == std::string_view::npos) {
        out.push_back({key, value.substr(v + 1)});
        break;
      }
      out.push_back({key, value.substr(v + 1, close - v - 1)});
      i = value.find(';', close + 1);
    } else {
      const std::size_t end = value.find(';', v);
      out.push_back({key, trim_blanks(value.substr(v, end == std::string_view::npos ? std::string_view::npos : end - v))});
      i = end;
    }
  }
  return out;
}

bool is_token_char(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (u <= 32 || u >= 127) return false;
  return std::string_view("()<>@,;:\\\"/[]?={}").find(c) == std::string_view::npos;
}

// "UTF-8''%E2%82%AC.txt" (an extended parameter value): the decoded bytes.
std::optional<std::string> extended_value(std::string_view v) {
  const auto first = v.find('\'');
  if (first == std::string_view::npos) return std::nullopt;
  const auto second = v.find('\'', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  return percent_decode(v.substr(second + 1));
}

}  // namespace

std::optional<std::string> multipart_boundary(std::string_view content_type) {
  const std::string_view mime = trim_blanks(content_type.substr(0, content_type.find(';')));
  if (!iequals(mime, "multipart/form-data")) return std::nullopt;
  for (const auto& p : header_params(content_type)) {
    if (!iequals(p.key, "boundary")) continue;
    // 1 to 70 characters, not ending in a blank; a line break could never be
    // matched as a delimiter line.
    if (p.value.empty() || p.value.size() > 70 || p.value.back() == ' ') return std::nullopt;
    for (char c : p.value)
      if (static_cast<unsigned char>(c) < 32 || static_cast<unsigned char>(c) >= 127) return std::nullopt;
    return std::string(p.value);
  }
  return std::nullopt;
}

Extracted<MultipartReader> MultipartReader::from(const Request& req) {
  if (req.body_too_large) return std::unexpected(Response::text(413, "length limit exceeded"));
  const auto ct = req.headers.first("content-type");
  auto boundary = ct ? multipart_boundary(*ct) : std::nullopt;
  if (!boundary) return std::unexpected(Response::text(400, "Invalid `boundary` for `multipart/form-data` request"));
  return MultipartReader(req.body, std::move(*boundary));
}

MultipartReader::MultipartReader(std::string_view body, std::string boundary)
    : body_(body), delimiter_("\r\n--" + boundary) {}

namespace {

// True when a boundary text ending before `p` makes a delimiter line: "--"
// (the closing one) or blanks and a line break follow it.
bool ends_delimiter(std::string_view body, std::size_t p) {
  if (body.substr(p, 2) == "--") return true;
  while (p < body.size() && (body[p] == ' ' || body[p] == '\t')) ++p;
  return body.substr(p, 2) == "\r\n";
}

// Where a delimiter line ("\r\n--boundary" ...) starts at or after `from`,
// npos when none does. A boundary text followed by anything else is content.
std::size_t find_delimiter(std::string_view body, std::string_view delimiter, std::size_t from) {
  while (true) {
    const std::size_t at = body.find(delimiter, from);
    if (at == std::string_view::npos || ends_delimiter(body, at + delimiter.size())) return at;
    from = at + 1;
  }
}

}  // namespace

std::expected<std::size_t, std::string> MultipartReader::content_end() {
  const std::size_t at = find_delimiter(body_, delimiter_, pos_);
  if (at == std::string_view::npos) {
    failed_ = "incomplete field data: the body ends before the closing boundary";
    return std::unexpected(*failed_);
  }
  return at;
}

std::expected<std::optional<MultipartField>, std::string> MultipartReader::next_field() {
  if (failed_) return std::unexpected(*failed_);
  if (done_) return std::nullopt;
  std::size_t p = 0;  // just after the boundary text of the delimiter line
  if (!started_) {
    // The first delimiter may open the body without a line break before it.
    const std::string_view opening = std::string_view(delimiter_).substr(2);
    if (body_.starts_with(opening) && ends_delimiter(body_, opening.size())) {
      p = opening.size();
    } else {
      const std::size_t at = find_delimiter(body_, delimiter_, 0);
      if (at == std::string_view::npos) {
        failed_ = "incomplete multipart stream: no boundary found in the body";
        return std::unexpected(*failed_);
      }
      p = at + delimiter_.size();
    }
    started_ = true;
  } else {
    if (in_field_) {
      auto end = content_end();
      if (!end) return std::unexpected(end.error());
      pos_ = *end;
      in_field_ = false;
    }
    p = pos_ + delimiter_.size();
  }

  if (body_.substr(p, 2) == "--") {
    done_ = true;
    return std::nullopt;
  }
  while (p < body_.size() && (body_[p] == ' ' || body_[p] == '\t')) ++p;
  p += 2;  // the delimiter line's break (checked by find_delimiter)

  // Field headers up to the empty line.
  std::size_t headers_end;
  std::string_view block;
  if (body_.substr(p, 2) == "\r\n") {
    headers_end = p + 2;
  } else {
    const std::size_t blank = body_.find("\r\n\r\n", p);
    if (blank == std::string_view::npos) {
      failed_ = "incomplete field headers: the body ends inside a field's headers";
      return std::unexpected(*failed_);
    }
    if (blank - p > kMaxFieldHeaderBytes) {
      failed_ = "field headers are too large";
      return std::unexpected(*failed_);
    }
    block = body_.substr(p, blank - p);
    headers_end = blank + 4;
  }

  MultipartField field;
  while (!block.empty()) {
    const std::size_t eol = block.find("\r\n");
    const std::string_view line = block.substr(0, eol);
    block = eol == std::string_view::npos ? std::string_view{} : block.substr(eol + 2);
    const std::size_t colon = line.find(':');
    bool ok = colon != std::string_view::npos && colon > 0;
    for (std::size_t i = 0; ok && i < colon; ++i) ok = is_token_char(line[i]);
    if (!ok) {
      failed_ = "malformed field header line";
      return std::unexpected(*failed_);
    }
    field.headers.append(std::string(line.substr(0, colon)), std::string(trim_blanks(line.substr(colon + 1))));
  }
  const auto disposition = field.headers.first("content-disposition");
  if (!disposition) {
    failed_ = "a field has no Content-Disposition header";
    return std::unexpected(*failed_);
  }
  std::optional<std::string> extended_name;
  for (const auto& param : header_params(*disposition)) {
    if (iequals(param.key, "name")) field.name = std::string(param.value);
    else if (iequals(param.key, "filename")) field.file_name = std::string(param.value);
    else if (iequals(param.key, "filename*")) extended_name = extended_value(param.value);
  }
  if (extended_name) field.file_name = std::move(extended_name);
  if (auto ct = field.headers.first("content-type")) field.content_type = std::string(*ct);

  content_type_ = field.content_type;
  pos_ = headers_end;
  in_field_ = true;
  return std::optional<MultipartField>(std::move(field));
}

std::expected<std::string_view, std::string> MultipartReader::bytes() {
  if (failed_) return std::unexpected(*failed_);
  if (!in_field_) return std::unexpected(std::string("no field content to read"));
  auto end = content_end();
  if (!end) return std::unexpected(end.error());
  const std::string_view data = body_.substr(pos_, *end - pos_);
  pos_ = *end;
  in_field_ = false;
  return data;
}

std::expected<std::string, std::string> MultipartReader::text() {
  auto data = bytes();
  if (!data) return std::unexpected(data.error());
  return decode_text(content_type_, std::string(*data));
}

}  // namespace kalvex::http
