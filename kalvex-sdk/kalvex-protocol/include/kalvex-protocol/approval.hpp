#pragma once
// The approval state of one built-in engine agent, shared between its engine
// (which registers the calls of a tool round as one batch and waits) and the
// host's request handlers (which answer, read and switch the mode).
//
//   auto answer = manager->request_approval_batch({{"call-1", ToolCategory::Exec}});
//   ...                                   // another task: manager->approve("call-1", /*always=*/false);
//   auto result = co_await answer.async_recv();   // closed: the manager was dropped
//
// Four independent locks; no operation holds two at once.
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "kalvex-types/tool.hpp"
#include "kalvexcore-common/oneshot.hpp"
#include "kalvexcore-common/record.hpp"

namespace kalvex_protocol {

using kalvex_types::ToolCategory;

enum class SessionMode { Default, AutoEdit, Yolo };
KALVEX_ENUM(SessionMode, "default", "auto_edit", "yolo");

// Exact names only: anything else is `Default`.
SessionMode session_mode_from_name(std::string_view name);

struct ToolApprovalResult {
  struct Approved {
    friend bool operator==(const Approved&, const Approved&) = default;
  };
  struct Denied {
    std::string message;
    friend bool operator==(const Denied&, const Denied&) = default;
  };
  std::variant<Approved, Denied> value;

  static ToolApprovalResult approved() { return {Approved{}}; }
  static ToolApprovalResult denied(std::string message) { return {Denied{std::move(message)}}; }
  bool is_approved() const { return std::holds_alternative<Approved>(value); }
  friend bool operator==(const ToolApprovalResult&, const ToolApprovalResult&) = default;
};

struct PendingApproval {
  std::optional<std::string> batch_key;
};

struct BatchApproval {
  std::optional<kalvex::OneShotSender<ToolApprovalResult>> sender;
  std::vector<std::string> categories;  // one per call, in call order
};

// Shared by every manager of the process; the first batch gets number 0.
extern std::atomic<std::uint64_t> BATCH_COUNTER;

class ToolApprovalManager {
 public:
  using Receiver = kalvex::OneShotReceiver<ToolApprovalResult>;

  std::string current_mode() const;
  void set_mode(SessionMode mode);
  bool is_auto_approved(std::string_view key) const;
  void add_auto_approve(std::string key);

  // No items: a receiver that is already closed, and no batch number used.
  Receiver request_approval_batch(const std::vector<std::pair<std::string, ToolCategory>>& items);
  std::optional<std::string> batch_key_for(const std::string& tool_use_id) const;
  std::optional<BatchApproval> take_batch(const std::string& key);
  void remove_batch_pending(const std::string& key);

  // Answers the whole batch of the call; "always" allows the batch's
  // categories from now on. Unknown or answered ids do nothing.
  void approve(const std::string& tool_use_id, bool always);
  // Answers the whole batch with `result`; never adds auto-approve keys.
  void resolve(const std::string& tool_use_id, ToolApprovalResult result);

 private:
  std::optional<BatchApproval> take_for(const std::string& tool_use_id);

  mutable std::mutex pending_mutex_;
  std::map<std::string, PendingApproval> pending_;
  mutable std::mutex batches_mutex_;
  std::map<std::string, BatchApproval> batches_;
  mutable std::mutex auto_mutex_;
  std::set<std::string, std::less<>> auto_approve_;
  mutable std::mutex mode_mutex_;
  SessionMode mode_ = SessionMode::Default;
};

}  // namespace kalvex_protocol
