#pragma once
// How finished conversation turns tell the agent list whether an agent's
// session worked. Implemented by the agent availability service; the
// conversation service holds it in a late-bound slot.
#include <boost/asio/awaitable.hpp>

#include <expected>
#include <string>

#include "kalvexcore-ai-agent/error.hpp"

namespace kalvexcore_ai_agent {

class AgentAvailabilityFeedbackPort {
 public:
  virtual ~AgentAvailabilityFeedbackPort() = default;

  // Stores an "online" snapshot of kind "session" at the current time.
  virtual boost::asio::awaitable<std::expected<void, AgentError>> record_session_success(std::string agent_id) = 0;

  // Stores an "offline" snapshot of kind "session" with the code and message.
  virtual boost::asio::awaitable<std::expected<void, AgentError>> record_session_failure(std::string agent_id,
                                                                                        std::string code,
                                                                                        std::string message) = 0;
};

}  // namespace kalvexcore_ai_agent
