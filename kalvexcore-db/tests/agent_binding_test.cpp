// Agent binding resolution: one reference, one row, the same everywhere.
#include <gtest/gtest.h>

#include "db_test_support.hpp"
#include "kalvexcore-db/agent_binding.hpp"

namespace kalvex::db {
namespace {

using namespace kalvex::db::testing;

AgentMetadataRow agent(std::string id, std::string name, std::optional<std::string> backend, std::string type,
                       std::string source, std::int64_t sort_order) {
  AgentMetadataRow r;
  r.id = std::move(id);
  r.name = std::move(name);
  r.backend = std::move(backend);
  r.agent_type = std::move(type);
  r.agent_source = std::move(source);
  r.sort_order = sort_order;
  return r;
}

TEST(AgentBinding, ResolvesByIdThenBackEndThenTypeWithTheRankingRule) {
  const std::vector<AgentMetadataRow> rows = {
      agent("abc", "Abc", "claude", "acp", "custom", 9000),
      agent("ext-claude", "Claude Ext", "claude", "acp", "extension", 1),
      agent("builtin-claude-b", "Zed", "claude", "acp", "builtin", 500),
      agent("builtin-claude-a", "Alpha", "claude", "acp", "builtin", 500),
      agent("builtin-claude-c", "Beta", "claude", "acp", "builtin", 400),
      agent("claude", "Named like a back end", std::nullopt, "acp", "custom", 1),
      agent("engine", "Engine", std::nullopt, "kalvexng", "internal", 100),
      agent("blank", "Blank backend", "  ", "remote", "custom", 1),
      agent("Builtin-case", "Case", "gemini", "acp", "Builtin", 1),
      agent("gem", "Gem", "gemini", "acp", "internal", 10),
      agent("tie-1", "Same", "tie", "acp", "extension", 1),
      agent("tie-2", "Same", "tie", "acp", "extension", 1),
  };
  struct Case {
    const char* reference;
    std::optional<std::string> agent_id;
    std::string runtime_backend;
  };
  const Case cases[] = {
      {"  abc\t", "abc", "claude"},                 // trimmed reference, id match
      {"claude", "claude", "acp"},                  // an id match beats rows of that back end
      {"acp", "builtin-claude-c", "claude"},        // by type: rank, then sort order
      {"kalvexng", "engine", "kalvexng"},           // no back end: runs under its type
      {"remote", "blank", "remote"},                // a blank back end counts as none
      {"gemini", "gem", "gemini"},                  // "Builtin" is not "builtin": rank 2
      {"tie", "tie-1", "tie"},                      // full tie: the first row wins
      {"   ", std::nullopt, ""},
      {"", std::nullopt, ""},
      {"nobody", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reference);
    auto r = resolve_agent_binding_from_rows(rows, c.reference);
    ASSERT_EQ(r.has_value(), c.agent_id.has_value());
    if (!r) continue;
    EXPECT_EQ(r->agent_id, *c.agent_id);
    EXPECT_EQ(r->runtime_backend, c.runtime_backend);
  }
  // Among built-in rows of equal sort order, the name that sorts first.
  const std::vector<AgentMetadataRow> pair = {rows[2], rows[3]};
  EXPECT_EQ(resolve_agent_binding_from_rows(pair, "claude")->agent_id, "builtin-claude-a");
  // A builtin row outranks an extension row with a better sort order.
  const std::vector<AgentMetadataRow> ranked = {rows[1], rows[2]};
  EXPECT_EQ(resolve_agent_binding_from_rows(ranked, "claude")->agent_id, "builtin-claude-b");
  EXPECT_EQ(resolve_agent_binding_from_rows({}, "acp"), std::nullopt);
  EXPECT_EQ(binding_resolution_for_agent(rows[6]),
            (AgentBindingResolution{"engine", "internal", "kalvexng", "kalvexng"}));
}

TEST(AgentBinding, ReadsAFreshListFromTheDatabase) {
  TempDir dir;
  auto db = open_fresh(dir / "kalvex-backend.db");
  auto r = run_coroutine(resolve_agent_binding(db, " kalvexng "));
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(*r);
  EXPECT_EQ(**r, (AgentBindingResolution{"632f31d2", "internal", "kalvexng", "kalvexng"}));
  auto none = run_coroutine(resolve_agent_binding(db, "acp"));
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  db.close_blocking();
  auto closed = run_coroutine(resolve_agent_binding(db, "kalvexng"));
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().kind(), DbError::Kind::Query);
}

}  // namespace
}  // namespace kalvex::db
