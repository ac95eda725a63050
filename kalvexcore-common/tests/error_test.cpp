#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "kalvexcore-common/error.hpp"

namespace kalvex {
namespace {

// ---------------------------------------------------------------------------
// Every variant: status, exact body and log form.

struct VariantCase {
  const char* name;
  ApiError error;
  std::uint16_t status;
  const char* body;
  const char* log;
};

void PrintTo(const VariantCase& c, std::ostream* os) { *os << c.name; }

class ApiErrorVariant : public ::testing::TestWithParam<VariantCase> {};

TEST_P(ApiErrorVariant, AnswersWithStatusBodyAndLogForm) {
  const auto& tc = GetParam();
  const HttpResponse r = tc.error.into_response();
  EXPECT_EQ(r.status, tc.status);
  EXPECT_EQ(tc.error.status(), tc.status);
  EXPECT_EQ(r.body, tc.body);
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(tc.error.to_string(), tc.log);
  ASSERT_TRUE(r.api_error.has_value());
  const json body = json::parse(r.body);
  EXPECT_EQ(r.api_error->public_message, body["error"]);
  EXPECT_EQ(r.api_error->code, body["code"]);
  EXPECT_EQ(tc.error.public_message(), body["error"]);
  EXPECT_EQ(tc.error.code(), body["code"].get<std::string>());
  EXPECT_EQ(tc.error.error_details().has_value(), body.contains("details"));
}

INSTANTIATE_TEST_SUITE_P(
    AllVariants, ApiErrorVariant,
    ::testing::Values(
        VariantCase{"NotFound", ApiError::not_found("no such team"), 404,
                    R"({"success":false,"error":"no such team","code":"NOT_FOUND"})", "Not found: no such team"},
        VariantCase{"BadRequest", ApiError::bad_request("bad name"), 400,
                    R"({"success":false,"error":"bad name","code":"BAD_REQUEST"})", "Bad request: bad name"},
        VariantCase{"PayloadTooLarge", ApiError::payload_too_large("17 MB"), 413,
                    R"({"success":false,"error":"Request body is too large.","code":"PAYLOAD_TOO_LARGE"})",
                    "Payload too large: 17 MB"},
        VariantCase{"UnsupportedMediaType", ApiError::unsupported_media_type("text/plain"), 415,
                    R"({"success":false,"error":"Unsupported media type.","code":"UNSUPPORTED_MEDIA_TYPE"})",
                    "Unsupported media type: text/plain"},
        VariantCase{"Unauthorized", ApiError::unauthorized("token expired"), 401,
                    R"({"success":false,"error":"token expired","code":"UNAUTHORIZED"})",
                    "Unauthorized: token expired"},
        VariantCase{"Forbidden", ApiError::forbidden("user 7 is not the owner"), 403,
                    R"({"success":false,"error":"Forbidden.","code":"FORBIDDEN"})",
                    "Forbidden: user 7 is not the owner"},
        VariantCase{"PathOutsideSandboxBare", ApiError::path_outside_sandbox("/etc/passwd"), 403,
                    R"({"success":false,"error":"Path is outside the allowed sandbox.","code":"PATH_OUTSIDE_SANDBOX",)"
                    R"("details":{}})",
                    "Forbidden: /etc/passwd"},
        VariantCase{"PathOutsideSandboxFull", ApiError::path_outside_sandbox("/etc", "path", "read"), 403,
                    R"({"success":false,"error":"Path is outside the allowed sandbox.","code":"PATH_OUTSIDE_SANDBOX",)"
                    R"("details":{"field":"path","operation":"read"}})",
                    "Forbidden: /etc"},
        VariantCase{"PathOutsideSandboxOperationOnly", ApiError::path_outside_sandbox("/etc", std::nullopt, "write"),
                    403,
                    R"({"success":false,"error":"Path is outside the allowed sandbox.","code":"PATH_OUTSIDE_SANDBOX",)"
                    R"("details":{"operation":"write"}})",
                    "Forbidden: /etc"},
        VariantCase{"CsrfInvalid", ApiError::csrf_invalid("missing token"), 403,
                    R"({"success":false,"error":"missing token","code":"CSRF_INVALID"})", "CSRF invalid: missing token"},
        VariantCase{"Conflict", ApiError::conflict("name taken"), 409,
                    R"({"success":false,"error":"name taken","code":"CONFLICT"})", "Conflict: name taken"},
        VariantCase{"RateLimited", ApiError::rate_limited(), 429,
                    R"({"success":false,"error":"Rate limited","code":"RATE_LIMITED"})", "Rate limited"},
        VariantCase{"Internal", ApiError::internal("disk I/O error"), 500,
                    R"({"success":false,"error":"Internal server error.","code":"INTERNAL_ERROR"})",
                    "Internal error: disk I/O error"},
        VariantCase{"BadGateway", ApiError::bad_gateway("connection reset"), 502,
                    R"({"success":false,"error":"Upstream service unavailable.","code":"BAD_GATEWAY"})",
                    "Bad gateway: connection reset"},
        VariantCase{"Timeout", ApiError::timeout("30 s"), 504,
                    R"({"success":false,"error":"Request timed out.","code":"GATEWAY_TIMEOUT"})",
                    "Request timeout: 30 s"},
        VariantCase{"CustomWithoutDetails",
                    ApiError::custom("Config update in progress", "config_update_in_progress", 409), 409,
                    R"({"success":false,"error":"Config update in progress","code":"config_update_in_progress"})",
                    "Config update in progress"},
        VariantCase{"CustomWithDetails",
                    ApiError::custom("Team needs a runtime", "TEAM_RUNTIME_REQUIRED", 412,
                                     json::parse(R"({"team_id":"t1","b":[1]})")),
                    412,
                    R"({"success":false,"error":"Team needs a runtime","code":"TEAM_RUNTIME_REQUIRED",)"
                    R"("details":{"b":[1],"team_id":"t1"}})",
                    "Team needs a runtime"},
        VariantCase{"CustomWithNullDetails", ApiError::custom("m", "X", 400, json(nullptr)), 400,
                    R"({"success":false,"error":"m","code":"X","details":null})", "m"},
        VariantCase{"Unprocessable", ApiError::unprocessable("bad cron"), 422,
                    R"({"success":false,"error":"bad cron","code":"UNPROCESSABLE_ENTITY"})",
                    "Unprocessable entity: bad cron"},
        VariantCase{"ConversationArchived", ApiError::conversation_archived("c1 is archived"), 410,
                    R"({"success":false,"error":"c1 is archived","code":"CONVERSATION_ARCHIVED"})",
                    "Conversation archived: c1 is archived"},
        VariantCase{"WorkspacePathUnavailable", ApiError::workspace_path_unavailable("/tmp/w"), 400,
                    R"({"success":false,"error":"Workspace path is unavailable.","code":"WORKSPACE_PATH_UNAVAILABLE",)"
                    R"("details":{"field":"workspace","operation":"create","workspace_path":"/tmp/w"}})",
                    "Workspace path is unavailable: /tmp/w"},
        VariantCase{"WorkspacePathRuntimeUnavailable", ApiError::workspace_path_runtime_unavailable("/tmp/w"), 400,
                    R"({"success":false,"error":"Workspace path is unavailable at runtime.",)"
                    R"("code":"WORKSPACE_PATH_RUNTIME_UNAVAILABLE",)"
                    R"("details":{"field":"workspace","operation":"runtime","workspace_path":"/tmp/w"}})",
                    "Workspace path is unavailable during execution: /tmp/w"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ApiError, MessagesThatStayInTheLog) {
  // The client never sees the message of these variants.
  for (const ApiError& e : {ApiError::payload_too_large("secret"), ApiError::unsupported_media_type("secret"),
                            ApiError::forbidden("secret"), ApiError::path_outside_sandbox("secret"),
                            ApiError::internal("secret"), ApiError::bad_gateway("secret"), ApiError::timeout("secret")}) {
    EXPECT_EQ(e.into_response().body.find("secret"), std::string::npos) << e.to_string();
    EXPECT_NE(e.to_string().find("secret"), std::string::npos);
  }
}

TEST(ErrorBody, IsTheSameEnvelopeBuiltDirectly) {
  EXPECT_EQ(to_json_text(ErrorBody::create("boom", "MCP_TEST_FAILED")),
            R"({"success":false,"error":"boom","code":"MCP_TEST_FAILED"})");
  EXPECT_EQ(to_json_text(ErrorBody::create_with_details("boom", "X", json::array({1}))),
            R"({"success":false,"error":"boom","code":"X","details":[1]})");
  auto back = from_json_text<ErrorBody>(R"({"details":{"a":1},"code":"X","error":"e","success":false})");
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, ErrorBody::create_with_details("e", "X", json::parse(R"({"a":1})")));
}

// ---------------------------------------------------------------------------
// Request bodies that cannot be read.

struct Rename {
  std::string name;
};
KALVEX_RECORD(Rename);
KALVEX_RECORD_FIELDS(Rename) { f.field(&R::name, "name"); }

struct BodyCase {
  const char* name;
  std::optional<std::string_view> content_type;
  std::string body;
  std::size_t limit;
  std::uint16_t status;  // 0: read
  const char* error;
};

void PrintTo(const BodyCase& c, std::ostream* os) { *os << c.name; }

class JsonBody : public ::testing::TestWithParam<BodyCase> {};

TEST_P(JsonBody, IsReadOrRejected) {
  const auto& tc = GetParam();
  auto r = read_json_body<Rename>(tc.content_type, tc.body, tc.limit);
  if (tc.status == 0) {
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->name, "n");
    return;
  }
  ASSERT_FALSE(r);
  const HttpResponse resp = r.error().into_response();
  EXPECT_EQ(resp.status, tc.status);
  EXPECT_EQ(json::parse(resp.body)["error"], tc.error);
  EXPECT_EQ(r.error().message(), tc.error);
}

INSTANTIATE_TEST_SUITE_P(
    Mapping, JsonBody,
    ::testing::Values(
        BodyCase{"Json", "application/json", R"({"name":"n"})", 100, 0, ""},
        BodyCase{"JsonWithCharset", "application/json; charset=utf-8", R"({"name":"n"})", 100, 0, ""},
        BodyCase{"JsonUpperCase", "Application/JSON", R"({"name":"n"})", 100, 0, ""},
        BodyCase{"ProblemJson", "application/problem+json", R"({"name":"n"})", 100, 0, ""},
        BodyCase{"ExactlyAtLimit", "application/json", R"({"name":"n"})", 12, 0, ""},
        BodyCase{"TextPlain", "text/plain", R"({"name":"n"})", 100, 415, "Unsupported media type."},
        BodyCase{"NoContentType", std::nullopt, R"({"name":"n"})", 100, 415, "Unsupported media type."},
        BodyCase{"TextJson", "text/json", R"({"name":"n"})", 100, 415, "Unsupported media type."},
        BodyCase{"BareSuffix", "application/+json", R"({"name":"n"})", 100, 415, "Unsupported media type."},
        BodyCase{"JsonPrefixOnly", "application/jsonx", R"({"name":"n"})", 100, 415, "Unsupported media type."},
        BodyCase{"MediaTypeBeforeSize", "text/plain", std::string(500, ' '), 100, 415, "Unsupported media type."},
        BodyCase{"TooLarge", "application/json", R"({"name":"n"})", 11, 413, "Request body is too large."},
        BodyCase{"TooLargeAndBroken", "application/json", std::string(500, '{'), 100, 413,
                 "Request body is too large."},
        BodyCase{"TrailingComma", "application/json", R"({"name":"n",})", 100, 400, "Invalid JSON request body."},
        BodyCase{"MissingKey", "application/json", R"({"nom":"n"})", 100, 400, "Invalid JSON request body."},
        BodyCase{"DuplicateKey", "application/json", R"({"name":"n","name":"m"})", 100, 400,
                 "Invalid JSON request body."},
        BodyCase{"Empty", "application/json", "", 100, 400, "Invalid JSON request body."}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// ErrorChain

struct ChainError {
  std::string text;
  const ChainError* inner = nullptr;
  std::string to_string() const { return text; }
  const ChainError* cause() const { return inner; }
};

struct Outer {
  const std::runtime_error* inner;
  std::string to_string() const { return "open failed"; }
  const std::runtime_error* cause() const { return inner; }
};

TEST(ErrorChain, JoinsEachCauseWithAColon) {
  const ChainError c{"C"};
  const ChainError b{"B", &c};
  const ChainError a{"A", &b};
  EXPECT_EQ(ErrorChain(ChainError{"A"}).to_string(), "A");
  EXPECT_EQ(ErrorChain(ChainError{"A", &c}).to_string(), "A: C");
  EXPECT_EQ(ErrorChain(a).to_string(), "A: B: C");
  const std::runtime_error io("permission denied");
  EXPECT_EQ(ErrorChain(Outer{&io}).to_string(), "open failed: permission denied");
  EXPECT_EQ(ErrorChain(Outer{nullptr}).to_string(), "open failed");
  EXPECT_EQ(ErrorChain(ApiError::conflict("x")).to_string(), "Conflict: x");
}

// ---------------------------------------------------------------------------
// Workspace paths

class WorkspacePath : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("kalvex-ws-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::permissions(dir_ / "locked", std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(dir_);
  }
  std::string at(const std::string& name) const { return (dir_ / name).string(); }
  std::filesystem::path dir_;
};

using PathKind = WorkspacePathValidationError::Kind;

TEST_F(WorkspacePath, BlankIsEmpty) {
  for (std::string_view blank : {"", "   ", "\t\n", "\xe3\x80\x80 \xc2\xa0"}) {
    auto r = validate_workspace_path_availability(blank);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, PathKind::Empty);
  }
}

TEST_F(WorkspacePath, DirectoryAndLinkToDirectoryPass) {
  std::filesystem::create_directory(at("real"));
  std::filesystem::create_directory_symlink(at("real"), at("link"));
  EXPECT_EQ(validate_workspace_path_availability(at("real")), at("real"));
  EXPECT_EQ(validate_workspace_path_availability(at("link")), at("link"));
}

TEST_F(WorkspacePath, PathIsCheckedAndReturnedUntrimmed) {
  std::filesystem::create_directory(at("real"));
  auto leading = validate_workspace_path_availability(" " + at("real"));
  ASSERT_FALSE(leading);
  EXPECT_EQ(leading.error().kind, PathKind::NotFound);
  EXPECT_EQ(leading.error().path, " " + at("real"));
  std::filesystem::create_directory(at("spaced "));
  EXPECT_EQ(validate_workspace_path_availability(at("spaced ")), at("spaced "));
}

TEST_F(WorkspacePath, MissingFileAndDanglingLink) {
  std::ofstream(at("file")) << "x";
  std::filesystem::create_symlink(at("gone"), at("dangling"));
  auto missing = validate_workspace_path_availability(at("gone"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, PathKind::NotFound);
  auto file = validate_workspace_path_availability(at("file"));
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().kind, PathKind::NotDirectory);
  EXPECT_EQ(file.error().path, at("file"));
  auto dangling = validate_workspace_path_availability(at("dangling"));
  ASSERT_FALSE(dangling);
  EXPECT_EQ(dangling.error().kind, PathKind::NotFound);
}

TEST_F(WorkspacePath, OtherFailuresAreInaccessibleWithTheSystemMessage) {
  std::ofstream(at("file")) << "x";
  auto through_file = validate_workspace_path_availability(at("file") + "/sub");
  ASSERT_FALSE(through_file);
  EXPECT_EQ(through_file.error().kind, PathKind::Inaccessible);
  EXPECT_EQ(through_file.error().error, "Not a directory");

  std::filesystem::create_symlink(at("loop_b"), at("loop_a"));
  std::filesystem::create_symlink(at("loop_a"), at("loop_b"));
  auto loop = validate_workspace_path_availability(at("loop_a"));
  ASSERT_FALSE(loop);
  EXPECT_EQ(loop.error().kind, PathKind::Inaccessible);
  EXPECT_EQ(loop.error().error, "Too many levels of symbolic links");

  auto nul = validate_workspace_path_availability(at("file") + std::string("\0x", 2));
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().kind, PathKind::Inaccessible);
}

TEST_F(WorkspacePath, UnlistableDirectoryPassesButItsChildrenAreInaccessible) {
  std::filesystem::create_directories(at("locked/inner"));
  std::filesystem::permissions(at("locked"), std::filesystem::perms::none);
  EXPECT_EQ(validate_workspace_path_availability(at("locked")), at("locked"));
  if (::geteuid() == 0) GTEST_SKIP() << "root reads any directory";
  auto inner = validate_workspace_path_availability(at("locked/inner"));
  ASSERT_FALSE(inner);
  EXPECT_EQ(inner.error().kind, PathKind::Inaccessible);
  EXPECT_EQ(inner.error().error, "Permission denied");
}

}  // namespace
}  // namespace kalvex
