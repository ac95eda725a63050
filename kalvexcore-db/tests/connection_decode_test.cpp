// Decoding shortcuts of the connection layer: column names are read once per
// run of a statement (a later run after a schema change must see the new
// columns), and UTF-8 checking skips plain ASCII eight bytes at a time
// (a bad byte anywhere after such a run must still be found).
#include <gtest/gtest.h>

#include "db_test_support.hpp"

namespace kalvex::db {
namespace {

using namespace kalvex::db::testing;

struct PairRow {
  std::string a;
  std::optional<std::string> c;
  static std::expected<PairRow, DbError> from_row(const Row& row) {
    RowReader r(row);
    PairRow v{.a = r.text("a"), .c = r.opt_text("c")};
    return r.finish(std::move(v));
  }
};

TEST(ColumnNameCache, ARerunAfterASchemaChangeSeesTheNewColumns) {
  TempDir dir;
  auto c = Connection::open(dir / "t.db").value();
  exec(*c, "CREATE TABLE t (a TEXT, b TEXT); INSERT INTO t VALUES ('x', 'y')");
  auto before = c->fetch_all<PairRow>("SELECT * FROM t");
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error().detail(), "no column found for name: c");

  exec(*c, "ALTER TABLE t ADD COLUMN c TEXT; UPDATE t SET c = 'z'");
  auto after = c->fetch_all<PairRow>("SELECT * FROM t");  // the cached statement, re-prepared by SQLite
  ASSERT_TRUE(after) << after.error().message();
  ASSERT_EQ(after->size(), 1u);
  EXPECT_EQ((*after)[0].c, "z");
}

TEST(ColumnNameCache, OneStatementRunTwiceDecodesEachRunByItsOwnColumns) {
  TempDir dir;
  auto c = Connection::open(dir / "t.db").value();
  exec(*c, "CREATE TABLE t (a TEXT, c TEXT); INSERT INTO t VALUES ('1', NULL), ('2', 'two')");
  auto st = c->prepare("SELECT * FROM t ORDER BY a").value();
  for (int run = 0; run < 2; ++run) {
    auto rows = st.fetch_all<PairRow>();
    ASSERT_TRUE(rows) << rows.error().message();
    ASSERT_EQ(rows->size(), 2u);
    EXPECT_FALSE((*rows)[0].c);
    EXPECT_EQ((*rows)[1].c, "two");
    st.reset();
  }
  // The same statement object after a schema change: its next run is
  // re-prepared with one more column, which must be found by name.
  exec(*c, "ALTER TABLE t ADD COLUMN d TEXT DEFAULT 'dee'");
  std::vector<std::string> ds;
  auto each = st.for_each([&](const Row& row) -> std::expected<void, DbError> {
    RowReader r(row);
    auto d = r.text("d");
    if (!r.ok()) return std::unexpected(*r.error());
    ds.push_back(d);
    return {};
  });
  ASSERT_TRUE(each) << each.error().message();
  EXPECT_EQ(ds, (std::vector<std::string>{"dee", "dee"}));
  // A statement whose columns are read by index still works.
  EXPECT_EQ(c->query_i64("SELECT COUNT(*) FROM t").value(), 2);
}

}  // namespace
}  // namespace kalvex::db
