// The builtin skills through the built server: the corpus written into the
// data directory under its ".version" marker, kept over restarts, rewritten
// when the marker differs, the start-up sync listing them, and a user
// skills folder that is a file stopping the start. (A second server on the
// same data directory stops at its data lock before this step; the
// materialise lock is tested in process.)
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <regex>
#include <thread>

#include "http_request.hpp"
#include "program_support.hpp"
#include "support/fixtures.hpp"

namespace kalvex::app::skill_server_test {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

class SkillServer : public ::testing::Test {
 protected:
  TempDir dir;
  fs::path data = dir.path() / "data";
  fs::path builtin = data / "builtin-skills";

  std::unique_ptr<testing::ServerProcess> launch(std::map<std::string, std::optional<std::string>> env = {}) {
    env.emplace("KALVEX_BUILTIN_SKILLS_PATH", std::nullopt);
    return testing::start_server({"--local", "--data-dir", data.string()}, std::move(env));
  }
  std::uint16_t serving(testing::ServerProcess& server) {
    const auto port = server.wait_for_port().value_or(0);
    EXPECT_NE(port, 0) << server.err();
    for (int i = 0; i < 600 && port != 0; ++i) {
      if (testing::request(port, "GET", "/health").status == 200) return port;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return 0;
  }
};

TEST_F(SkillServer, WritesTheCorpusOnceUnderItsMarkerAndListsIt) {
  auto server = launch();
  const auto port = serving(*server);
  ASSERT_NE(port, 0);
  const auto marker = testing::read_file(builtin / ".version");
  EXPECT_TRUE(std::regex_match(marker, std::regex(R"(^0\.1\.49\+builtin-skills\.[0-9a-f]{64}$)"))) << marker;
  std::size_t skills = 0;
  for (const auto& e : fs::recursive_directory_iterator(builtin)) skills += e.path().filename() == "SKILL.md";
  EXPECT_EQ(skills, 25u);
  std::size_t top = 0;
  for (const auto& e : fs::directory_iterator(builtin)) top += e.path().filename() != ".version";
  EXPECT_EQ(top, 22u);
  EXPECT_FALSE(fs::exists(data / ".builtin-skills.tmp"));
  EXPECT_FALSE(fs::exists(data / ".builtin-skills.old"));
  EXPECT_TRUE(fs::exists(data / ".builtin-skills.lock"));

  const auto listed = testing::request(port, "GET", "/api/skills").data()["data"];
  EXPECT_EQ(listed.size(), 25u);
  std::size_t auto_inject = 0;
  for (const auto& item : listed) {
    EXPECT_EQ(item["source"], "builtin") << item;
    auto_inject += item["is_auto_inject"] == true;
  }
  EXPECT_EQ(auto_inject, 4u);
  ASSERT_EQ(testing::stop_server(*server).status, 0);

  // A restart reads the marker and writes nothing.
  const auto written = fs::last_write_time(builtin / ".version");
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  server = launch();
  ASSERT_NE(serving(*server), 0);
  ASSERT_EQ(testing::stop_server(*server).status, 0);
  EXPECT_EQ(fs::last_write_time(builtin / ".version"), written);

  // A marker with a line end is not the marker: the tree is rewritten.
  std::ofstream(builtin / ".version", std::ios::binary | std::ios::trunc) << marker << "\n";
  std::ofstream(builtin / "stray.txt") << "x";
  server = launch();
  ASSERT_NE(serving(*server), 0);
  ASSERT_EQ(testing::stop_server(*server).status, 0);
  EXPECT_EQ(testing::read_file(builtin / ".version"), marker);
  EXPECT_FALSE(fs::exists(builtin / "stray.txt"));
}

TEST_F(SkillServer, AnImportKilledBeforeItsSwapIsNeitherListedNorKeptAfterARestart) {
  // A source whose copy takes a while (800 files, 100 MiB): the server is
  // killed while the copy's staging folder exists. A round whose import won
  // the race and swapped first is run again.
  const auto source = dir.path() / "big";
  fs::create_directories(source / "data");
  const std::string chunk(128 << 10, 'x');
  for (int i = 0; i < 800; ++i) std::ofstream(source / "data" / ("f" + std::to_string(i))) << chunk;
  const auto skills = data / "skills";
  auto staging_left = [&] {
    std::error_code ec;
    for (fs::directory_iterator it(skills, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
      if (it->path().filename().string().starts_with(".import-staging-")) return true;
    }
    return false;
  };
  bool caught = false;
  std::string name;
  for (int round = 0; round < 5 && !caught; ++round) {
    name = "big" + std::to_string(round);
    std::ofstream(source / "SKILL.md", std::ios::trunc) << "---\nname: " << name << "\ndescription: d\n---\n";
    auto server = launch();
    const auto port = serving(*server);
    ASSERT_NE(port, 0);
    const std::string body = json{{"skill_path", source.string()}}.dump();
    std::thread import([&] { (void)testing::request(port, "POST", "/api/skills/import", body); });
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!staging_left() && !fs::exists(skills / name) && std::chrono::steady_clock::now() < until) {
    }
    ::kill(server->pid(), SIGKILL);
    server.reset();
    import.join();
    caught = staging_left();
  }
  ASSERT_TRUE(caught) << "every import swapped before the kill";

  auto server = launch();
  const auto port = serving(*server);
  ASSERT_NE(port, 0);
  EXPECT_FALSE(staging_left());
  for (const auto& item : testing::request(port, "GET", "/api/skills").data()["data"]) {
    EXPECT_NE(item["name"], name) << item;
    EXPECT_EQ(item["location"].get<std::string>().find(".import-staging-"), std::string::npos) << item;
  }
  ASSERT_EQ(testing::stop_server(*server).status, 0);
}

TEST_F(SkillServer, AZipImportOntoAFullDiskSaysTheDiskIsFull) {
  // The user skill folder on a 256 KiB file system in the server's own mount
  // namespace: nothing else sees it, and it goes with the server.
  if (std::system("unshare -m true >/dev/null 2>&1") != 0) GTEST_SKIP() << "no mount namespace here";
  const auto skills = data / "skills";
  fs::create_directories(skills);
  const auto zip = dir.path() / "big.zip";
  kalvex_test::write_zip(zip, {{kalvex_test::ArchiveEntry::Type::File, "big/SKILL.md", "---\ndescription: d\n---\n"},
                               {kalvex_test::ArchiveEntry::Type::File, "big/data.bin", std::string(1 << 20, 'x')}});
  std::vector<std::string> argv{"/usr/bin/unshare", "-m", "--propagation", "private", "sh", "-c",
                                R"(mount -t tmpfs -o size=256k tmpfs "$0" && exec "$@")", skills.string(),
                                testing::program_path().string(), "--parent-pid", std::to_string(::getpid()),
                                "--port", "0", "--local", "--data-dir", data.string()};
  auto server = std::make_unique<testing::ServerProcess>(
      argv, testing::quiet_server_env({{"KALVEX_BUILTIN_SKILLS_PATH", std::nullopt}}));
  const auto port = serving(*server);
  ASSERT_NE(port, 0) << server->err();
  const auto reply = testing::request(port, "POST", "/api/skills/import", json{{"skill_path", zip.string()}}.dump());
  EXPECT_EQ(reply.status, 507) << reply.body;
  const auto body = reply.data();
  EXPECT_EQ(body["code"], "INSUFFICIENT_STORAGE") << reply.body;
  EXPECT_NE(body["error"].get<std::string>().find("No space left on device"), std::string::npos) << reply.body;
  ASSERT_EQ(testing::stop_server(*server).status, 0);
}

TEST_F(SkillServer, AUserSkillsFolderThatIsAFileStopsTheStart) {
  const auto outside = dir.path() / "outside";
  fs::create_directories(outside / "mine");
  std::ofstream(outside / "mine" / "SKILL.md") << "---\ndescription: d\n---\n";
  fs::create_directories(data);
  std::ofstream(data / "skills") << "not a folder";
  auto server = launch({{"KALVEX_BUILTIN_SKILLS_PATH", outside.string()}});
  EXPECT_EQ(server->wait_exit(), 1);
  const auto said = server->out() + server->err();
  EXPECT_NE(said.find("Failed to synchronize skill catalog"), std::string::npos) << said;
  EXPECT_FALSE(fs::exists(builtin)) << "a set builtin path writes no tree";
}

}  // namespace
}  // namespace kalvex::app::skill_server_test
