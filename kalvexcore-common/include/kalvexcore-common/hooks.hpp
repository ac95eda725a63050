#pragma once
// Clean-up hooks that run after a conversation is deleted. Implemented by the
// scheduled-job service and the agent task table; the conversation service
// holds them as shared handles and awaits each one after a deletion.
#include <boost/asio/awaitable.hpp>

#include <string>

namespace kalvex::hooks {

class OnConversationDelete {
 public:
  virtual ~OnConversationDelete() = default;

  // Takes the id by value: the coroutine outlives the caller's argument.
  virtual boost::asio::awaitable<void> on_conversation_deleted(std::string conversation_id) = 0;
};

}  // namespace kalvex::hooks
