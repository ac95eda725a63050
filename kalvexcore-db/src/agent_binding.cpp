#include "kalvexcore-db/agent_binding.hpp"

#include <tuple>

namespace kalvex::db {
namespace {

std::string_view trim_ws(std::string_view s) {
  constexpr std::string_view ws = " \t\n\r\f\v";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

int source_rank(const std::string& source) {
  if (source == "builtin") return 0;
  if (source == "internal") return 1;
  return 2;
}

template <class Pred>
const AgentMetadataRow* best_of(std::span<const AgentMetadataRow> rows, Pred pred) {
  const AgentMetadataRow* best = nullptr;
  for (const auto& row : rows) {
    if (!pred(row)) continue;
    if (!best || std::make_tuple(source_rank(row.agent_source), row.sort_order, std::string_view(row.name)) <
                     std::make_tuple(source_rank(best->agent_source), best->sort_order, std::string_view(best->name))) {
      best = &row;
    }
  }
  return best;
}

}  // namespace

std::string runtime_backend_for_agent(const AgentMetadataRow& row) {
  if (row.backend) {
    const auto trimmed = trim_ws(*row.backend);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return row.agent_type;
}

AgentBindingResolution binding_resolution_for_agent(const AgentMetadataRow& row) {
  return AgentBindingResolution{row.id, row.agent_source, row.agent_type, runtime_backend_for_agent(row)};
}

std::optional<AgentBindingResolution> resolve_agent_binding_from_rows(std::span<const AgentMetadataRow> rows,
                                                                      std::string_view reference) {
  const auto ref = trim_ws(reference);
  if (ref.empty()) return std::nullopt;
  const AgentMetadataRow* found = best_of(rows, [&](const AgentMetadataRow& r) { return r.id == ref; });
  if (!found) found = best_of(rows, [&](const AgentMetadataRow& r) { return r.backend && *r.backend == ref; });
  if (!found) found = best_of(rows, [&](const AgentMetadataRow& r) { return r.agent_type == ref; });
  if (!found) return std::nullopt;
  return binding_resolution_for_agent(*found);
}

boost::asio::awaitable<std::expected<std::optional<AgentBindingResolution>, DbError>> resolve_agent_binding(
    const Database& db, std::string reference) {
  auto rows = co_await db.run([](Connection& conn) { return list_all_agent_metadata(conn); });
  if (!rows) co_return std::unexpected(rows.error());
  co_return resolve_agent_binding_from_rows(*rows, reference);
}

}  // namespace kalvex::db
