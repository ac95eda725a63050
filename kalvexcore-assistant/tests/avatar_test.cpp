// Avatar texts and the managed avatar folder: classification, client inputs,
// copies of local images, what can be shown, the legacy normalisation and
// the removal of an assistant's files.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "assistant_test_support.hpp"
#include "kalvexcore-assistant/service/avatar.hpp"

namespace kalvexcore_assistant {
namespace {

using namespace testing;
using kalvex::testkit::LogCapture;
namespace fs = std::filesystem;

TEST(AvatarTexts, AreClassifiedForStorage) {
  struct Case {
    std::string source;
    std::optional<std::string> avatar;
    StoredAvatar expected;
  };
  const std::vector<Case> cases = {
      {"user", std::nullopt, {"none", std::nullopt}},
      {"user", "   ", {"none", std::nullopt}},
      {"user", " 🤖 ", {"emoji", "🤖"}},
      {"user", ".hidden", {"emoji", ".hidden"}},
      {"user", "word", {"emoji", "word"}},
      {"user", "pic.png", {"user_asset", "pic.png"}},
      {"user", " /tmp/a ", {"user_asset", "/tmp/a"}},
      {"builtin", "avatars/x.jpg", {"builtin_asset", "avatars/x.jpg"}},
      {"builtin", "✨", {"emoji", "✨"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.avatar.value_or("<none>"));
    EXPECT_EQ(serialize_avatar(c.source, c.avatar), c.expected);
  }
  EXPECT_EQ(parse_assistant_avatar_route("/api/assistants/ abc /avatar?v=3"), "abc");
  EXPECT_EQ(parse_assistant_avatar_route("http://h/api/assistants/x/avatar"), "x");
  EXPECT_EQ(parse_assistant_avatar_route("/api/assistants//avatar"), std::nullopt);
  EXPECT_EQ(parse_assistant_avatar_route("/api/assistants/x"), std::nullopt);
  EXPECT_TRUE(is_unsupported_direct_avatar_reference(" HTTPS://example.com/a.png"));
  EXPECT_TRUE(is_unsupported_direct_avatar_reference("data:image/png;base64,AA"));
  EXPECT_FALSE(is_unsupported_direct_avatar_reference("file:///a.png"));
  EXPECT_FALSE(is_avatar_file_id("../x"));
  EXPECT_FALSE(is_avatar_file_id("a\\b"));
  EXPECT_FALSE(is_avatar_file_id(std::string("a\0b", 3)));
  EXPECT_TRUE(is_avatar_file_id("custom-1-abcd"));
}

class AvatarFiles : public ::testing::Test {
 protected:
  AssistantStore store;
  std::shared_ptr<AssistantService> service = store.service();
  fs::path folder = service->avatar_folder();

  // The stored value of an accepted input ("<cleared>" for none).
  std::string input(std::string_view id, std::optional<std::string> avatar) {
    auto stored = service->normalize_user_avatar_input(id, avatar);
    if (!stored) return "error: " + stored.error().to_string();
    return stored->value_or("<cleared>");
  }
  std::string picture(const std::string& name, const std::string& bytes = "image") {
    return store.dir.write("pictures/" + name, bytes).string();
  }
};

TEST_F(AvatarFiles, ALocalImageIsCopiedUnderTheIdWithALowerCaseExtension) {
  auto stored = service->normalize_user_avatar_input("a", "file://" + picture("Face.PNG", "png-bytes"));
  ASSERT_TRUE(stored) << stored.error().to_string();
  EXPECT_EQ(*stored, "a.png");
  EXPECT_EQ(files_in(folder), std::set<std::string>{"a.png"});
  EXPECT_EQ(service->read_user_avatar_asset_by_filename(" a.png "), (AvatarAsset{"png-bytes", "png"}));

  // A jpg after the png leaves only the jpg.
  ASSERT_TRUE(service->normalize_user_avatar_input("a", picture("b.jpg")));
  EXPECT_EQ(files_in(folder), std::set<std::string>{"a.jpg"});
  // Sending back the URL handed out keeps the file.
  EXPECT_EQ(input("a", "/api/assistants/a/avatar?v=12"), "a.jpg");
  EXPECT_EQ(files_in(folder), std::set<std::string>{"a.jpg"});
  // Another assistant's URL is stored as it is.
  EXPECT_EQ(input("a", "/api/assistants/other/avatar"), "/api/assistants/other/avatar");
  // An emoji replaces the file.
  EXPECT_EQ(input("a", " 🙂 "), "🙂");
  EXPECT_TRUE(files_in(folder).empty());
  EXPECT_EQ(input("a", std::nullopt), "<cleared>");
}

TEST_F(AvatarFiles, RefusedInputsChangeNothingOnDisk) {
  ASSERT_TRUE(service->normalize_user_avatar_input("a", picture("keep.png")));
  struct Case {
    std::string name;
    std::string id;
    std::string input;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"web URL", "a", "HTTPS://example.com/x.png", "Bad request: assistant avatar must be an emoji or a local image file"},
      {"data URL", "a", "data:image/png;base64,AA", "Bad request: assistant avatar must be an emoji or a local image file"},
      {"unsupported type", "a", picture("x.bmp"), "Bad request: unsupported assistant avatar format: .bmp"},
      {"no extension", "a", picture("Makefile"), "Bad request: assistant avatar must have a file extension"},
      {"an empty extension", "a", picture("dot."), "Bad request: unsupported assistant avatar format: ."},
      {"an id that leaves the folder", "../x", picture("y.png"),
       "Bad request: assistant id cannot name an avatar file: '../x'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto refused = service->normalize_user_avatar_input(c.id, c.input);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), c.error);
    EXPECT_EQ(files_in(folder), std::set<std::string>{"a.png"});
  }
  EXPECT_FALSE(fs::exists(store.dir / "x.png"));
  // A path-like text naming no file is stored as text and drops the file.
  EXPECT_EQ(input("a", "/no/such/file.png"), "/no/such/file.png");
  EXPECT_TRUE(files_in(folder).empty());
}

TEST_F(AvatarFiles, OnlyTheAssistantsOwnReadableFileIsRenderable) {
  ASSERT_TRUE(service->normalize_user_avatar_input("a", picture("p.png")));
  kalvex::db::AssistantDefinitionRow d;
  d.assistant_id = "a";
  d.avatar_type = "user_asset";
  d.updated_at = 17;
  struct Case {
    std::optional<std::string> value;
    bool renderable;
  };
  const std::vector<Case> cases = {
      {"a.png", true}, {" a.png ", true}, {std::nullopt, false}, {"  ", false}, {"b.png", false},
      {"sub/a.png", false}, {"..\\a.png", false}, {"/abs/a.png", false}, {"a.jpg", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("<none>"));
    d.avatar_value = c.value;
    EXPECT_EQ(service->user_asset_avatar_value_is_renderable(d), c.renderable);
    EXPECT_EQ(service->avatar_display_value(d),
              c.renderable ? std::optional<std::string>("/api/assistants/a/avatar?v=17") : std::nullopt);
  }
  EXPECT_FALSE(service->read_user_avatar_asset_by_filename("..\\a.png"));
  EXPECT_FALSE(service->read_user_avatar_asset_by_filename("../kalvex-backend.db"));
  // Without the folder nothing is renderable, and nothing fails.
  fs::remove_all(folder);
  d.avatar_value = "a.png";
  EXPECT_FALSE(service->user_asset_avatar_value_is_renderable(d));
  EXPECT_FALSE(service->find_existing_user_avatar_file("a"));
}

// A file of `size` bytes that costs no disk.
void sparse_file(const fs::path& path, std::uintmax_t size) {
  fs::create_directories(path.parent_path());
  std::ofstream{path};
  fs::resize_file(path, size);
}

// What the avatar route reads holds at most the upload limit: a larger file
// put there by hand, or a pipe in the file's place, is no avatar, read
// neither whole nor with a wait; the same for a builtin tree on disk.
TEST_F(AvatarFiles, AReadHoldsAtMostTheUploadLimitAndNeverWaitsOnAPipe) {
  sparse_file(folder / "exact.png", kMaxAvatarFileBytes);
  sparse_file(folder / "over.png", kMaxAvatarFileBytes + 1);
  ASSERT_EQ(::mkfifo((folder / "pipe.png").c_str(), 0644), 0);
  LogCapture logs;
  const auto exact = service->read_user_avatar_asset_by_filename("exact.png");
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->bytes.size(), kMaxAvatarFileBytes);
  EXPECT_FALSE(service->read_user_avatar_asset_by_filename("over.png"));
  EXPECT_FALSE(service->read_user_avatar_asset_by_filename("pipe.png"));
  const auto warned = logs.with_message("assistant avatar file is larger than 10 MiB");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].fields.at("path"), (folder / "over.png").string());

  kalvex::testkit::TempDir tree;
  tree.write("assistants.json", R"({"assistants": [
      {"id": "big", "name": "B", "agent_ref": "r", "avatar": "img/big.png"},
      {"id": "piped", "name": "P", "agent_ref": "r", "avatar": "img/pipe.png"}]})");
  sparse_file(tree / "img" / "big.png", kMaxAvatarFileBytes + 1);
  ASSERT_EQ(::mkfifo((tree / "img" / "pipe.png").c_str(), 0644), 0);
  const auto registry = BuiltinAssistantRegistry::load_from_dir(tree.path());
  ASSERT_TRUE(registry.has("big"));
  EXPECT_FALSE(registry.avatar_asset("big"));
  EXPECT_FALSE(registry.avatar_asset("piped"));
}

TEST_F(AvatarFiles, RemovalTakesTheIdsFilesAndSparesOtherAssistants) {
  fs::create_directories(folder);
  for (const std::string name : {"x.png", "x.notes.txt", "x.b.png", "xyz.png", "x"}) {
    store.dir.write(fs::path(kAvatarFolder) / name, "f");
  }
  // "x.b" is a live assistant: its avatar stays when "x" goes.
  store.add_provider(true);
  kalvex::db::AssistantRow other;
  other.id = "x.b";
  other.name = "X.B";
  ASSERT_TRUE(run_coroutine(service->upsert_definition_from_legacy_user_row(other, std::nullopt)));
  auto spared = run_coroutine(service->spared_avatar_stems("x"));
  ASSERT_TRUE(spared);
  EXPECT_EQ(*spared, (SparedStems{"x.b"}));
  remove_assistant_avatar_files(folder, "x", *spared);
  EXPECT_EQ(files_in(folder), (std::set<std::string>{"x.b.png", "xyz.png", "x"}));
  // Without that knowledge every "x." file goes.
  remove_assistant_avatar_files(folder, "x");
  EXPECT_EQ(files_in(folder), (std::set<std::string>{"xyz.png", "x"}));
  remove_assistant_avatar_files(store.dir / "missing", "x");  // no folder: no error
}

TEST_F(AvatarFiles, LegacyAvatarTextsFollowTheirRules) {
  const std::string image = picture("legacy.PNG", "legacy-bytes");
  struct Case {
    std::string name;
    std::optional<std::string> text;
    StoredAvatar expected;
    bool warns;
  };
  const std::vector<Case> cases = {
      {"none", std::nullopt, {"none", std::nullopt}, false},
      {"blank", "  ", {"none", std::nullopt}, false},
      {"an emoji", "🦊", {"emoji", "🦊"}, false},
      {"a dotted word", ".x", {"emoji", ".x"}, false},
      {"a bare file name that names nothing", "gone.png", {"none", std::nullopt}, true},
      {"a local path that names nothing", "/no/such.png", {"none", std::nullopt}, true},
      {"another assistant's route", "/api/assistants/word-creator/avatar",
       {"builtin_asset", "/api/assistants/word-creator/avatar"}, false},
      {"its own route without a file", "/api/assistants/a/avatar", {"none", std::nullopt}, true},
      {"a web address", "https://example.com/a.png", {"none", std::nullopt}, true},
      {"a data URL", "data:image/png;base64,AA", {"none", std::nullopt}, true},
      {"a file URL of an image", "file://" + image, {"user_asset", "a.png"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folder);
    LogCapture logs;
    auto stored = service->normalize_legacy_user_avatar_input("a", c.text);
    ASSERT_TRUE(stored) << stored.error().to_string();
    EXPECT_EQ(*stored, c.expected);
    const auto warning = logs.find("clear unavailable legacy assistant avatar during sync");
    EXPECT_EQ(warning.has_value(), c.warns);
    if (warning) {
      EXPECT_EQ(warning->fields.at("assistant_id"), "a");
    }
  }
  EXPECT_EQ(service->read_user_avatar_asset_by_filename("a.png"), (AvatarAsset{"legacy-bytes", "png"}));

  // A managed file that exists is used, and nothing is copied.
  for (const std::string& text : {"file://" + picture("new.jpg"), std::string("gone.png"),
                                 std::string("/api/assistants/a/avatar"), std::string("/no/such.png")}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(service->normalize_legacy_user_avatar_input("a", text), (StoredAvatar{"user_asset", "a.png"}));
    EXPECT_EQ(files_in(folder), std::set<std::string>{"a.png"});
  }
  // An id that would leave the folder is refused, never copied.
  auto refused = service->normalize_legacy_user_avatar_input("../x", "file://" + image);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), AssistantError::Kind::BadRequest);
  EXPECT_FALSE(fs::exists(store.dir / "x.png"));
}

}  // namespace
}  // namespace kalvexcore_assistant
