#pragma once
// Agent binding resolution: an agent reference (an agent id, a back-end
// name stored by an earlier version, or an agent type) to one concrete
// agent_metadata row and the back end that runs it. Every subsystem resolves
// with the same order of preference so that a reference means the same row
// everywhere: an id match first, then rows of that back end, then rows of
// that agent type; among candidates source 'builtin' before 'internal'
// before the rest, then smaller sort_order, then name.
#include <boost/asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kalvexcore-db/database.hpp"
#include "kalvexcore-db/error.hpp"
#include "kalvexcore-db/models/agent_metadata.hpp"

namespace kalvex::db {

struct AgentBindingResolution {
  std::string agent_id;
  std::string agent_source;
  std::string agent_type;
  std::string runtime_backend;

  bool operator==(const AgentBindingResolution&) const = default;
};

// The trimmed back end when it is not blank, else the agent type.
std::string runtime_backend_for_agent(const AgentMetadataRow& row);
AgentBindingResolution binding_resolution_for_agent(const AgentMetadataRow& row);
// Rows in any order; ties that remain after rank, sort order and name go to
// the row that comes first.
std::optional<AgentBindingResolution> resolve_agent_binding_from_rows(std::span<const AgentMetadataRow> rows,
                                                                      std::string_view reference);
// Reads a fresh list of all rows (guarded read, repairs included).
boost::asio::awaitable<std::expected<std::optional<AgentBindingResolution>, DbError>> resolve_agent_binding(
    const Database& db, std::string reference);

}  // namespace kalvex::db
