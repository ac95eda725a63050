#pragma once
// A reader of multipart/form-data bodies (uploads). The server has already
// read the whole body under the route's limit, so the reader walks it in
// place: fields one after another, each field's content read (or skipped)
// before the next one. A malformed stream is reported as a description the
// caller wraps in its own message ("multipart error: {}").
//
//   auto form = MultipartReader::from(req);
//   if (!form) co_return std::move(form.error());
//   while (true) {
//     auto field = form->next_field();
//     if (!field) return bad_request("multipart error: " + field.error());
//     if (!*field) break;
//     if ((*field)->name == "file") { auto data = form->bytes(); ... }
//   }
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "kalvexcore-http/extract.hpp"
#include "kalvexcore-http/headers.hpp"
#include "kalvexcore-http/request.hpp"

namespace kalvex::http {

struct MultipartField {
  std::string name;                        // the Content-Disposition "name", "" when absent
  std::optional<std::string> file_name;    // "filename" ("filename*" wins), bytes as sent
  std::optional<std::string> content_type; // the field's Content-Type, when given
  Headers headers;                         // all of the field's headers
};

// The boundary of a "multipart/form-data; boundary=..." content type, none
// when the type is another one or the boundary is missing or unusable.
std::optional<std::string> multipart_boundary(std::string_view content_type);

class MultipartReader {
 public:
  // Refuses before any field is read: 413 "length limit exceeded" when the
  // body was over the route's limit, 400 "Invalid `boundary` for
  // `multipart/form-data` request" without a multipart/form-data content
  // type carrying a boundary. The request must outlive the reader.
  static Extracted<MultipartReader> from(const Request& req);

  // Reads `body` in place (it must outlive the reader).
  MultipartReader(std::string_view body, std::string boundary);

  // The next field's headers, skipping what is left of the current field's
  // content; none after the closing delimiter. Once it failed, it keeps
  // failing.
  std::expected<std::optional<MultipartField>, std::string> next_field();

  // The current field's content. Fails when the field is not closed by a
  // delimiter or no field is current (each field's content is read once).
  std::expected<std::string_view, std::string> bytes();
  // The content as UTF-8 text, decoded by the charset of the field's own
  // Content-Type (UTF-8 when it names none or one the system does not know,
  // see charset.hpp); bytes that do not decode become U+FFFD.
  std::expected<std::string, std::string> text();

 private:
  std::expected<std::size_t, std::string> content_end();

  std::string_view body_;
  std::string delimiter_;  // "\r\n--" + boundary
  std::size_t pos_ = 0;    // start of the current field's content, or of the next delimiter
  bool started_ = false;   // the first delimiter was found
  bool in_field_ = false;  // a field is current and its content unread
  bool done_ = false;      // the closing delimiter was read
  std::optional<std::string> failed_;
  std::optional<std::string> content_type_;  // the current field's Content-Type
};

}  // namespace kalvex::http
