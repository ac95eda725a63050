#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "kalvex-protocol/approval.hpp"
#include "kalvex-testing/run_coroutine.hpp"

namespace {

using namespace kalvex_protocol;
using kalvex::testkit::run_coroutine;

boost::asio::awaitable<kalvex::RecvResult<ToolApprovalResult>> receive(ToolApprovalManager::Receiver& rx) {
  co_return co_await rx.async_recv();
}

TEST(ToolApprovalManager, OneAnswerDecidesTheWholeBatchAndAlwaysAddsItsCategories) {
  ToolApprovalManager manager;
  auto rx = manager.request_approval_batch(
      {{"a", ToolCategory::Exec}, {"b", ToolCategory::Exec}, {"c", ToolCategory::Edit}});
  const auto key = manager.batch_key_for("a");
  ASSERT_TRUE(key);
  EXPECT_EQ(manager.batch_key_for("c"), key);
  EXPECT_TRUE(key->starts_with("batch-"));

  manager.approve("b", true);
  EXPECT_FALSE(manager.batch_key_for("a"));
  EXPECT_FALSE(manager.batch_key_for("c"));
  auto got = rx.try_recv();
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->is_approved());
  manager.approve("c", false);  // already answered: nothing happens

  for (auto mode : {SessionMode::Default, SessionMode::AutoEdit, SessionMode::Yolo}) {
    manager.set_mode(mode);
    EXPECT_TRUE(manager.is_auto_approved("exec"));
    EXPECT_EQ(manager.is_auto_approved("mcp"), mode == SessionMode::Yolo);
  }
}

TEST(ToolApprovalManager, ModesAndNames) {
  ToolApprovalManager manager;
  EXPECT_EQ(manager.current_mode(), "default");
  EXPECT_FALSE(manager.is_auto_approved("info"));
  manager.set_mode(SessionMode::AutoEdit);
  EXPECT_EQ(manager.current_mode(), "auto_edit");
  EXPECT_TRUE(manager.is_auto_approved("info"));
  EXPECT_TRUE(manager.is_auto_approved("edit"));
  EXPECT_FALSE(manager.is_auto_approved("exec"));
  EXPECT_FALSE(manager.is_auto_approved("mcp"));
  EXPECT_EQ(session_mode_from_name("yolo"), SessionMode::Yolo);
  EXPECT_EQ(session_mode_from_name("auto_edit"), SessionMode::AutoEdit);
  EXPECT_EQ(session_mode_from_name("Yolo"), SessionMode::Default);
}

TEST(ToolApprovalManager, ResolveSendsItsResultWithoutAddingKeys) {
  ToolApprovalManager manager;
  auto approved = manager.request_approval_batch({{"x", ToolCategory::Mcp}});
  manager.resolve("x", ToolApprovalResult::approved());
  ASSERT_TRUE(approved.try_recv());
  EXPECT_FALSE(manager.is_auto_approved("mcp"));

  auto denied = manager.request_approval_batch({{"y", ToolCategory::Exec}});
  manager.resolve("y", ToolApprovalResult::denied("User denied the tool request"));
  auto got = denied.try_recv();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, ToolApprovalResult::denied("User denied the tool request"));
  manager.resolve("unknown", ToolApprovalResult::approved());  // nothing to answer
}

TEST(ToolApprovalManager, EmptyBatchIsClosedAndTakesNoNumber) {
  ToolApprovalManager manager;
  const auto before = BATCH_COUNTER.load();
  auto rx = manager.request_approval_batch({});
  EXPECT_EQ(BATCH_COUNTER.load(), before);
  auto got = rx.try_recv();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().code, kalvex::ChannelErrc::closed);
  auto next = manager.request_approval_batch({{"z", ToolCategory::Info}});
  EXPECT_EQ(manager.batch_key_for("z"), "batch-" + std::to_string(before));
}

TEST(ToolApprovalManager, WaiterGetsTheAnswerFromAnotherThreadOrClosedWhenDropped) {
  auto manager = std::make_unique<ToolApprovalManager>();
  auto rx = manager->request_approval_batch({{"t", ToolCategory::Exec}});
  std::thread answer([&] { manager->approve("t", false); });
  auto got = run_coroutine(receive(rx));
  answer.join();
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->is_approved());

  auto abandoned = manager->request_approval_batch({{"u", ToolCategory::Exec}});
  manager.reset();
  auto closed = abandoned.try_recv();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().code, kalvex::ChannelErrc::closed);
}

// A host answers a call the moment it can see it, while the engine is still
// registering the batch: the answer must reach the waiter every time.
TEST(ToolApprovalManager, AnAnswerAsSoonAsTheCallIsVisibleReachesTheWaiter) {
  ToolApprovalManager manager;
  constexpr int kRounds = 10000;
  std::atomic<int> answered{0};
  std::thread host([&] {
    for (int i = 0; i < kRounds; ++i) {
      const std::string id = "r" + std::to_string(i);
      while (!manager.batch_key_for(id)) std::this_thread::yield();
      manager.resolve(id, ToolApprovalResult::denied("no"));
      answered.store(i + 1);
    }
  });
  int lost = 0;
  for (int i = 0; i < kRounds; ++i) {
    auto rx = manager.request_approval_batch({{"r" + std::to_string(i), ToolCategory::Exec}});
    while (answered.load() <= i) std::this_thread::yield();
    // The answer is sent within resolve(), so it is here now or never.
    if (!rx.try_recv()) ++lost;
  }
  host.join();
  EXPECT_EQ(lost, 0);
}

}  // namespace
