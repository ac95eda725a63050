#pragma once
// Helpers of the extension tests: scratch extension folders, manifest
// parsing that fails the test with the error's text, and the resolved
// contributions as JSON for comparison with expected files.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "kalvex-testing/fixtures.hpp"
#include "kalvexcore-common/json.hpp"
#include "kalvexcore-extension/manifest.hpp"
#include "kalvexcore-extension/resolvers.hpp"

namespace kalvexcore_extension::testing {

namespace fs = std::filesystem;
using kalvex::json;
using kalvex::testkit::LogCapture;
using kalvex::testkit::ScopedEnv;
using kalvex::testkit::TempDir;

inline std::string read_text_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline fs::path fixtures_dir() { return fs::path(KALVEX_EXTENSION_FIXTURES); }

// The text of the error a manifest is refused with ("" when it is accepted).
inline std::string refusal(std::string_view text, const std::optional<fs::path>& dir = std::nullopt) {
  auto m = manifest::parse_manifest_inner(text, dir);
  return m ? std::string() : m.error().to_string();
}

inline ExtensionManifest parsed(std::string_view text, const std::optional<fs::path>& dir = std::nullopt) {
  auto m = manifest::parse_manifest_inner(text, dir);
  EXPECT_TRUE(m) << (m ? std::string() : m.error().to_string());
  return m ? std::move(*m) : ExtensionManifest{};
}

inline LoadedExtension loaded(ExtensionManifest manifest, const fs::path& dir, bool enabled = true) {
  LoadedExtension e;
  e.state.name = manifest.name;
  e.state.last_version = manifest.version;
  e.state.enabled = enabled;
  e.manifest = std::move(manifest);
  e.directory = dir.string();
  return e;
}

// A manifest with only the given contributions (a JSON object text).
inline std::string with_contributes(std::string_view contributes, std::string_view name = "demo") {
  return R"({"name":")" + std::string(name) + R"(","version":"1.0.0","contributes":)" + std::string(contributes) + "}";
}

// What a test compares: every list of the record, members by name.
json to_json(const ResolvedContributions& c);

// One member of a zip written by libarchive's writer (the file types are
// libarchive's AE_IF* values).
inline constexpr unsigned kZipFile = 0100000;
inline constexpr unsigned kZipLink = 0120000;
struct HubZipEntry {
  HubZipEntry(std::string n, std::string d = {}, unsigned t = kZipFile, std::string l = {}, unsigned p = 0644)
      : name(std::move(n)), data(std::move(d)), type(t), link(std::move(l)), perm(p) {}
  std::string name;
  std::string data;
  unsigned type = kZipFile;
  std::string link;
  unsigned perm = 0644;
};
void hub_zip(const fs::path& path, const std::vector<HubZipEntry>& entries);

}  // namespace kalvexcore_extension::testing
