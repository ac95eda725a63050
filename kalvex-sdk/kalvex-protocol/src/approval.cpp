#include "kalvex-protocol/approval.hpp"

namespace kalvex_protocol {

std::atomic<std::uint64_t> BATCH_COUNTER{0};

SessionMode session_mode_from_name(std::string_view name) {
  if (name == "yolo") return SessionMode::Yolo;
  if (name == "auto_edit") return SessionMode::AutoEdit;
  return SessionMode::Default;
}

std::string ToolApprovalManager::current_mode() const {
  std::lock_guard lock(mode_mutex_);
  return std::string(kalvex::enum_text(mode_));
}

void ToolApprovalManager::set_mode(SessionMode mode) {
  std::lock_guard lock(mode_mutex_);
  mode_ = mode;
}

bool ToolApprovalManager::is_auto_approved(std::string_view key) const {
  SessionMode mode;
  {
    std::lock_guard lock(mode_mutex_);
    mode = mode_;
  }
  if (mode == SessionMode::Yolo) return true;
  if (mode == SessionMode::AutoEdit && (key == "info" || key == "edit")) return true;
  std::lock_guard lock(auto_mutex_);
  return auto_approve_.contains(key);
}

void ToolApprovalManager::add_auto_approve(std::string key) {
  std::lock_guard lock(auto_mutex_);
  auto_approve_.insert(std::move(key));
}

ToolApprovalManager::Receiver ToolApprovalManager::request_approval_batch(
    const std::vector<std::pair<std::string, ToolCategory>>& items) {
  auto [sender, receiver] = kalvex::OneShot<ToolApprovalResult>::make();
  if (items.empty()) return std::move(receiver);  // the sender goes out of scope: closed
  const std::uint64_t number = BATCH_COUNTER.fetch_add(1, std::memory_order_seq_cst);
  const std::string key = "batch-" + std::to_string(number);
  BatchApproval batch{std::move(sender), {}};
  batch.categories.reserve(items.size());
  for (const auto& item : items) batch.categories.emplace_back(kalvex::enum_text(item.second));
  // The batch is stored before its calls become visible: an answer that
  // finds a call's key between the two steps would otherwise find no batch,
  // drop the pending calls with it and leave the round waiting for good.
  {
    std::lock_guard lock(batches_mutex_);
    batches_.insert_or_assign(key, std::move(batch));
  }
  {
    std::lock_guard lock(pending_mutex_);
    for (const auto& item : items) pending_[item.first] = PendingApproval{key};
  }
  return std::move(receiver);
}

std::optional<std::string> ToolApprovalManager::batch_key_for(const std::string& tool_use_id) const {
  std::lock_guard lock(pending_mutex_);
  const auto it = pending_.find(tool_use_id);
  if (it == pending_.end()) return std::nullopt;
  return it->second.batch_key;
}

std::optional<BatchApproval> ToolApprovalManager::take_batch(const std::string& key) {
  std::lock_guard lock(batches_mutex_);
  auto node = batches_.extract(key);
  if (node.empty()) return std::nullopt;
  return std::move(node.mapped());
}

void ToolApprovalManager::remove_batch_pending(const std::string& key) {
  std::lock_guard lock(pending_mutex_);
  std::erase_if(pending_, [&](const auto& entry) { return entry.second.batch_key == key; });
}

std::optional<BatchApproval> ToolApprovalManager::take_for(const std::string& tool_use_id) {
  const auto key = batch_key_for(tool_use_id);
  if (!key) return std::nullopt;
  auto batch = take_batch(*key);
  remove_batch_pending(*key);
  return batch;
}

void ToolApprovalManager::approve(const std::string& tool_use_id, bool always) {
  auto batch = take_for(tool_use_id);
  if (!batch) return;
  if (always) {
    for (const auto& category : batch->categories) add_auto_approve(category);
  }
  // A waiter that is gone is not an error: nobody needs the answer.
  if (batch->sender) (void)batch->sender->send(ToolApprovalResult::approved());
}

void ToolApprovalManager::resolve(const std::string& tool_use_id, ToolApprovalResult result) {
  auto batch = take_for(tool_use_id);
  if (batch && batch->sender) (void)batch->sender->send(std::move(result));
}

}  // namespace kalvex_protocol
