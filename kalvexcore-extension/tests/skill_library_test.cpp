// The skill library: frontmatter and folder walks, the catalogue sync over a
// real SQLite file, and the /api/skills routes through a real server
// (imports of folders and of zips written here with libarchive, deletion,
// resolution, exports, assistant texts, external folders).
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "http_test_support.hpp"
#include "kalvex-testing/run_coroutine.hpp"
#include "kalvexcore-db/repos/sqlite_skills.hpp"
#include "kalvexcore-db/startup.hpp"
#include "kalvexcore-extension/skill_routes.hpp"
#include "kalvexcore-extension/startup_materialize.hpp"
#include "support.hpp"

namespace kalvexcore_extension::testing {
namespace {

namespace ht = kalvex::http::test;
namespace ss = skill_service;
namespace conv = kalvexcore_conversation::skill_service;
using kalvex::testkit::run_coroutine;

void skill_file(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

std::string skill_md(std::string_view name, std::string_view description = "does things") {
  std::string out = "---\n";
  if (!name.empty()) out += "name: " + std::string(name) + "\n";
  return out + "description: " + std::string(description) + "\n---\nBody\n";
}

// A sparse file of `size` bytes (its metadata is what the budget reads).
void sized(const fs::path& p, std::uintmax_t size) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary).close();
  fs::resize_file(p, size);
}

struct ZipEntry {
  ZipEntry(std::string n, std::string d = {}, mode_t t = AE_IFREG, std::string l = {}, std::uint64_t z = 0)
      : name(std::move(n)), data(std::move(d)), type(t), link(std::move(l)), zeros(z) {}
  std::string name;
  std::string data;
  mode_t type = AE_IFREG;
  std::string link;  // for AE_IFLNK
  std::uint64_t zeros = 0;  // appended zero bytes (a large member written in pieces)
};

void write_zip(const fs::path& path, const std::vector<ZipEntry>& entries) {
  archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK) << archive_error_string(a);
  for (const auto& e : entries) {
    archive_entry* en = archive_entry_new();
    archive_entry_set_pathname(en, e.name.c_str());
    archive_entry_set_filetype(en, e.type);
    archive_entry_set_perm(en, e.type == AE_IFDIR ? 0755 : 0644);
    if (e.type == AE_IFLNK) archive_entry_set_symlink(en, e.link.c_str());
    if (e.type == AE_IFREG) archive_entry_set_size(en, static_cast<la_int64_t>(e.data.size() + e.zeros));
    archive_write_header(a, en);
    if (!e.data.empty()) archive_write_data(a, e.data.data(), e.data.size());
    std::string chunk(1 << 20, '\0');
    for (std::uint64_t left = e.zeros; left > 0;) {
      const auto n = std::min<std::uint64_t>(left, chunk.size());
      archive_write_data(a, chunk.data(), n);
      left -= n;
    }
    archive_entry_free(en);
  }
  archive_write_close(a);
  archive_write_free(a);
}

// ---- frontmatter and walks ----

TEST(SkillFrontmatter, ClosesOnlyOnAnExactDelimiterAndReadsOneMapping) {
  using conv::parse_frontmatter_fields;
  struct Case {
    std::string text;
    std::optional<std::pair<std::string, std::string>> want;
  };
  const std::vector<Case> cases = {
      {"---\r\nname: a\r\ndescription: d\r\n---\r\nbody", std::pair<std::string, std::string>{"a", "d"}},
      {"---\ndescription: d\n---", std::pair<std::string, std::string>{"", "d"}},  // closed by the end of the text
      {"---\ndescription: d\n--- \n", std::nullopt},                                 // trailing blank: not closed
      {"---\ndescription: d\n----\n", std::nullopt},
      {"---\ndescription: d\n---x\nname: b\n---\n", std::nullopt},  // "---x" is YAML text, not a close
      {"---\nname: a\nname: b\ndescription: d\n---\n", std::nullopt},  // repeated key
      {"---\ndescription: d\nmeta: {k: 1, k: 2}\n---\n", std::nullopt},  // repeated nested key
      {"---\nlicense: MIT\nallowed-tools: [x]\ndescription: '  d  '\n---\n", std::pair<std::string, std::string>{"", "d"}},
      {" ---\ndescription: d\n---\n", std::nullopt},
      {"---\ndescription:   \n---\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_frontmatter_fields(c.text), c.want);
  }
}

TEST(SkillScan, FindsSkillFoldersOnceAndEndsOnLinkCycles) {
  TempDir tmp;
  const auto root = tmp.path() / "root";
  skill_file(root / "b" / "SKILL.md", skill_md("zeta"));
  skill_file(root / "b" / "inner" / "SKILL.md", skill_md("hidden"));  // below a skill: not searched
  skill_file(root / "a" / "deep" / "x" / "SKILL.md", skill_md(""));   // no name: the folder's
  skill_file(root / "bad" / "SKILL.md", "no frontmatter");
  skill_file(root / "u" / "SKILL.md", std::string("---\ndescription: \xff\n---\n"));
  fs::create_directories(root / "loop");
  fs::create_directory_symlink(root, root / "loop" / "back");  // a cycle through the root
  LogCapture logs;
  auto scanned = run_coroutine(ss::scan_skill_dirs(root));
  ASSERT_TRUE(scanned) << scanned.error();
  ASSERT_EQ(scanned->size(), 2u);
  EXPECT_EQ((*scanned)[0].name, "x");
  EXPECT_EQ((*scanned)[0].path, (root / "a" / "deep" / "x").string());
  EXPECT_EQ((*scanned)[1].name, "zeta");
  EXPECT_EQ(logs.with_message("failed to read SKILL.md").size(), 1u);

  // A missing root is empty; a plain file that cannot be listed fails.
  EXPECT_TRUE(run_coroutine(ss::scan_skill_dirs(tmp.path() / "none"))->empty());
  skill_file(tmp.path() / "plain", "x");
  EXPECT_FALSE(run_coroutine(ss::scan_skill_dirs(tmp.path() / "plain")));
}

TEST(SkillChecks, NamesPathsBudgetAndFailureCodes) {
  for (std::string_view bad : {"", "a/b", "a\\b", "a..b", ".."}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(ss::validate_filename(bad).error().to_string(), "Path traversal detected: " + std::string(bad));
  }
  EXPECT_TRUE(ss::validate_filename("a.b"));
  for (std::string_view bad : {"", "/a", "a//b", "a/../b", "a\\b", "a/"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ss::validate_builtin_skill_path(bad));
  }
  EXPECT_TRUE(ss::validate_builtin_skill_path("auto-inject/cron/SKILL.md"));

  EXPECT_EQ(ss::enforce_skill_import_budget(52428800, 0, "f").value(), 52428800u);
  auto big = ss::enforce_skill_import_budget(52428801, 0, "d/f");
  ASSERT_FALSE(big);
  const auto file_failure = ss::skill_import_failure_from_error("src", big.error());
  EXPECT_EQ(file_failure.code, "SKILL_IMPORT_FILE_TOO_LARGE");
  EXPECT_EQ(file_failure.actual_bytes, 52428801);
  EXPECT_EQ(file_failure.limit_bytes, 52428800);
  EXPECT_EQ(file_failure.error_path, "d/f");
  EXPECT_EQ(ss::enforce_skill_import_budget(1, 209715199, std::nullopt).value(), 209715200u);
  auto total = ss::enforce_skill_import_budget(2, 209715199, std::nullopt);
  ASSERT_FALSE(total);
  EXPECT_EQ(total.error().to_string(), "Skill import is too large: 209715201 bytes, limit 209715200 bytes");
  // Saturates instead of wrapping round.
  EXPECT_FALSE(ss::enforce_skill_import_budget(10, std::numeric_limits<std::uint64_t>::max() - 1, std::nullopt));
}

TEST(SkillPathsAndListItems, FoldersAndRowShapes) {
  ScopedEnv unset("KALVEX_BUILTIN_SKILLS_PATH", std::nullopt);
  auto p = ss::resolve_skill_paths("/opt/app", "/data");
  EXPECT_EQ(p.user_skills, "/data/skills");
  EXPECT_EQ(p.cron_skills, "/data/cron/skills");
  EXPECT_EQ(p.builtin_skills, "/data/builtin-skills");
  EXPECT_EQ(p.builtin_rules, "/opt/app/builtin-rules");
  EXPECT_EQ(p.assistant_rules, "/data/assistant-rules");
  EXPECT_EQ(p.assistant_skills, "/data/assistant-skills");
  {
    ScopedEnv set("KALVEX_BUILTIN_SKILLS_PATH", "rel/skills");
    EXPECT_EQ(ss::resolve_skill_paths("/opt/app", "/data").builtin_skills, "rel/skills");
  }
  {
    ScopedEnv empty("KALVEX_BUILTIN_SKILLS_PATH", "");
    EXPECT_EQ(ss::resolve_skill_paths("/opt/app", "/data").builtin_skills, "/data/builtin-skills");
  }

  kalvex::db::SkillRow row;
  row.name = "cron";
  row.source = "builtin";
  row.path = "/data/builtin-skills/auto-inject/cron";
  auto item = kalvex::to_json_value(ss::skill_row_to_list_item(row, p, "d"));
  EXPECT_EQ(item, json::parse(R"({"name":"cron","description":"d","location":"/data/builtin-skills/auto-inject/cron/SKILL.md",
    "relative_location":"auto-inject/cron/SKILL.md","is_auto_inject":true,"is_custom":false,"source":"builtin"})"));
  row.path = "/data/builtin-skills";
  EXPECT_FALSE(kalvex::to_json_value(ss::skill_row_to_list_item(row, p, "")).contains("relative_location"));
  row.path = "/elsewhere/x";
  EXPECT_FALSE(kalvex::to_json_value(ss::skill_row_to_list_item(row, p, "")).contains("relative_location"));
  row.source = "user";
  row.path = "/data/skills/mine";
  item = kalvex::to_json_value(ss::skill_row_to_list_item(row, p, ""));
  EXPECT_EQ(item["location"], "/data/skills/mine");
  EXPECT_EQ(item["source"], "custom");
  EXPECT_EQ(item["is_custom"], true);
}

TEST(BuiltinSkillMarker, DependsOnContentNotStorageOrder) {
  using ss::CorpusFile;
  const auto file = [](const char* path, std::string_view data) {
    return CorpusFile{path, reinterpret_cast<const unsigned char*>(data.data()), data.size()};
  };
  const std::vector<CorpusFile> a{file("b/SKILL.md", "bb"), file("a.md", "")};
  const std::vector<CorpusFile> b{file("a.md", ""), file("b/SKILL.md", "bb")};
  const auto m = ss::builtin_skills_materialize_marker(a, "0.1.49");
  EXPECT_EQ(m, ss::builtin_skills_materialize_marker(b, "0.1.49"));
  EXPECT_EQ(m.size(), 86u);
  EXPECT_TRUE(m.starts_with("0.1.49+builtin-skills."));
  // A byte moved from a path into its contents changes the marker.
  const std::vector<CorpusFile> moved{file("b/SKILL.m", "dbb"), file("a.md", "")};
  EXPECT_NE(m, ss::builtin_skills_materialize_marker(moved, "0.1.49"));
  EXPECT_NE(m, ss::builtin_skills_materialize_marker(a, "0.1.50"));
  // The compiled-in corpus: 22 top-level entries, 25 skills, each named as its folder.
  std::set<std::string> top;
  std::size_t skills = 0;
  for (const auto& f : ss::builtin_corpus()) {
    const std::string path(f.path());
    top.insert(path.substr(0, path.find('/')));
    if (!path.ends_with("/SKILL.md")) continue;
    ++skills;
    auto fields = conv::parse_frontmatter_fields(f.data());
    ASSERT_TRUE(fields) << path;
    const auto folder = fs::path(path).parent_path().filename().string();
    EXPECT_EQ(fields->first, folder) << path;
  }
  EXPECT_EQ(top.size(), 22u);
  EXPECT_EQ(skills, 25u);
}

TEST(StartupFileErrors, TransientKindsAndRawCodesRetry) {
  namespace sm = startup_materialize;
  for (int e : {EACCES, EAGAIN, ETIMEDOUT, EINTR, EIO, EPIPE, EDOM}) {
    SCOPED_TRACE(e);
    EXPECT_TRUE(sm::is_retryable_startup_file_error(std::error_code(e, std::generic_category())));
  }
  for (int e : {ENOENT, EEXIST, ENOTEMPTY, EROFS}) {
    SCOPED_TRACE(e);
    EXPECT_FALSE(sm::is_retryable_startup_file_error(std::error_code(e, std::generic_category())));
  }
}

TEST(StartupMaterialize, RewritesOnAStaleMarkerAndKeepsAUsableTreeOnFailure) {
  namespace sm = startup_materialize;
  TempDir tmp;
  const auto base = tmp.path() / "data";
  const auto corpus = ss::builtin_corpus();
  const auto marker = ss::builtin_skills_materialize_marker(corpus, "0.1.49");
  // Leftovers of an interrupted run go first.
  skill_file(base / ".builtin-skills.tmp" / "junk", "x");
  skill_file(base / ".builtin-skills.old" / "junk", "x");
  ASSERT_TRUE(run_coroutine(sm::materialize_if_needed(base, corpus, marker)));
  for (const auto& f : corpus) EXPECT_EQ(read_text_file(base / "builtin-skills" / std::string(f.path())), f.data());
  EXPECT_EQ(read_text_file(base / "builtin-skills" / ".version"), marker);
  EXPECT_FALSE(fs::exists(base / ".builtin-skills.tmp"));
  EXPECT_FALSE(fs::exists(base / ".builtin-skills.old"));
  EXPECT_TRUE(sm::version_file_matches(base / "builtin-skills", marker));
  // An up-to-date tree beside what a rewrite that died left: the tree stays
  // as it is, the work folders go.
  skill_file(base / ".builtin-skills.tmp" / "half", "x");
  skill_file(base / ".builtin-skills.old" / "superseded", "x");
  skill_file(base / "builtin-skills" / "mine.txt", "kept");
  ASSERT_TRUE(run_coroutine(sm::materialize_if_needed(base, corpus, marker)));
  EXPECT_EQ(read_text_file(base / "builtin-skills" / "mine.txt"), "kept") << "no rewrite";
  EXPECT_FALSE(fs::exists(base / ".builtin-skills.tmp"));
  EXPECT_FALSE(fs::exists(base / ".builtin-skills.old"));
  fs::remove(base / "builtin-skills" / "mine.txt");

  // A rewrite that cannot build its staging tree (a file where a folder
  // must go) keeps the tree in use; without a tree it fails.
  const auto file = [](const char* path, std::string_view data) {
    return ss::CorpusFile{path, reinterpret_cast<const unsigned char*>(data.data()), data.size()};
  };
  const std::vector<ss::CorpusFile> broken{file("a", "x"), file("a/b", "y")};
  LogCapture logs;
  ASSERT_TRUE(run_coroutine(sm::materialize_if_needed(base, broken, "other")));
  EXPECT_EQ(read_text_file(base / "builtin-skills" / ".version"), marker);
  EXPECT_EQ(logs.with_message("failed to refresh builtin skills; continuing with existing tree").size(), 1u);
  EXPECT_FALSE(run_coroutine(sm::materialize_if_needed(tmp.path() / "fresh", broken, "other")));
}

TEST(StartupMaterialize, AWaiterThatFindsTheTreeWrittenSkipsTheRewrite) {
  namespace sm = startup_materialize;
  TempDir tmp;
  const auto base = tmp.path() / "data";
  const auto corpus = ss::builtin_corpus();
  const auto marker = ss::builtin_skills_materialize_marker(corpus, "0.1.49");
  fs::create_directories(base);
  // Another holder: a lock on a separate open file of the same path.
  const int fd = ::open((base / ".builtin-skills.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  LogCapture logs;
  std::thread waiter([&] { EXPECT_TRUE(run_coroutine(sm::materialize_if_needed(base, corpus, marker))); });
  for (int i = 0; i < 200 && !logs.contains("materializing embedded builtin skills"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The holder finishes the tree, then lets go.
  skill_file(base / "builtin-skills" / "only.txt", "holder's");
  skill_file(base / "builtin-skills" / ".version", marker);
  ::flock(fd, LOCK_UN);
  ::close(fd);
  waiter.join();
  EXPECT_TRUE(logs.contains("builtin skills up to date after materialize lock; skipping rewrite"));
  EXPECT_EQ(read_text_file(base / "builtin-skills" / "only.txt"), "holder's");
}

// ---- a data directory with a real database ----

class SkillLibrary : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = kalvex::db::init_database_staged_with_options_blocking(tmp_.path() / "kalvex.db", false);
    ASSERT_TRUE(db) << db.error().message();
    db_.emplace(std::move(*db));
    repo_ = std::make_shared<kalvex::db::SqliteSkillRepository>(*db_);
    auto p = ss::resolve_skill_paths(tmp_.path() / "exe", data());
    p.builtin_skills = data() / "builtin-skills";
    paths_ = std::make_shared<const ss::SkillPaths>(p);
  }
  fs::path data() const { return tmp_.path() / "data"; }
  const ss::SkillPaths& paths() const { return *paths_; }

  std::map<std::string, kalvex::db::SkillRow> rows_any(std::initializer_list<std::string> names) {
    std::map<std::string, kalvex::db::SkillRow> out;
    for (const auto& n : names) {
      auto r = run_coroutine(repo_->find_by_name_any(n));
      if (r && *r) out[n] = **r;
    }
    return out;
  }
  void sync_ok() {
    auto synced = run_coroutine(ss::sync_skill_catalog_into_repo(paths_, repo_));
    ASSERT_TRUE(synced) << synced.error();
  }

  TempDir tmp_;
  std::optional<kalvex::db::Database> db_;
  std::shared_ptr<kalvex::db::ISkillRepository> repo_;
  std::shared_ptr<const ss::SkillPaths> paths_;
};

TEST_F(SkillLibrary, CatalogueSyncWritesManagedRowsKeepsUserSkillsAndRetiresStaleBuiltins) {
  skill_file(paths().builtin_skills / "pdf" / "SKILL.md", skill_md("pdf"));
  skill_file(paths().builtin_skills / "gone" / "SKILL.md", skill_md("gone"));
  skill_file(paths().builtin_skills / "auto-inject" / "cron" / "SKILL.md", skill_md("cron"));
  skill_file(paths().cron_skills / "job" / "SKILL.md", skill_md("job"));
  skill_file(paths().user_skills / "mine" / "SKILL.md", skill_md("mine"));
  skill_file(paths().user_skills / "bad..name" / "SKILL.md", skill_md("bad..name"));
  LogCapture logs;
  sync_ok();
  auto rows = rows_any({"pdf", "gone", "cron", "job", "mine", "bad..name"});
  EXPECT_EQ(rows["pdf"].source, "builtin");
  EXPECT_EQ(rows["cron"].source, "builtin");
  EXPECT_EQ(rows["job"].source, "cron");
  EXPECT_EQ(rows["mine"].source, "user");
  EXPECT_FALSE(rows.contains("bad..name"));
  EXPECT_EQ(logs.with_message("skipping existing user skill with invalid name during database backfill").size(), 1u);

  // A builtin removed from the corpus is retired; a user skill of a builtin
  // name that is live keeps its row; a retired user row is not revived.
  fs::remove_all(paths().builtin_skills / "gone");
  skill_file(paths().builtin_skills / "mine" / "SKILL.md", skill_md("mine"));
  ASSERT_TRUE(run_coroutine(repo_->delete_by_name("job")));
  sync_ok();
  rows = rows_any({"gone", "mine", "job"});
  EXPECT_TRUE(rows["gone"].deleted_at.has_value());
  EXPECT_EQ(rows["mine"].source, "user");
  EXPECT_FALSE(rows["job"].deleted_at.has_value()) << "managed skills come back at the next start";
  EXPECT_EQ(logs.with_message("retiring stale builtin skill (no longer in the embedded corpus)").size(), 1u);

  // A builtin folder that cannot be scanned retires nothing.
  fs::remove_all(paths().builtin_skills);
  skill_file(paths().builtin_skills, "not a folder");
  sync_ok();
  EXPECT_FALSE(rows_any({"pdf"})["pdf"].deleted_at.has_value());

  // The user folder as a plain file stops the sync.
  fs::remove_all(paths().user_skills);
  skill_file(paths().user_skills, "x");
  EXPECT_FALSE(run_coroutine(ss::sync_skill_catalog_into_repo(paths_, repo_)));
}

TEST_F(SkillLibrary, WhatADeadImportLeftIsNeverASkillAndGoesAtTheNextSync) {
  // A process id no process has (beyond the kernel's largest).
  const std::string dead = "4194305";
  const std::string live = std::to_string(::getppid());
  const auto& u = paths().user_skills;
  skill_file(u / "kept" / "SKILL.md", skill_md("kept"));
  skill_file(u / (".import-staging-half-" + dead + "-17") / "SKILL.md", skill_md("half"));
  skill_file(u / (".import-staging-my-skill-" + dead + "-18.old") / "SKILL.md", skill_md("my-skill"));  // parked, no new copy
  skill_file(u / (".import-staging-kept-" + dead + "-19.old") / "SKILL.md", skill_md("kept", "the old one"));
  skill_file(u / (".import-staging-busy-" + live + "-20") / "SKILL.md", skill_md("busy"));
  skill_file(u / ".import-tmp" / ("skills-" + dead + "-21") / "z" / "SKILL.md", skill_md("zipped"));
  // The backfill alone (as a resolution runs it) takes none of them.
  ASSERT_TRUE(run_coroutine(ss::sync_disk_user_skills_into_repo(u, repo_)));
  auto rows = rows_any({"kept", "half", "my-skill", "busy", "zipped"});
  EXPECT_EQ(rows.size(), 1u);
  EXPECT_TRUE(rows.contains("kept"));

  sync_ok();
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(u)) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{".import-staging-busy-" + live + "-20", "kept", "my-skill"}));
  EXPECT_EQ(read_text_file(u / "kept" / "SKILL.md"), skill_md("kept"));
  EXPECT_EQ(read_text_file(u / "my-skill" / "SKILL.md"), skill_md("my-skill")) << "a parked skill comes back";
  rows = rows_any({"my-skill", "busy", "half"});
  EXPECT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows["my-skill"].path, (u / "my-skill").string());
}

TEST_F(SkillLibrary, TheAgentListingGivesDiskSkillsThenStoredOnesOnce) {
  skill_file(paths().builtin_skills / "pdf" / "SKILL.md", skill_md("pdf"));
  skill_file(paths().builtin_skills / "auto-inject" / "cron" / "SKILL.md", skill_md("cron"));
  skill_file(paths().user_skills / "mine" / "SKILL.md", skill_md("mine", "mine too"));
  sync_ok();
  auto manager = kalvexcore_ai_agent::AcpSkillManager::with_lister(
      paths_, std::make_shared<ss::LibrarySkillLister>(paths_, repo_), repo_);
  auto found = run_coroutine(manager->discover_by_names({"pdf", "cron", "mine", "none"}));
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[0].name, "cron");
  EXPECT_TRUE(found[0].auto_inject);
  EXPECT_EQ(found[0].location, (paths().builtin_skills / "auto-inject" / "cron" / "SKILL.md").string());
  EXPECT_EQ(found[1].name, "mine");
  EXPECT_EQ(found[1].description, "mine too");
  EXPECT_FALSE(found[2].auto_inject);
  EXPECT_EQ(found[2].location, (paths().builtin_skills / "pdf" / "SKILL.md").string());
  auto listed = run_coroutine(ss::LibrarySkillLister(paths_, repo_).list_available_skills());
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), 3u) << "a builtin skill is listed once, not again as its stored row";
}

TEST_F(SkillLibrary, TheAgentGetsItsSkillsNewestFirstThenByName) {
  // Times set by hand: the order must follow them, not the names or the
  // listing's own order (builtin before stored).
  using namespace std::chrono_literals;
  const auto base = std::chrono::system_clock::now() - 100h;
  auto set_time = [](const fs::path& p, std::chrono::system_clock::time_point t) {
    const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch());
    const timespec times[2] = {{since.count() / 1'000'000'000, since.count() % 1'000'000'000},
                               {since.count() / 1'000'000'000, since.count() % 1'000'000'000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
  };
  skill_file(paths().builtin_skills / "pdf" / "SKILL.md", skill_md("pdf"));
  skill_file(paths().user_skills / "alpha" / "SKILL.md", skill_md("alpha"));
  skill_file(paths().user_skills / "beta" / "SKILL.md", skill_md("beta"));
  skill_file(paths().user_skills / "gamma" / "SKILL.md", skill_md("gamma"));
  sync_ok();
  set_time(paths().builtin_skills / "pdf" / "SKILL.md", base);
  set_time(paths().user_skills / "alpha", base + 1h);
  set_time(paths().user_skills / "beta", base + 2h);
  set_time(paths().user_skills / "gamma", base + 1h);
  auto manager = kalvexcore_ai_agent::AcpSkillManager::with_lister(
      paths_, std::make_shared<ss::LibrarySkillLister>(paths_, repo_), repo_);
  auto names = [&] {
    std::vector<std::string> out;
    for (const auto& d : run_coroutine(manager->discover_by_names({"pdf", "gamma", "alpha", "beta"})))
      out.push_back(d.name);
    return out;
  };
  EXPECT_EQ(names(), (std::vector<std::string>{"beta", "alpha", "gamma", "pdf"}));
  // A skill whose folder is gone sorts last (its time is the epoch).
  set_time(paths().builtin_skills / "pdf" / "SKILL.md", base + 3h);
  fs::remove_all(paths().user_skills / "beta");
  EXPECT_EQ(names(), (std::vector<std::string>{"pdf", "alpha", "gamma", "beta"}));
}

TEST(SkillModifiedTime, ALinkCountsWithItsOwnTimeAndAFailureIsTheEpoch) {
  TempDir tmp;
  using namespace std::chrono_literals;
  const auto epoch = std::chrono::system_clock::time_point{};
  EXPECT_EQ(ss::skill_modified_time(tmp.path() / "missing"), epoch);
  EXPECT_EQ(ss::skill_modified_time(""), epoch);
  fs::create_directories(tmp.path() / "target");
  const timespec old_time[2] = {{1'000'000'000, 5}, {1'000'000'000, 5}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (tmp.path() / "target").c_str(), old_time, 0), 0);
  fs::create_directory_symlink(tmp.path() / "target", tmp.path() / "link");
  EXPECT_EQ(ss::skill_modified_time(tmp.path() / "target"),
            epoch + std::chrono::duration_cast<std::chrono::system_clock::duration>(1'000'000'000s + 5ns));
  EXPECT_GT(ss::skill_modified_time(tmp.path() / "link"), epoch + 1'000'000'001s);
  // A dangling link still has a time of its own.
  fs::create_symlink(tmp.path() / "nowhere", tmp.path() / "dangling");
  EXPECT_GT(ss::skill_modified_time(tmp.path() / "dangling"), epoch + 1'000'000'001s);
}

// ---- the routes ----

class SkillRoutes : public SkillLibrary {
 protected:
  void SetUp() override {
    SkillLibrary::SetUp();
    home_.emplace("HOME", (tmp_.path() / "home").string());
    external_ = std::make_shared<ExternalPathsManager>(data());
    state_ = std::make_shared<SkillRouterState>(SkillRouterState{paths_, repo_, external_, nullptr});
    server_.emplace(skill_routes::skill_routes(state_));
  }
  ht::HttpResult call(const std::string& method, std::string_view path, std::string body = {}) {
    std::vector<std::string> headers;
    if (!body.empty()) headers.push_back("Content-Type: application/json");
    return ht::http(method, server_->url(path), headers, std::move(body));
  }
  json ok(const std::string& method, std::string_view path, const json& body = nullptr) {
    auto r = call(method, path, body.is_null() ? std::string() : body.dump());
    EXPECT_EQ(r.status, 200) << path << " " << r.body;
    auto v = json::parse(r.body, nullptr, false);
    return v.is_discarded() ? json() : v.value("data", json());
  }
  json fails(std::string_view path, const json& body, int status = 400) {
    auto r = call("POST", path, body.dump());
    EXPECT_EQ(r.status, status) << r.body;
    return json::parse(r.body, nullptr, false);
  }
  json import(const fs::path& p) { return ok("POST", "/api/skills/import", {{"skill_path", p.string()}}); }
  std::vector<std::string> leftovers() {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(paths().user_skills, ec)) {
      const auto name = e.path().filename().string();
      if (name.starts_with(".")) out.push_back(name);
    }
    return out;
  }

  std::optional<ScopedEnv> home_;
  std::shared_ptr<ExternalPathsManager> external_;
  std::shared_ptr<SkillRouterState> state_;
  std::optional<ht::TestServer> server_;
};

TEST_F(SkillRoutes, ImportsFoldersSkillFilesAndNestedSkillsWithHistory) {
  const auto src = tmp_.path() / "src";
  skill_file(src / "one" / "SKILL.md", skill_md("one"));
  skill_file(src / "one" / "scripts" / "run.sh", "echo hi");
  EXPECT_EQ(import(src / "one"), json::parse(R"({"skill_name":"one","skill_names":["one"]})"));
  EXPECT_EQ(read_text_file(paths().user_skills / "one" / "scripts" / "run.sh"), "echo hi");
  // The SKILL.md path imports its folder; the second time it overwrites.
  EXPECT_EQ(import(src / "one" / "SKILL.md")["skill_names"], json::array({"one"}));
  // A parent folder imports every usable skill below it, a bad one failing alone.
  skill_file(src / "many" / "b" / "SKILL.md", skill_md("beta"));
  skill_file(src / "many" / "x" / "a" / "SKILL.md", skill_md("alpha"));
  skill_file(src / "many" / "bad" / "SKILL.md", skill_md("bad..name"));
  skill_file(src / "many" / "link" / "SKILL.md", skill_md("linked"));
  fs::create_symlink("/etc/hostname", src / "many" / "link" / "host");
  const auto many = import(src / "many");
  EXPECT_EQ(many["skill_name"], "alpha");
  EXPECT_EQ(many["skill_names"], json::array({"alpha", "beta"}));
  ASSERT_EQ(many["failed"].size(), 2u);
  EXPECT_EQ(many["failed"][0]["source_name"], "bad");
  EXPECT_EQ(many["failed"][0]["code"], "SKILL_IMPORT_INVALID_NAME");
  EXPECT_EQ(many["failed"][1]["code"], "SKILL_IMPORT_SYMLINK_ENTRY");
  EXPECT_TRUE(leftovers().empty()) << ::testing::PrintToString(leftovers());

  const json history = ok("GET", "/api/skills/import-history");
  std::vector<std::string> statuses;
  for (const auto& h : history) statuses.push_back(h["status"]);
  std::sort(statuses.begin(), statuses.end());
  EXPECT_EQ(statuses, (std::vector<std::string>{"failed", "failed", "imported", "imported", "imported", "overwritten"}));
  const json listed = ok("GET", "/api/skills");
  EXPECT_EQ(listed.size(), 3u);

  // Refusals of the whole import.
  EXPECT_EQ(fails("/api/skills/import", {{"skill_path", (tmp_.path() / "nothing").string()}})["code"],
            "SKILL_IMPORT_INVALID_SOURCE");
  fs::create_directories(src / "empty");
  EXPECT_EQ(fails("/api/skills/import", {{"skill_path", (src / "empty").string()}})["code"], "SKILL_IMPORT_NO_SKILL_FOUND");
}

TEST_F(SkillRoutes, PipesAndDevicesInAnImportAreRefusedWithoutWaiting) {
  // Each would hold a pool thread for ever if it were opened as a file.
  const auto src = tmp_.path() / "src";
  fs::create_directories(src / "lone");
  ASSERT_EQ(::mkfifo((src / "pipe.zip").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", src / "zero.zip");
  for (const char* archive : {"pipe.zip", "zero.zip"}) {
    EXPECT_EQ(fails("/api/skills/import", {{"skill_path", (src / archive).string()}})["code"], "SKILL_IMPORT_INVALID_ZIP")
        << archive;
  }
  // A SKILL.md that is a pipe: a folder naming it fails alone, a parent
  // folder's scan leaves it out.
  ASSERT_EQ(::mkfifo((src / "lone" / "SKILL.md").c_str(), 0600), 0);
  const auto lone = import(src / "lone");
  ASSERT_EQ(lone["failed"].size(), 1u) << lone;
  EXPECT_EQ(lone["failed"][0]["code"], "SKILL_IMPORT_FAILED");
  fs::create_directories(src / "parent" / "q");
  ASSERT_EQ(::mkfifo((src / "parent" / "q" / "SKILL.md").c_str(), 0600), 0);
  skill_file(src / "parent" / "good" / "SKILL.md", skill_md("good"));
  ASSERT_EQ(::mkfifo((src / "parent" / "good" / "fifo").c_str(), 0600), 0);
  skill_file(src / "parent" / "good" / "run.sh", "echo hi");
  ::chmod((src / "parent" / "good" / "run.sh").c_str(), 0755);
  EXPECT_EQ(import(src / "parent"), json::parse(R"({"skill_name":"good","skill_names":["good"]})"));
  // The pipe among the files is not copied; the other files keep their bits.
  EXPECT_FALSE(fs::exists(fs::symlink_status(paths().user_skills / "good" / "fifo")));
  EXPECT_EQ(read_text_file(paths().user_skills / "good" / "run.sh"), "echo hi");
  EXPECT_NE(fs::status(paths().user_skills / "good" / "run.sh").permissions() & fs::perms::owner_exec, fs::perms::none);
  EXPECT_TRUE(leftovers().empty()) << ::testing::PrintToString(leftovers());
}

TEST_F(SkillRoutes, ImportBudgetIsExactAtItsLimits) {
  const auto src = tmp_.path() / "src";
  skill_file(src / "fit" / "SKILL.md", skill_md("fit"));
  sized(src / "fit" / "f1", 52428800);
  sized(src / "fit" / "f2", 52428800);
  sized(src / "fit" / "f3", 52428800);
  sized(src / "fit" / "f4", 52428800 - std::string_view(skill_md("fit")).size());
  EXPECT_EQ(import(src / "fit")["skill_name"], "fit");
  fs::remove_all(paths().user_skills / "fit");

  skill_file(src / "over" / "SKILL.md", skill_md("over"));
  sized(src / "over" / "big.bin", 52428801);
  const auto over = import(src / "over");
  EXPECT_EQ(over["skill_name"], "");
  EXPECT_FALSE(over.contains("skill_names"));
  EXPECT_EQ(over["failed"], json::parse(R"([{"source_name":"over","code":"SKILL_IMPORT_FILE_TOO_LARGE",
    "error_path":"big.bin","actual_bytes":52428801,"limit_bytes":52428800}])"));
  EXPECT_FALSE(fs::exists(paths().user_skills / "over"));
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(SkillRoutes, ZipImportsRefuseUnsafeEntriesAndLeaveNoWorkFolders) {
  const auto zips = tmp_.path() / "zips";
  fs::create_directories(zips);
  write_zip(zips / "good.ZIP", {{"pack/", "", AE_IFDIR}, {"pack/s1/SKILL.md", skill_md("s1")}, {"pack/s1/x.txt", "x"},
                                 {"s2/SKILL.md", skill_md("s2")}});
  EXPECT_EQ(import(zips / "good.ZIP")["skill_names"], json::array({"s1", "s2"}));
  EXPECT_EQ(read_text_file(paths().user_skills / "s1" / "x.txt"), "x");
  write_zip(zips / "root.zip", {{"SKILL.md", skill_md("rooted")}});
  EXPECT_EQ(import(zips / "root.zip")["skill_name"], "rooted");

  struct Bad {
    std::string name;
    std::vector<ZipEntry> entries;
    std::string code;
  };
  const std::vector<Bad> bad = {
      // An unsafe name ends the whole import as a path traversal.
      {"dotdot", {{"s/SKILL.md", skill_md("s")}, {"../escape.txt", "x"}}, "BAD_REQUEST"},
      {"absolute", {{"/tmp/abs-skill.txt", "x"}}, "BAD_REQUEST"},
      {"link", {{"s/SKILL.md", skill_md("s")}, {"s/l", "", AE_IFLNK, "SKILL.md"}}, "SKILL_IMPORT_SYMLINK_ENTRY"},
      {"noskill", {{"readme.txt", "x"}}, "SKILL_IMPORT_NO_SKILL_FOUND"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.name);
    const auto zip = zips / (b.name + ".zip");
    write_zip(zip, b.entries);
    EXPECT_EQ(fails("/api/skills/import", {{"skill_path", zip.string()}})["code"], b.code);
    EXPECT_TRUE(leftovers().empty()) << ::testing::PrintToString(leftovers());
  }
  EXPECT_FALSE(fs::exists(tmp_.path() / "escape.txt"));
  EXPECT_FALSE(fs::exists("/tmp/abs-skill.txt"));
  skill_file(zips / "fake.zip", "not a zip at all");
  EXPECT_EQ(fails("/api/skills/import", {{"skill_path", (zips / "fake.zip").string()}})["code"], "SKILL_IMPORT_INVALID_ZIP");
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(SkillRoutes, AZipThatUnpacksPastTheCapIsRefusedAndRemoved) {
  ScopedEnv cap("KALVEX_SKILL_IMPORT_MAX_UNPACKED_BYTES", std::to_string(64ull << 20));
  const auto zip = tmp_.path() / "bomb.zip";
  write_zip(zip, {{"s/SKILL.md", skill_md("s")}, {"s/zeros.bin", "", AE_IFREG, "", 1ull << 30}});
  ASSERT_LT(fs::file_size(zip), 8u << 20);
  EXPECT_EQ(fails("/api/skills/import", {{"skill_path", zip.string()}})["code"], "SKILL_IMPORT_TOTAL_TOO_LARGE");
  EXPECT_TRUE(leftovers().empty()) << ::testing::PrintToString(leftovers());
}

TEST_F(SkillRoutes, DeletionRetiresRowsOnlyAndResolutionBackfillsDroppedFolders) {
  skill_file(paths().builtin_skills / "pdf" / "SKILL.md", skill_md("pdf"));
  skill_file(paths().user_skills / "mine" / "SKILL.md", skill_md("mine"));
  sync_ok();
  EXPECT_EQ(call("DELETE", "/api/skills/pdf").status, 400);
  auto r = call("DELETE", "/api/skills/mine");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json::parse(r.body), json::parse(R"({"success":true})"));
  EXPECT_TRUE(fs::exists(paths().user_skills / "mine" / "SKILL.md"));
  EXPECT_EQ(call("DELETE", "/api/skills/mine").status, 404);
  EXPECT_EQ(call("DELETE", "/api/skills/never").status, 404);

  // A hand-dropped folder resolves; the retired one still resolves to its
  // folder; a row whose folder is gone does not; builtin wins.
  skill_file(paths().user_skills / "dropped" / "SKILL.md", skill_md("dropped"));
  skill_file(paths().user_skills / "vanish" / "SKILL.md", skill_md("vanish"));
  sync_ok();
  fs::remove_all(paths().user_skills / "vanish");
  skill_file(paths().cron_skills / "vanish" / "SKILL.md", skill_md("vanish"));
  const json got = ok("POST", "/api/skills/materialize-for-agent",
                      {{"conversation_id", "c1"}, {"enabled_skills", {"dropped", "vanish", "mine", "pdf", "../x", "nope"}}});
  ASSERT_EQ(got["skills"].size(), 3u) << got;
  EXPECT_EQ(got["skills"][0]["name"], "dropped");
  EXPECT_EQ(got["skills"][1]["name"], "mine");
  EXPECT_EQ(got["skills"][2]["source_path"], (paths().builtin_skills / "pdf").string());
  EXPECT_FALSE(rows_any({"mine"})["mine"].enabled) << "the backfill never revives a retired row";
  EXPECT_EQ(fails("/api/skills/materialize-for-agent", {{"conversation_id", "  "}})["error"],
            "conversationId must not be empty");
  EXPECT_EQ(fails("/api/skills/materialize-for-agent", {{"conversation_id", "a/b"}})["error"],
            "Path traversal detected: a/b");
}

TEST_F(SkillRoutes, ExportsByLinkAndReadsBuiltinFiles) {
  skill_file(paths().user_skills / "one" / "SKILL.md", skill_md("one"));
  const auto target = tmp_.path() / "home" / ".claude" / "skills";
  skill_file(target / "one" / "old.txt", "old");  // a real folder of that name is replaced
  ok("POST", "/api/skills/export-symlink", {{"skill_path", (paths().user_skills / "one").string()}, {"target_dir", target.string()}});
  EXPECT_TRUE(fs::is_symlink(target / "one"));
  EXPECT_EQ(fs::read_symlink(target / "one"), paths().user_skills / "one");
  EXPECT_EQ(fails("/api/skills/export-symlink", {{"skill_path", "/"}, {"target_dir", target.string()}})["error"],
            "Invalid skill path: /");

  skill_file(paths().builtin_skills / "pdf" / "SKILL.md", "pdf body");
  EXPECT_EQ(ok("POST", "/api/skills/builtin-skill", {{"file_name", "pdf/SKILL.md"}}), "pdf body");
  EXPECT_EQ(ok("POST", "/api/skills/builtin-skill", {{"file_name", "pdf/none.md"}}), "");
  fails("/api/skills/builtin-skill", {{"file_name", "../kalvex.db"}});
  fails("/api/skills/builtin-rule", {{"file_name", "a/b"}});
  EXPECT_EQ(ok("POST", "/api/skills/builtin-rule", {{"file_name", "x.md"}}), "");

  const json detected = ok("GET", "/api/skills/detect-paths");
  ASSERT_EQ(detected.size(), 1u);
  EXPECT_EQ(detected[0]["name"], "Claude Skills");
  EXPECT_EQ(ok("GET", "/api/skills/paths")["user_skills_dir"], paths().user_skills.string());
  EXPECT_EQ(ok("GET", "/api/skills/import-limits"), json::parse(R"({"max_file_bytes":52428800,"max_total_bytes":209715200})"));
  EXPECT_EQ(ok("POST", "/api/skills/info", {{"skill_path", (paths().user_skills / "one").string()}}),
            json::parse(R"({"name":"one","description":"does things"})"));
  EXPECT_EQ(fails("/api/skills/info", {{"skill_path", "/no/where"}}, 404)["error"], "Skill not found: /no/where");
}

TEST_F(SkillRoutes, AssistantTextsFallBackToFilesPerLocale) {
  ok("POST", "/api/skills/assistant-rule/write", {{"assistant_id", "a"}, {"content", "plain"}});
  ok("POST", "/api/skills/assistant-rule/write", {{"assistant_id", "a"}, {"locale", "fr-FR"}, {"content", "fr"}});
  ok("POST", "/api/skills/assistant-rule/write", {{"assistant_id", "a.b"}, {"content", "other"}});
  EXPECT_EQ(ok("POST", "/api/skills/assistant-rule/read", {{"assistant_id", "a"}, {"locale", "fr-FR"}}), "fr");
  EXPECT_EQ(ok("POST", "/api/skills/assistant-rule/read", {{"assistant_id", "a"}, {"locale", "zh-CN"}}), "plain");
  EXPECT_EQ(ok("POST", "/api/skills/assistant-skill/read", {{"assistant_id", "a"}}), "");
  fails("/api/skills/assistant-rule/read", {{"assistant_id", "a"}, {"locale", ""}});
  fails("/api/skills/assistant-rule/write", {{"assistant_id", "../x"}, {"content", "c"}});
  EXPECT_EQ(ok("DELETE", "/api/skills/assistant-rule/a"), true);
  EXPECT_EQ(ok("DELETE", "/api/skills/assistant-rule/a"), false);
  EXPECT_FALSE(fs::exists(paths().assistant_rules / "a.b.md")) << "an id's locale pattern covers a.b too";
  EXPECT_EQ(ok("DELETE", "/api/skills/assistant-skill/a"), false);
}

TEST_F(SkillRoutes, ExternalPathsPersistInOrderAndDetectionScansThem) {
  const auto file = data() / "custom-skill-paths.json";
  EXPECT_EQ(ok("GET", "/api/skills/external-paths"), json::array());
  const auto mine = tmp_.path() / "ext";
  skill_file(mine / "s" / "SKILL.md", skill_md("ext-skill"));
  auto r = call("POST", "/api/skills/external-paths", json{{"name", "Mine"}, {"path", mine.string()}}.dump());
  EXPECT_EQ(json::parse(r.body), json::parse(R"({"success":true})"));
  ok("POST", "/api/skills/external-paths", {{"name", "Gone"}, {"path", "/no/such"}});
  ok("POST", "/api/skills/external-paths", {{"name", "Renamed"}, {"path", mine.string()}});
  EXPECT_EQ(read_text_file(file), "[\n  {\n    \"name\": \"Renamed\",\n    \"path\": \"" + mine.string() +
                                      "\"\n  },\n  {\n    \"name\": \"Gone\",\n    \"path\": \"/no/such\"\n  }\n]");
  skill_file(tmp_.path() / "home" / ".agents" / "a" / "SKILL.md", skill_md("agent-skill"));
  const json found = ok("GET", "/api/skills/detect-external");
  ASSERT_EQ(found.size(), 3u) << found;
  EXPECT_EQ(found[0]["source"], "agents");
  EXPECT_EQ(found[1]["source"], "custom-Renamed");
  EXPECT_EQ(found[1]["skills"][0]["name"], "ext-skill");
  EXPECT_EQ(found[2]["skill_count"], 0);

  ok("DELETE", "/api/skills/external-paths", {{"path", "/no/such"}});
  EXPECT_EQ(ExternalPathsManager(data()).file(), file);
  EXPECT_EQ(external_paths::load_from_file(file), (std::vector<NamedPath>{{"Renamed", mine.string()}}));
  // A broken file starts empty with a warning and stays as it was.
  skill_file(file, R"([{"name":"x","path":"p","path":"q"}])");
  LogCapture logs;
  EXPECT_TRUE(external_paths::load_from_file(file).empty());
  EXPECT_EQ(logs.with_message("failed to parse custom skill paths file, starting fresh").size(), 1u);
  EXPECT_EQ(external_paths::render({}), "[]");
}

}  // namespace
}  // namespace kalvexcore_extension::testing
