#pragma once
// Progress reports and ensure requests for the managed runtime resources that
// agents need: the Node.js runtime and the ACP bridge tools.
#include <cstdint>
#include <optional>
#include <string>

#include "kalvexcore-common/record.hpp"

namespace kalvex::api {

// Which managed resource a report is about.
enum class RuntimeResourceKind : std::uint8_t { Node, AcpTool };
KALVEX_ENUM(RuntimeResourceKind, "node", "acp_tool");

// What the preparation is being done for.
enum class RuntimeStatusScopeKind : std::uint8_t { Conversation, Mcp, CustomAgent };
KALVEX_ENUM(RuntimeStatusScopeKind, "conversation", "mcp", "custom_agent");

// The step a preparation has reached.
enum class RuntimeStatusPhase : std::uint8_t { WaitingForLock, Downloading, Extracting, Validating, Ready, Failed };
KALVEX_ENUM(RuntimeStatusPhase, "waiting_for_lock", "downloading", "extracting", "validating", "ready", "failed");

// Why a preparation failed.
enum class RuntimeFailureKind : std::uint8_t {
  Timeout,
  DownloadFailed,
  HttpStatus,
  ChecksumMismatch,
  ValidationFailed,
  UnsupportedPlatform,
  BundledResourceMissing,
  BundledResourceInvalid,
  Unknown,
};
KALVEX_ENUM(RuntimeFailureKind, "timeout", "download_failed", "http_status", "checksum_mismatch", "validation_failed",
            "unsupported_platform", "bundled_resource_missing", "bundled_resource_invalid", "unknown");

// The conversation, MCP server or custom agent a preparation is for.
struct RuntimeStatusScope {
  RuntimeStatusScopeKind kind = RuntimeStatusScopeKind::Conversation;
  std::string id;
  friend bool operator==(const RuntimeStatusScope&, const RuntimeStatusScope&) = default;
};
KALVEX_RECORD(RuntimeStatusScope);

// One progress report: the data of "runtime.statusChanged".
struct RuntimeStatusPayload {
  RuntimeResourceKind resource = RuntimeResourceKind::Node;
  std::optional<std::string> resource_id;  // the tool of an acp_tool report, e.g. "codex-acp"
  RuntimeStatusScope scope;
  RuntimeStatusPhase phase = RuntimeStatusPhase::WaitingForLock;
  std::optional<RuntimeFailureKind> failure_kind;
  std::optional<std::string> message;
  std::optional<std::uint16_t> status_code;  // HTTP status of a failed download
  friend bool operator==(const RuntimeStatusPayload&, const RuntimeStatusPayload&) = default;
};
KALVEX_RECORD(RuntimeStatusPayload);

// POST /api/system/ensure-node-runtime
struct EnsureNodeRuntimeRequest {
  RuntimeStatusScope scope;
  friend bool operator==(const EnsureNodeRuntimeRequest&, const EnsureNodeRuntimeRequest&) = default;
};
KALVEX_RECORD(EnsureNodeRuntimeRequest);

// POST /api/system/ensure-managed-acp-tool
struct EnsureManagedAcpToolRequest {
  RuntimeStatusScope scope;
  std::string tool_id;
  friend bool operator==(const EnsureManagedAcpToolRequest&, const EnsureManagedAcpToolRequest&) = default;
};
KALVEX_RECORD(EnsureManagedAcpToolRequest);

// The answer to either ensure request.
struct EnsureNodeRuntimeResponse {
  bool ready = false;
  friend bool operator==(const EnsureNodeRuntimeResponse&, const EnsureNodeRuntimeResponse&) = default;
};
KALVEX_RECORD(EnsureNodeRuntimeResponse);
using EnsureManagedAcpToolResponse = EnsureNodeRuntimeResponse;

}  // namespace kalvex::api
