// The service's shared slots and its list-changed event, on the real event bus.
#include <gtest/gtest.h>

#include "kalvexcore-conversation/service.hpp"

namespace kalvexcore_conversation {
namespace {

using kalvex::json;

class NoRules final : public AssistantRuleDispatcher {
 public:
  DispatchResult<std::string> read_rule(std::string, std::optional<std::string>) override { co_return std::string(); }
  DispatchResult<void> write_rule(std::string, std::optional<std::string>, std::string) override { co_return done(); }
  DispatchResult<bool> delete_rule(std::string) override { co_return false; }
  DispatchResult<std::string> read_skill(std::string, std::optional<std::string>) override { co_return std::string(); }
  DispatchResult<void> write_skill(std::string, std::optional<std::string>, std::string) override { co_return done(); }
  DispatchResult<bool> delete_skill(std::string) override { co_return false; }

 private:
  static std::expected<void, AssistantDispatchError> done() { return {}; }
};

class NoHook final : public kalvex::hooks::OnConversationDelete {
 public:
  boost::asio::awaitable<void> on_conversation_deleted(std::string) override { co_return; }
};

ConversationService bare_service(std::shared_ptr<kalvex::realtime::EventBroadcaster> bus) {
  return ConversationService("/tmp/work", std::move(bus), nullptr, nullptr, nullptr, nullptr, nullptr);
}

TEST(ConversationServiceSlots, SetOnOneCopyIsSeenByAllCopiesButNotBySeparateService) {
  auto bus = std::make_shared<kalvex::realtime::BroadcastEventBus>();
  const auto app = bare_service(bus);
  const ConversationService router_copy = app;  // NOLINT(performance-unnecessary-copy-initialization)
  const auto other = bare_service(bus);

  auto dispatcher = std::make_shared<NoRules>();
  router_copy.with_assistant_dispatcher(dispatcher);
  router_copy.with_delete_hook(std::make_shared<NoHook>());

  EXPECT_EQ(app.assistant_dispatcher(), dispatcher);
  EXPECT_EQ(app.delete_hooks().size(), 1U);
  EXPECT_EQ(other.assistant_dispatcher(), nullptr);
  EXPECT_TRUE(other.delete_hooks().empty());
  EXPECT_EQ(app.provider_repo(), nullptr);
  // The copies share the one runtime state.
  EXPECT_EQ(app.runtime_state(), router_copy.runtime_state());
  EXPECT_NE(app.runtime_state(), other.runtime_state());
}

TEST(ConversationServiceEvents, ListChangedCarriesActionIdAndSourceOrNull) {
  auto bus = std::make_shared<kalvex::realtime::BroadcastEventBus>();
  auto receiver = bus->subscribe();
  const auto service = bare_service(bus);
  service.broadcast_list_changed("c1", "created", std::nullopt);
  service.broadcast_list_changed("c2", "deleted", kalvex::ConversationSource::Telegram);

  auto first = receiver.try_recv();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(kalvex::realtime::write_envelope(*first),
            R"({"name":"conversation.listChanged","data":{"action":"created","conversation_id":"c1","source":null}})");
  auto second = receiver.try_recv();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->data, (json{{"action", "deleted"}, {"conversation_id", "c2"}, {"source", "telegram"}}));
}

}  // namespace
}  // namespace kalvexcore_conversation
