// Giving free memory back after a turn and a delete: the trim runs on the
// blocking pool while the answer goes out. A trim that the test holds stands
// in for a slow one (a large heap), on the real service, database and task
// table.
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>

#include "kalvexcore-conversation/runtime_completion.hpp"
#include "kalvexcore-conversation/turn_orchestrator.hpp"
#include "support/send_fixture.hpp"

namespace kalvexcore_conversation {
namespace {

using kalvex::db::testing::await;
using namespace std::chrono_literals;

// Each trim waits until the test lets it go (a minute at most, so a failing
// test does not keep a pool thread).
struct HeldTrim {
  std::mutex mu;
  std::condition_variable cv;
  int started = 0;
  int finished = 0;
  bool released = false;

  void run() {
    std::unique_lock lock(mu);
    ++started;
    cv.notify_all();
    cv.wait_for(lock, 60s, [&] { return released; });
    ++finished;
    cv.notify_all();
  }
  bool wait_for(const int& count, int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 60s, [&] { return count >= n; });
  }
  int finished_now() {
    std::lock_guard lock(mu);
    return finished;
  }
  void release() {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  }
};

class FreeMemory : public send_testing::SendFixture {
 protected:
  // A fresh held trim with no interval between trims.
  std::shared_ptr<HeldTrim> hold() {
    auto held = std::make_shared<HeldTrim>();
    set_free_memory_release({[held] { held->run(); }, 0ms});
    holds.push_back(held);
    return held;
  }
  void TearDown() override {
    for (const auto& held : holds) {
      held->release();
      // Whatever the test started has ended before the default comes back.
      held->wait_for(held->finished, held->started);
    }
    set_free_memory_release({});
  }
  std::vector<std::shared_ptr<HeldTrim>> holds;
};

TEST_F(FreeMemory, ADeleteAndATurnAnswerWhileTheTrimTheyStartedIsHeld) {
  add_conversation("c-turn");
  add_conversation("c-delete");
  const std::vector<std::pair<std::string, std::function<void()>>> cases = {
      {"a turn's result",
       [&] {
         ConversationAgentTurnRequest request;
         request.user_id = "system_default_user";
         request.conversation_id = "c-turn";
         request.content = "hello";
         auto outcome = await(service.run_agent_turn(request));
         ASSERT_TRUE(outcome) << outcome.error().to_string();
         EXPECT_FALSE(outcome->failed);
       }},
      {"a delete's answer",
       [&] {
         auto removed = await(service.delete_conversation("system_default_user", "c-delete"));
         ASSERT_TRUE(removed) << removed.error().to_string();
         auto row = await(repo->get("c-delete"));
         ASSERT_TRUE(row);
         EXPECT_FALSE(*row);
       }},
  };
  for (const auto& [name, act] : cases) {
    SCOPED_TRACE(name);
    auto held = hold();
    act();  // returns only if the answer did not wait for the trim
    ASSERT_TRUE(held->wait_for(held->started, 1)) << "the trim never started";
    EXPECT_EQ(held->finished_now(), 0) << "the answer waited for its trim";
    held->release();
    EXPECT_TRUE(held->wait_for(held->finished, 1));
  }
}

TEST_F(FreeMemory, AnAskWhileATrimRunsGetsOneMoreTrimAfterIt) {
  auto held = hold();
  release_free_memory();
  ASSERT_TRUE(held->wait_for(held->started, 1));
  // Memory freed while the trim runs (a turn ending meanwhile) is not lost.
  release_free_memory();
  release_free_memory();
  held->release();
  EXPECT_TRUE(held->wait_for(held->finished, 2));
  // None is left running or waiting: the next ask starts one.
  release_free_memory();
  EXPECT_TRUE(held->wait_for(held->finished, 3));
}

}  // namespace
}  // namespace kalvexcore_conversation
