// A send that names its message (a chat update handed on again after a
// restart): the first stores the message under that id and runs its turn; the
// same request again finds it and starts nothing; an id another message holds
// costs only a fresh id.
#include <gtest/gtest.h>

#include "support/send_fixture.hpp"

namespace kalvexcore_conversation {
namespace {

using kalvex::db::testing::await;
using send_testing::SendFixture;

class SendingOnce : public SendFixture {
 protected:
  // Sends under `id`, then waits until a turn it started has released its claim.
  std::expected<std::optional<kalvex::api::SendMessageResponse>, ConversationError> send_once(
      const std::string& conversation, const std::string& content, const std::string& id) {
    kalvex::api::SendMessageRequest request;
    request.content = content;
    auto work = [&]()
        -> boost::asio::awaitable<std::expected<std::optional<kalvex::api::SendMessageResponse>, ConversationError>> {
      auto r = co_await service.send_message_once("system_default_user", conversation, std::move(request), tasks, id);
      co_await service.runtime_state()->wait_until_unclaimed(conversation);
      co_return r;
    };
    return await(work());
  }
  int turns_completed() {
    int n = 0;
    for (const auto& e : drain()) n += e.name == "turn.completed";
    return n;
  }
  std::vector<std::string> user_ids(const std::string& conversation) {
    std::vector<std::string> out;
    for (const auto& m : messages_of(conversation))
      if (m.position == "right") out.push_back(m.id);
    return out;
  }
};

TEST_F(SendingOnce, TheSameRequestUnderItsIdStartsOneTurn) {
  add_conversation("c1");
  add_conversation("c2");
  auto first = send_once("c1", "hello", "0a2c028a");
  ASSERT_TRUE(first) << first.error().to_string();
  ASSERT_TRUE(*first);
  EXPECT_EQ((*first)->msg_id, "0a2c028a");
  EXPECT_EQ(turns_completed(), 1);

  struct Case {
    std::string conversation;
    std::string content;
    bool sent_before;
  };
  const Case cases[] = {
      {"c1", "hello", true},   // handed on again: stored before, nothing starts
      {"c1", "other", false},  // the id's message in this conversation holds another text
      {"c2", "hello", false},  // another conversation's message holds the id
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.conversation + " " + c.content);
    auto again = send_once(c.conversation, c.content, "0a2c028a");
    ASSERT_TRUE(again) << again.error().to_string();
    EXPECT_EQ(!*again, c.sent_before);
    EXPECT_EQ(turns_completed(), c.sent_before ? 0 : 1);
    if (*again) {
      EXPECT_NE((*again)->msg_id, "0a2c028a");
    }
  }
  EXPECT_EQ(user_ids("c1").size(), 2u);
  EXPECT_EQ(user_ids("c2").size(), 1u);
}

}  // namespace
}  // namespace kalvexcore_conversation
