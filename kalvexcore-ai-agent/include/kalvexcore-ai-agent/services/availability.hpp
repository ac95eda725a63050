#pragma once
// Agent availability: the probe that answers "can this agent be started and
// spoken to right now?", the manual health check behind POST
// /api/agents/{id}/health-check, and the storing of a snapshot as the
// agent's last check (also for the session feedback of conversation turns).
#include <boost/asio/awaitable.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api-types/agent_discovery.hpp"
#include "kalvexcore-ai-agent/availability_feedback.hpp"
#include "kalvexcore-ai-agent/error.hpp"
#include "kalvexcore-ai-agent/protocol/custom_agent_probe.hpp"
#include "kalvexcore-ai-agent/registry/registry.hpp"
#include "kalvexcore-db/repos/providers.hpp"

namespace kalvexcore_ai_agent::services::availability {

// The outcome of one probe. An online snapshot carries no code or message.
struct AvailabilitySnapshot {
  std::optional<std::string> error_code;
  std::optional<std::string> error_message;
  std::string status;  // "online" / "offline"
  std::string kind;    // "startup", "scheduled", "manual", "session"
  std::uint64_t latency_ms = 0;
  std::int64_t checked_at = 0;
  friend bool operator==(const AvailabilitySnapshot&, const AvailabilitySnapshot&) = default;
};

struct AvailabilitySettings {
  // The handshake limit of a command agent's probe and of a managed bridge's.
  protocol::ProbeSettings probe;
};

// What a probe needs besides the record.
struct ProbeContext {
  std::shared_ptr<registry::AgentRegistry> registry;
  std::shared_ptr<kalvex::db::IProviderRepository> providers;
  std::filesystem::path data_dir;
  std::array<std::uint8_t, 32> key{};
  AvailabilitySettings settings;
};

// The pinned arguments of a built-in npx agent, else the agent's own.
std::expected<std::vector<std::string>, std::string> explicit_probe_args(const kalvex::api::AgentMetadata& entry);

// Never fails: every failure is an offline snapshot.
boost::asio::awaitable<AvailabilitySnapshot> run_probe(const ProbeContext& ctx, kalvex::api::AgentMetadata entry,
                                                       kalvex::api::AgentSnapshotCheckKind kind, bool inject_model);

class AgentAvailabilityService final : public AgentAvailabilityFeedbackPort {
 public:
  explicit AgentAvailabilityService(ProbeContext ctx) : ctx_(std::move(ctx)) {}

  // `persist` false is the bare check: no model injection, nothing stored.
  boost::asio::awaitable<std::expected<kalvex::api::AgentManagementRow, AgentError>> run_manual_health_check(
      std::string id, bool persist);
  boost::asio::awaitable<std::expected<void, AgentError>> persist_snapshot(std::string id,
                                                                           AvailabilitySnapshot snapshot);

  boost::asio::awaitable<std::expected<void, AgentError>> record_session_success(std::string agent_id) override;
  boost::asio::awaitable<std::expected<void, AgentError>> record_session_failure(std::string agent_id,
                                                                                std::string code,
                                                                                std::string message) override;

  const ProbeContext& context() const { return ctx_; }

 private:
  ProbeContext ctx_;
};

}  // namespace kalvexcore_ai_agent::services::availability
