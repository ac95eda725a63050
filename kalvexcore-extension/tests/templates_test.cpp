// "${NAME}" templates, "@file:" references and asset paths.
#include "kalvexcore-extension/asset_paths.hpp"
#include "kalvexcore-extension/templates.hpp"
#include "support.hpp"

namespace kalvexcore_extension::testing {
namespace {

TEST(EnvTemplates, LenientAndStrict) {
  ScopedEnv env;
  env.set("HOME", "/home/u").set("PATH", "/usr/bin").set("WORK_ROOT", std::nullopt).set("NESTED", "${HOME}");
  env.set("JWT_SECRET", "server-secret").set("LATIN1", std::string("caf\xe9"));
  struct Case {
    const char* text;
    const char* lenient;
  };
  const Case cases[] = {
      {"--root=${WORK_ROOT}", "--root="},
      {"${HOME}/bin:${PATH}", "/home/u/bin:/usr/bin"},
      {"cost $5", "cost $5"},
      {"ends in $", "ends in $"},
      {"${}", "${}"},
      {"x${", "x${}"},
      {"x${HOME", "x/home/u"},
      {"$${HOME}", "$/home/u"},
      {"${NESTED}", "${HOME}"},
      {"${A:-x}", ""},
      {"${JWT_SECRET}", ""},
      {"${JWT_SECRET=x}", ""},
      {"${LATIN1}", ""},
      {"plain", "plain"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = resolve_env_templates(c.text, false);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, c.lenient);
  }
  for (const char* undefined : {"WORK_ROOT", "JWT_SECRET", "LATIN1"}) {
    auto r = resolve_env_templates(std::string("--root=${") + undefined + "}", true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), std::string("Undefined environment variable: ") + undefined);
  }
  EXPECT_EQ(*resolve_env_templates("${HOME}", true), "/home/u");
}

TEST(FileReference, ReadsFilesInsideTheFolderWhole) {
  TempDir root;
  const fs::path ext = root / "ext";
  root.write("ext/prompts/p.md", "line\n");
  root.write("ext/ data.json", "{\"a\": 1}\n");
  root.write("ext/prompts/d.json", "{\"a\": 1}");
  root.write("notes.txt", "outside");
  root.write("ext/latin1.md", std::string("caf\xe9"));
  fs::create_symlink(root / "notes.txt", ext / "out.md");

  struct Case {
    std::string text;
    std::string result;  // the content, or the error's text
    bool ok;
  };
  const std::vector<Case> cases = {
      {"@file:prompts/p.md", "line\n", true},
      {"@file: data.json", "{\"a\": 1}\n", true},  // nothing trimmed
      {"@file:prompts/d.json", "{\"a\": 1}", true},  // never parsed
      {"no reference", "no reference", true},
      {"", "", true},
      {"@FILE:prompts/p.md", "@FILE:prompts/p.md", true},
      {"see @file:prompts/p.md", "see @file:prompts/p.md", true},
      {"@file:", "File reference not found: @file: with empty path", false},
      {"@file:missing.md", "File reference not found: " + (ext / "missing.md").string(), false},
      {"@file: prompts/p.md", "File reference not found: " + (ext / " prompts/p.md").string(), false},
      {"@file:../notes.txt", "Path traversal detected: ../notes.txt", false},
      {"@file:../none.txt", "File reference not found: " + (ext / "../none.txt").string(), false},
      {"@file:out.md", "Path traversal detected: out.md", false},
      {"@file:latin1.md", "stream did not contain valid UTF-8", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = resolve_file_reference(c.text, ext);
    ASSERT_EQ(r.has_value(), c.ok) << (r ? *r : r.error().to_string());
    EXPECT_EQ(r ? *r : r.error().to_string(), c.result);
  }
}

TEST(AssetPaths, NormalFormAndUrls) {
  struct Case {
    const char* reference;
    std::optional<std::string> url;
  };
  const Case cases[] = {
      {"./img//logo.png/", "/api/extensions/demo/assets/img/logo.png"},
      {"img/a.png", "/api/extensions/demo/assets/img/a.png"},
      {"a/.../b c:d", "/api/extensions/demo/assets/a/.../b c:d"},
      {"img/../img/a.png", std::nullopt},
      {"../a.png", std::nullopt},
      {"/etc/passwd", std::nullopt},
      {"img\\a.png", std::nullopt},
      {"a\\b/c", std::nullopt},
      {"", std::nullopt},
      {"././/.", std::nullopt},
      {"https://cdn.example/a.png", "https://cdn.example/a.png"},
      {"http://", "http://"},
      {"HTTPS://x/y", "/api/extensions/demo/assets/HTTPS:/x/y"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reference);
    EXPECT_EQ(asset_paths::resolve_extension_asset_url("demo", c.reference), c.url);
    EXPECT_EQ(settings_tab::resolve_asset_url("demo", c.reference), c.url);
  }
  EXPECT_EQ(asset_paths::normalize_relative_asset_path("./a//b/"), fs::path("a/b"));
  EXPECT_EQ(asset_paths::normalized_asset_url_path("./a//b/"), "a/b");
  EXPECT_EQ(asset_paths::normalize_relative_asset_path("a/../b"), std::nullopt);
}

}  // namespace
}  // namespace kalvexcore_extension::testing
