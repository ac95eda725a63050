// The multipart/form-data reader: bodies written by hand where the bytes
// matter, and forms that libcurl builds and sends to a real server.
#include <gtest/gtest.h>

#include <curl/curl.h>

#include <string>
#include <vector>

#include "http_test_support.hpp"
#include "kalvexcore-http/multipart.hpp"

namespace kalvex::http {
namespace {

using boost::asio::awaitable;

struct ReadField {
  std::string name;
  std::optional<std::string> file_name;
  std::optional<std::string> content_type;
  std::string data;
};

// Reads every field's content; the error text when the reader fails.
std::expected<std::vector<ReadField>, std::string> read_all(std::string_view body, std::string boundary) {
  MultipartReader reader(body, std::move(boundary));
  std::vector<ReadField> out;
  while (true) {
    auto field = reader.next_field();
    if (!field) return std::unexpected(field.error());
    if (!*field) return out;
    auto data = reader.bytes();
    if (!data) return std::unexpected(data.error());
    out.push_back({(*field)->name, (*field)->file_name, (*field)->content_type, std::string(*data)});
  }
}

TEST(Multipart, BoundaryOfTheContentType) {
  struct Case {
    const char* content_type;
    std::optional<std::string> boundary;
  } cases[] = {
      {"multipart/form-data; boundary=abc", "abc"},
      {"Multipart/Form-Data;boundary=\"a b;c\"", "a b;c"},
      {"multipart/form-data; charset=utf-8; BOUNDARY=----x", "----x"},
      {"multipart/form-data", std::nullopt},
      {"multipart/form-data; boundary=", std::nullopt},
      {"multipart/mixed; boundary=abc", std::nullopt},
      {"application/json", std::nullopt},
      {"multipart/form-data; boundary=\"a\r\nb\"", std::nullopt},
      {"multipart/form-data; boundary=\"trailing \"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(multipart_boundary(c.content_type), c.boundary) << c.content_type;
  EXPECT_EQ(multipart_boundary("multipart/form-data; boundary=" + std::string(70, 'b')), std::string(70, 'b'));
  EXPECT_EQ(multipart_boundary("multipart/form-data; boundary=" + std::string(71, 'b')), std::nullopt);
}

TEST(Multipart, ReadsFieldsInOrderWithTheirHeaders) {
  using namespace std::string_literals;
  const std::string body =
      "preamble to ignore\r\n"s +
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"file\"; filename=\"C:\\Users\\me\\a.txt\"\r\n"
      "Content-Type: text/plain\r\n"
      "\r\n"
      "line one\r\n--XyZnot a delimiter\r\n\r\n"
      "--XyZ  \r\n"
      "content-disposition: form-data; name=file_name\r\n"
      "\r\n"
      "\r\n"
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"euro\"; filename=\"plain.txt\"; filename*=UTF-8''%E2%82%AC.txt\r\n"
      "\r\n"
      "\x00\xff binary\r\n"s +
      "--XyZ--\r\n"
      "epilogue\r\n--XyZ\r\n";
  auto fields = read_all(body, "XyZ");
  ASSERT_TRUE(fields) << fields.error();
  ASSERT_EQ(fields->size(), 3u);
  EXPECT_EQ((*fields)[0].name, "file");
  EXPECT_EQ((*fields)[0].file_name, "C:\\Users\\me\\a.txt");
  EXPECT_EQ((*fields)[0].content_type, "text/plain");
  EXPECT_EQ((*fields)[0].data, "line one\r\n--XyZnot a delimiter\r\n");
  EXPECT_EQ((*fields)[1].name, "file_name");
  EXPECT_EQ((*fields)[1].file_name, std::nullopt);
  EXPECT_EQ((*fields)[1].data, "");
  EXPECT_EQ((*fields)[2].file_name, "\xE2\x82\xAC.txt");
  EXPECT_EQ((*fields)[2].data, std::string("\x00\xff binary", 9));
}

TEST(Multipart, SkipsUnreadContentAndReadsEachFieldOnce) {
  const std::string body =
      "--b\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nskipped\r\n"
      "--b\r\nContent-Disposition: form-data; name=\"t\"\r\n\r\nbad \xC3 text\r\n--b--";
  MultipartReader reader(body, "b");
  auto a = reader.next_field();
  ASSERT_TRUE(a && *a);
  EXPECT_EQ((*a)->name, "a");
  auto t = reader.next_field();
  ASSERT_TRUE(t && *t);
  EXPECT_EQ((*t)->name, "t");
  EXPECT_EQ(reader.text(), "bad \xEF\xBF\xBD text");
  EXPECT_FALSE(reader.bytes());  // already read
  auto end = reader.next_field();
  ASSERT_TRUE(end);
  EXPECT_FALSE(*end);
  EXPECT_FALSE(*reader.next_field());  // stays at the end
}

// A text field is decoded by the charset its own Content-Type names; the
// form's type says nothing about it.
TEST(Multipart, TextFollowsTheFieldsOwnCharset) {
  using namespace std::string_literals;
  struct Case {
    const char* name;
    std::optional<std::string> content_type;
    std::string bytes;
    std::string text;
  } cases[] = {
      {"none: UTF-8", std::nullopt, "caf\xC3\xA9", "caf\u00e9"},
      {"none: a bad byte", std::nullopt, "caf\xE9", "caf\uFFFD"},
      {"a type without charset", "text/plain", "caf\xE9", "caf\uFFFD"},
      {"latin-1", "text/plain; charset=ISO-8859-1", "fran\xE7" "ais \xBF\xA0", "fran\u00e7ais \u00bf\u00a0"},
      {"latin-1, quoted, any case", "Text/Plain;CHARSET=\"latin1\"", "\xE9t\xE9", "\u00e9t\u00e9"},
      {"windows-1252", "text/plain; charset=windows-1252", "\x80 \x93q\x94", "\u20ac \u201cq\u201d"},
      {"windows-1252: an unassigned byte", "text/plain; charset=windows-1252", "a\x81" "b", "a\uFFFD" "b"},
      {"utf-16 little-endian by its BOM", "text/plain; charset=utf-16", "\xFF\xFE" "d\0\xE9\0\xAC\x20"s, "d\u00e9\u20ac"},
      {"utf-16 big-endian by its BOM", "text/plain; charset=UTF-16", "\xFE\xFF\0" "d\0\xE9"s, "d\u00e9"},
      // A bad unit of a wide set costs that unit only: what follows keeps its
      // alignment and the byte order its BOM gave.
      {"utf-16: a lone surrogate", "text/plain; charset=utf-16", "\xFF\xFE" "a\0\0\xDC" "b\0c\0"s, "a\uFFFDbc"},
      {"utf-16: an odd byte at the end", "text/plain; charset=utf-16le", "a\0b\0c"s, "ab\uFFFD"},
      {"utf-32: a unit past the last code point", "text/plain; charset=utf-32le",
       "a\0\0\0\0\0\x11\0" "b\0\0\0"s, "a\uFFFDb"},
      {"utf-8 named", "text/plain; charset=utf-8", "caf\xC3\xA9 \xFF", "caf\u00e9 \uFFFD"},
      {"an unknown charset: UTF-8", "text/plain; charset=x-no-such-set", "caf\xC3\xA9 \xE9", "caf\u00e9 \uFFFD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string body = "--b\r\nContent-Disposition: form-data; name=\"t\"\r\n";
    if (c.content_type) body += "Content-Type: " + *c.content_type + "\r\n";
    body += "\r\n" + c.bytes + "\r\n--b--\r\n";
    MultipartReader reader(body, "b");
    auto field = reader.next_field();
    ASSERT_TRUE(field && *field);
    EXPECT_EQ(reader.text(), c.text);
  }
  // Each field by its own type: a latin-1 field does not make the next one latin-1.
  const std::string two =
      "--b\r\nContent-Disposition: form-data; name=\"a\"\r\nContent-Type: text/plain; charset=latin1\r\n\r\n\xE9"
      "\r\n--b\r\nContent-Disposition: form-data; name=\"b\"\r\n\r\n\xC3\xA9\r\n--b--";
  MultipartReader reader(two, "b");
  ASSERT_TRUE(reader.next_field());
  EXPECT_EQ(reader.text(), "\u00e9");
  ASSERT_TRUE(reader.next_field());
  EXPECT_EQ(reader.text(), "\u00e9");
}

TEST(Multipart, MalformedStreamsFailWithADescription) {
  struct Case {
    const char* what;
    std::string body;
    std::size_t fields_before;  // fields read whole before the failure
    const char* message_part;
  } cases[] = {
      {"no boundary at all", "just text", 0, "no boundary"},
      {"empty body", "", 0, "no boundary"},
      {"ends in the headers", "--b\r\nContent-Disposition: form-data; name=a\r\n", 0, "headers"},
      {"no closing boundary", "--b\r\nContent-Disposition: form-data; name=a\r\n\r\ndata", 0, "incomplete field data"},
      {"second field unclosed",
       "--b\r\nContent-Disposition: form-data; name=a\r\n\r\nx\r\n--b\r\nContent-Disposition: form-data; name=c\r\n\r\ny",
       1, "incomplete field data"},
      {"header without a colon", "--b\r\nnot a header\r\n\r\nx\r\n--b--", 0, "malformed field header"},
      {"no disposition", "--b\r\nContent-Type: text/plain\r\n\r\nx\r\n--b--", 0, "Content-Disposition"},
      {"boundary then garbage only", "--bx\r\n", 0, "no boundary"},
      {"headers too large", "--b\r\nX-Long: " + std::string(20000, 'a') + "\r\n\r\nx\r\n--b--", 0, "too large"},
  };
  for (const auto& c : cases) {
    MultipartReader reader(c.body, "b");
    std::size_t read = 0;
    std::string error;
    while (true) {
      auto field = reader.next_field();
      if (!field) {
        error = field.error();
        break;
      }
      ASSERT_TRUE(*field) << c.what << ": ended without an error";
      auto data = reader.bytes();
      if (!data) {
        error = data.error();
        break;
      }
      ++read;
    }
    EXPECT_EQ(read, c.fields_before) << c.what;
    EXPECT_NE(error.find(c.message_part), std::string::npos) << c.what << ": " << error;
    EXPECT_FALSE(reader.next_field()) << c.what << ": a failed reader must keep failing";
  }
}

// A form as libcurl writes it, read by a handler behind the real server.
TEST(Multipart, ReadsWhatLibcurlSendsAndRefusesOthersBeforeReading) {
  RouteGroup routes;
  RouteOptions small;
  small.body_limit = 1024;
  auto handler = [](Request& req) -> awaitable<Response> {
    auto form = MultipartReader::from(req);
    if (!form) co_return std::move(form.error());
    std::string out;
    while (true) {
      auto field = form->next_field();
      if (!field) co_return Response::text(400, "multipart error: " + field.error());
      if (!*field) break;
      auto data = form->bytes();
      if (!data) co_return Response::text(400, "failed to read: " + data.error());
      out += (*field)->name + "|" + (*field)->file_name.value_or("-") + "|" + (*field)->content_type.value_or("-") +
             "|" + std::to_string(data->size()) + "\n";
    }
    co_return Response::text(200, out);
  };
  routes.post("/upload", handler).post("/small", handler, small);
  test::TestServer server(std::move(routes));

  auto send_form = [&](const std::string& path, std::size_t file_bytes) {
    CURL* curl = curl_easy_init();
    curl_mime* mime = curl_mime_init(curl);
    const std::string data(file_bytes, '\0');
    curl_mimepart* part = curl_mime_addpart(mime);
    curl_mime_name(part, "file");
    curl_mime_data(part, data.data(), data.size());
    curl_mime_filename(part, "report.pdf");
    curl_mime_type(part, "application/pdf");
    part = curl_mime_addpart(mime);
    curl_mime_name(part, "conversation_id");
    curl_mime_data(part, "  c1 ", CURL_ZERO_TERMINATED);
    std::string response;
    long status = 0;
    const std::string url = server.url(path);
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_MIMEPOST, mime);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char* p, size_t s, size_t n, void* out) {
      static_cast<std::string*>(out)->append(p, s * n);
      return s * n;
    });
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &response);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 20L);
    const CURLcode rc = curl_easy_perform(curl);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_mime_free(mime);
    curl_easy_cleanup(curl);
    EXPECT_EQ(rc, CURLE_OK);
    return std::make_pair(status, response);
  };

  const auto [status, body] = send_form("/upload", 300000);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(body, "file|report.pdf|application/pdf|300000\nconversation_id|-|-|5\n");

  const auto [small_status, small_body] = send_form("/small", 4096);
  EXPECT_EQ(small_status, 413);
  EXPECT_EQ(small_body, "length limit exceeded");

  for (const char* ct : {"Content-Type: application/json", "Content-Type: multipart/form-data",
                         "Content-Type: multipart/form-data; boundary=\"\""}) {
    auto r = test::http("POST", server.url("/upload"), {ct}, std::string("--b\r\n"));
    EXPECT_EQ(r.status, 400) << ct;
    EXPECT_EQ(r.body, "Invalid `boundary` for `multipart/form-data` request") << ct;
  }
  auto broken = test::http("POST", server.url("/upload"), {"Content-Type: multipart/form-data; boundary=b"},
                           std::string("--b\r\nContent-Disposition: form-data; name=x\r\n\r\nno end"));
  EXPECT_EQ(broken.status, 400);
  EXPECT_EQ(broken.body.rfind("failed to read: incomplete field data", 0), 0u) << broken.body;
  server.stop();
}

}  // namespace
}  // namespace kalvex::http
