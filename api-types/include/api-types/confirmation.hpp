#pragma once
// Records of the confirmation and approval routes of a conversation.
#include <optional>
#include <string>
#include <vector>

#include "kalvexcore-common/record.hpp"
#include "kalvexcore-common/types.hpp"

namespace kalvex::api {

// One conversation with confirmations waiting for the user.
struct PendingConfirmationSummary {
  std::string conversation_id;
  std::string title;
  std::vector<Confirmation> confirmations;
  friend bool operator==(const PendingConfirmationSummary&, const PendingConfirmationSummary&) = default;
};
KALVEX_RECORD(PendingConfirmationSummary);

struct ConfirmRequest {
  std::string msg_id;
  json data;  // required; the value of the chosen option
  bool always_allow = false;
  friend bool operator==(const ConfirmRequest&, const ConfirmRequest&) = default;
};
KALVEX_RECORD(ConfirmRequest);

struct ApprovalCheckQuery {
  std::string action;
  std::optional<std::string> command_type;
  friend bool operator==(const ApprovalCheckQuery&, const ApprovalCheckQuery&) = default;
};
KALVEX_RECORD(ApprovalCheckQuery);

struct ApprovalCheckResponse {
  bool approved = false;
  friend bool operator==(const ApprovalCheckResponse&, const ApprovalCheckResponse&) = default;
};
KALVEX_RECORD(ApprovalCheckResponse);

}  // namespace kalvex::api
