#pragma once
// What the built-in engine tells its host during a tool round: the calls that
// wait for approval and the progress of each call.
//
//   emitter->emit(ProtocolEvent{ToolStarted{msg_id, call.id, call.name}});
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

#include "kalvex-types/tool.hpp"
#include "kalvexcore-common/json.hpp"

namespace kalvex_protocol {

using kalvex::json;
using kalvex_types::ToolCategory;

// One call as shown to the user in an approval request.
struct ToolInfo {
  std::string name;
  std::string description;  // the tool's one-line summary of this call; empty for an unknown tool
  json input;
  ToolCategory category = ToolCategory::Exec;
  friend bool operator==(const ToolInfo&, const ToolInfo&) = default;
};

// Once per round, before the round waits for the answer.
struct ApprovalRequested {
  std::string message_id;
  std::string tool_use_id;
  ToolInfo tool;
  std::vector<ToolInfo> more_tools;
  std::vector<std::string> more_tool_use_ids;
  friend bool operator==(const ApprovalRequested&, const ApprovalRequested&) = default;
};

struct ToolStarted {
  std::string message_id;
  std::string tool_use_id;
  std::string tool_name;
  friend bool operator==(const ToolStarted&, const ToolStarted&) = default;
};

struct ToolFinished {
  std::string message_id;
  std::string tool_use_id;
  std::string tool_name;
  std::string content;
  std::optional<json> structured;
  bool is_error = false;
  bool flag = false;
  friend bool operator==(const ToolFinished&, const ToolFinished&) = default;
};

struct ToolDenied {
  std::string message_id;
  std::string tool_use_id;
  std::string denial_text;
  friend bool operator==(const ToolDenied&, const ToolDenied&) = default;
};

using ProtocolEvent = std::variant<ApprovalRequested, ToolStarted, ToolFinished, ToolDenied>;

// Shared with the host; called from any thread. The engine ignores failures.
class ProtocolEmitter {
 public:
  virtual ~ProtocolEmitter() = default;
  virtual std::error_code emit(const ProtocolEvent& event) = 0;
};

}  // namespace kalvex_protocol
