// The embedded logo table and the logo route through a real server.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "http_test_support.hpp"
#include "kalvexcore-assets/assets.hpp"

namespace kalvexcore_assets {
namespace {

namespace fs = std::filesystem;
namespace ht = kalvex::http::test;

std::string file_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(LogoAssets, EveryFileOfTheFolderIsEmbeddedByItsName) {
  const fs::path root(KALVEX_LOGO_SOURCE_DIR);
  std::size_t files = 0;
  std::size_t svg = 0;
  std::size_t png = 0;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    ++files;
    const std::string key = fs::relative(entry.path(), root).generic_string();
    (entry.path().extension() == ".svg" ? svg : png) += 1;
    const auto bytes = LogoAssets::get(key);
    ASSERT_TRUE(bytes) << key;
    EXPECT_EQ(*bytes, file_bytes(entry.path())) << key;
  }
  EXPECT_EQ(files, 64u);
  EXPECT_EQ(LogoAssets::count(), 64u);
  EXPECT_EQ(svg, 59u);
  EXPECT_EQ(png, 5u);
  EXPECT_TRUE(LogoAssets::get("brand\\kalvex.svg"));
  EXPECT_FALSE(LogoAssets::get("AI-CLOUD/poe.svg"));
  EXPECT_EQ(LogoAssets::get("ai-major/vantorel-robot.svg"), LogoAssets::get("brand/vantorel-robot.svg"));
}

TEST(LogoAssets, IfNoneMatch) {
  const std::string etag = "\"abc\"";
  struct Case {
    std::optional<std::string> header;
    bool matches;
  };
  const std::vector<Case> cases = {
      {std::nullopt, false},        {"\"abc\"", true},           {"*", true},
      {"W/\"abc\"", false},         {"\"x\", \"y\",\t\"abc\" ", true}, {"\"x\"", false},
      {"\"abc\"\x01", false},       {"\"abc\"\xc3\xa9", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AssetService::etag_matches(c.header, etag), c.matches) << c.header.value_or("(none)");
  }
}

TEST(LogoAssets, PathRules) {
  const AssetService service;
  struct Case {
    std::string path;
    std::optional<LogoLookupError::Kind> error;
  };
  const std::vector<Case> cases = {
      {"./ai-cloud/./poe.svg", std::nullopt}, {"ai-cloud//poe.svg", std::nullopt},
      {".", LogoLookupError::Kind::RejectedPath}, {"", LogoLookupError::Kind::RejectedPath},
      {"brand/../brand/kalvex.svg", LogoLookupError::Kind::RejectedPath}, {"/brand/kalvex.svg", LogoLookupError::Kind::RejectedPath},
      {"brand\\kalvex.svg", LogoLookupError::Kind::RejectedPath}, {"C:/x.svg", LogoLookupError::Kind::RejectedPath},
      {"ai-cloud/POE.svg", LogoLookupError::Kind::NotFound},
  };
  for (const auto& c : cases) {
    const auto got = service.get_logo(c.path);
    EXPECT_EQ(got ? std::nullopt : std::optional(got.error().kind), c.error) << c.path;
  }
  const auto rejected = service.get_logo("../x");
  ASSERT_FALSE(rejected);
  EXPECT_EQ(rejected.error().message, "Asset path escapes logos root: ../x");
}

class LogoRoute : public ::testing::Test {
 protected:
  ht::TestServer server_{asset_routes(AssetRouterState::make_default())};
  ht::HttpResult get(std::string_view path, std::vector<std::string> headers = {}) {
    return ht::http("GET", server_.url(path), headers);
  }
};

TEST_F(LogoRoute, ServesWithEtagAndNotModified) {
  auto r = get("/api/assets/logos/brand/kalvex.svg");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, *LogoAssets::get("brand/kalvex.svg"));
  EXPECT_GT(r.body.size(), 19000u);
  EXPECT_EQ(r.header("content-type"), "image/svg+xml");
  EXPECT_EQ(r.header("cache-control"), "public, max-age=31536000, immutable");
  const auto etag = r.header("etag");
  ASSERT_TRUE(etag);
  EXPECT_EQ(etag->size(), 66u);
  EXPECT_EQ(etag->front(), '"');

  for (const std::string& value : {*etag, std::string("*"), "\"other\", " + *etag}) {
    auto same = get("/api/assets/logos/brand/kalvex.svg", {"If-None-Match: " + value});
    EXPECT_EQ(same.status, 304) << value;
    EXPECT_TRUE(same.body.empty());
    EXPECT_EQ(same.header("etag"), etag);
    EXPECT_EQ(same.header("cache-control"), "public, max-age=31536000, immutable");
  }
  EXPECT_EQ(get("/api/assets/logos/brand/kalvex.svg", {"If-None-Match: W/" + *etag}).status, 200);
  EXPECT_EQ(get("/api/assets/logos/ai-china/minimax.png").header("content-type"), "image/png");
  EXPECT_EQ(get("/api/assets/logos/./ai-cloud/poe.svg").status, 200);
}

TEST_F(LogoRoute, RefusedAndUnknownPaths) {
  for (const char* path : {"/api/assets/logos/brand/%2E%2E/brand/kalvex.svg", "/api/assets/logos//brand/kalvex.svg",
                           "/api/assets/logos/brand%5Ckalvex.svg", "/api/assets/logos/c:brand/kalvex.svg"}) {
    auto r = get(path);
    EXPECT_EQ(r.status, 403) << path;
    EXPECT_NE(r.body.find("\"Forbidden.\""), std::string::npos) << path << r.body;
  }
  auto unknown = get("/api/assets/logos/AI-CLOUD/poe.svg");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_NE(unknown.body.find("Logo asset not found"), std::string::npos);
  EXPECT_EQ(get("/api/assets/logos/brand/none.svg").status, 404);
}

}  // namespace
}  // namespace kalvexcore_assets
