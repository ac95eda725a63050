#include "api-types/confirmation.hpp"

namespace kalvex::api {

KALVEX_RECORD_FIELDS(PendingConfirmationSummary) {
  f.field(&R::conversation_id, "conversation_id");
  f.field(&R::title, "title");
  f.field(&R::confirmations, "confirmations");
}

KALVEX_RECORD_FIELDS(ConfirmRequest) {
  f.field(&R::msg_id, "msg_id");
  f.field(&R::data, "data").last_key_wins();
  f.field(&R::always_allow, "always_allow").defaulted();
}

KALVEX_RECORD_FIELDS(ApprovalCheckQuery) {
  f.field(&R::action, "action");
  f.field(&R::command_type, "command_type");
}

KALVEX_RECORD_FIELDS(ApprovalCheckResponse) { f.field(&R::approved, "approved"); }

}  // namespace kalvex::api
