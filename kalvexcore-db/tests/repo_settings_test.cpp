// The settings repository: the single row of system_settings.
#include <gtest/gtest.h>

#include "kalvexcore-db/repos/sqlite_settings.hpp"
#include "repo_case.hpp"

namespace kalvex::db {
namespace {

using namespace kalvex::db::testing;

class SettingsRepoTest : public ::testing::Test {
 protected:
  RepoDb t;
  std::shared_ptr<ISettingsRepository> repo = std::make_shared<SqliteSettingsRepository>(t.db);
};

TEST_F(SettingsRepoTest, NoRowUntilTheFirstUpsertThenExactlyWhatWasWritten) {
  EXPECT_FALSE(await(repo->get_settings()).value());
  auto written = await(repo->upsert_settings("de-DE", false, true, false, true)).value();
  EXPECT_EQ(written.id, 1);
  EXPECT_EQ(written.language, "de-DE");
  EXPECT_FALSE(written.notification_enabled);
  EXPECT_TRUE(written.cron_notification_enabled);
  EXPECT_FALSE(written.command_queue_enabled);
  EXPECT_TRUE(written.save_upload_to_workspace);
  EXPECT_EQ(await(repo->get_settings()).value(), written);
}

TEST_F(SettingsRepoTest, ASecondUpsertReplacesEveryColumnOfTheOneRow) {
  ASSERT_TRUE(await(repo->upsert_settings("de-DE", false, true, false, true)));
  auto raw = t.raw();
  exec(*raw, "UPDATE system_settings SET updated_at = 1");
  auto second = await(repo->upsert_settings("", true, false, true, false)).value();
  EXPECT_EQ(await(repo->get_settings()).value(), second);
  EXPECT_EQ(second.language, "");
  EXPECT_TRUE(second.notification_enabled && second.command_queue_enabled);
  EXPECT_FALSE(second.cron_notification_enabled || second.save_upload_to_workspace);
  EXPECT_GT(second.updated_at, 1);
  EXPECT_EQ(scalar(*raw, "SELECT COUNT(*) FROM system_settings"), 1);
}

TEST_F(SettingsRepoTest, AFlagOtherThanZeroOrOneReadsAsTrueAndARealTimeFailsTheRead) {
  auto raw = t.raw();
  exec(*raw, "INSERT INTO system_settings (id, language, notification_enabled, updated_at) VALUES (1, 'en', 2, 7)");
  auto s = await(repo->get_settings()).value();
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->notification_enabled);
  exec(*raw, "UPDATE system_settings SET updated_at = 7.5");
  EXPECT_QUERY_ERROR(await(repo->get_settings()));
}

TEST_F(SettingsRepoTest, APatchCreatesTheRowFromTheDefaultsAndLaterPatchesKeepWhatTheyLeaveOut) {
  SettingsPatch first;
  first.cron_notification_enabled = true;
  auto created = await(repo->patch_settings(first)).value();
  EXPECT_EQ(created.language, "en-US");
  EXPECT_TRUE(created.notification_enabled && created.cron_notification_enabled);
  EXPECT_FALSE(created.command_queue_enabled || created.save_upload_to_workspace);

  SettingsPatch second;
  second.language = "ja-JP";
  second.notification_enabled = false;
  auto merged = await(repo->patch_settings(second)).value();
  EXPECT_EQ(merged.language, "ja-JP");
  EXPECT_FALSE(merged.notification_enabled);
  EXPECT_TRUE(merged.cron_notification_enabled);
  EXPECT_EQ(await(repo->get_settings()).value(), merged);

  auto unchanged = await(repo->patch_settings(SettingsPatch{})).value();
  EXPECT_EQ(unchanged.language, "ja-JP");
  EXPECT_TRUE(unchanged.cron_notification_enabled);
  EXPECT_EQ(scalar(*t.raw(), "SELECT COUNT(*) FROM system_settings"), 1);
}

}  // namespace
}  // namespace kalvex::db
