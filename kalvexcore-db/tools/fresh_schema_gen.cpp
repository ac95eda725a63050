// Build-time generator of the schema a new database starts with: applies
// every migration file to an in-memory database exactly as the runner does
// (same connection functions, one transaction each, foreign keys off and
// legacy ALTER TABLE on) and writes what they leave behind, tables, indexes,
// triggers, views and rows, as one script plus the checksums of the
// migrations it stands for:
//
//   kalvexcore-db-fresh-schema-gen <migrations dir> <output.cpp>
//
// The migrations run twice, under two different fixed clocks, so that a value
// a migration took from the current time is told from a constant: such a cell
// is written as the expression that reads the clock again when the script
// runs. A cell that differs between the runs in any other way fails the build,
// as does a database object the script could not re-create.
#include <openssl/evp.h>
#include <sqlite3.h>

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "sqlite_functions.hpp"

namespace {

namespace fs = std::filesystem;

// The two clocks, in milliseconds since the Unix epoch; each has a
// millisecond part, so a value read with it ('subsec') differs from one
// read in whole seconds.
constexpr std::int64_t kClockMs[2] = {1'000'000'000'123, 1'500'000'000'456};
// The Unix epoch as a Julian day in milliseconds (SQLite's clock unit).
constexpr std::int64_t kUnixEpochJdMs = 210'866'760'000'000;

int g_clock = 0;

int fixed_current_time(sqlite3_vfs*, sqlite3_int64* out) {
  *out = kClockMs[g_clock] + kUnixEpochJdMs;
  return SQLITE_OK;
}

int fixed_current_time_double(sqlite3_vfs*, double* out) {
  *out = static_cast<double>(kClockMs[g_clock] + kUnixEpochJdMs) / 86'400'000.0;
  return SQLITE_OK;
}

// The default VFS with its clock replaced.
sqlite3_vfs* clock_vfs() {
  static sqlite3_vfs vfs = [] {
    sqlite3_vfs v = *sqlite3_vfs_find(nullptr);
    v.zName = "kalvex-fixed-clock";
    v.xCurrentTimeInt64 = fixed_current_time;
    v.xCurrentTime = fixed_current_time_double;
    v.pNext = nullptr;
    return v;
  }();
  static const bool registered = sqlite3_vfs_register(&vfs, 0) == SQLITE_OK;
  if (!registered) throw std::runtime_error("cannot register the fixed-clock VFS");
  return &vfs;
}

struct MigrationFile {
  std::int64_t version = 0;
  std::string text;
};

std::vector<MigrationFile> read_migrations(const fs::path& dir) {
  std::vector<fs::path> paths;
  for (const auto& entry : fs::directory_iterator(dir))
    if (entry.is_regular_file() && entry.path().extension() == ".sql") paths.push_back(entry.path());
  std::sort(paths.begin(), paths.end());
  std::vector<MigrationFile> out;
  static const std::regex name("^([0-9]+)_.+$");
  for (const auto& p : paths) {
    std::smatch m;
    const std::string stem = p.stem().string();
    if (!std::regex_match(stem, m, name)) throw std::runtime_error("migration file name must be NNNN_description.sql: " + p.string());
    std::ifstream in(p, std::ios::binary);
    MigrationFile f;
    f.version = std::stoll(m[1].str());
    f.text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    out.push_back(std::move(f));
  }
  return out;
}

class Db {
 public:
  Db() {
    if (sqlite3_open_v2(":memory:", &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, clock_vfs()->zName) != SQLITE_OK)
      throw std::runtime_error("cannot open an in-memory database");
    if (!kalvex::db::register_connection_functions(db_)) throw std::runtime_error("cannot register the functions");
  }
  ~Db() { sqlite3_close_v2(db_); }
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  void exec(const std::string& sql, std::string_view what) {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
      std::string msg = err ? err : sqlite3_errmsg(db_);
      sqlite3_free(err);
      throw std::runtime_error(std::string(what) + ": " + msg);
    }
  }

  // False when SQLite refuses the statement (a table without rowids refuses
  // to name them).
  bool prepares(const std::string& sql) {
    sqlite3_stmt* stmt = nullptr;
    const bool ok = sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK;
    sqlite3_finalize(stmt);
    return ok;
  }

  // Every row of `sql`, each value as SQLite gives it back.
  struct Value {
    int type = SQLITE_NULL;
    std::int64_t i = 0;
    double d = 0;
    std::string bytes;
    bool operator==(const Value&) const = default;
  };
  std::vector<std::vector<Value>> rows(const std::string& sql) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK)
      throw std::runtime_error("cannot read the database: " + std::string(sqlite3_errmsg(db_)) + ": " + sql);
    std::vector<std::vector<Value>> out;
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      std::vector<Value> row;
      for (int c = 0; c < sqlite3_column_count(stmt); ++c) {
        Value v;
        v.type = sqlite3_column_type(stmt, c);
        if (v.type == SQLITE_INTEGER) v.i = sqlite3_column_int64(stmt, c);
        if (v.type == SQLITE_FLOAT) v.d = sqlite3_column_double(stmt, c);
        if (v.type == SQLITE_TEXT || v.type == SQLITE_BLOB) {
          const void* p = v.type == SQLITE_TEXT ? static_cast<const void*>(sqlite3_column_text(stmt, c))
                                                 : sqlite3_column_blob(stmt, c);
          v.bytes.assign(static_cast<const char*>(p), static_cast<std::size_t>(sqlite3_column_bytes(stmt, c)));
        }
        row.push_back(std::move(v));
      }
      out.push_back(std::move(row));
    }
    sqlite3_finalize(stmt);
    if (rc != SQLITE_DONE) throw std::runtime_error("cannot read the database: " + sql);
    return out;
  }

 private:
  sqlite3* db_ = nullptr;
};

std::string quote_name(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + '"';
}

std::string hex(std::string_view bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string literal(const Db::Value& v) {
  switch (v.type) {
    case SQLITE_NULL: return "NULL";
    case SQLITE_INTEGER: return std::to_string(v.i);
    case SQLITE_FLOAT: {
      if (std::isnan(v.d)) return "NULL";
      if (std::isinf(v.d)) return v.d > 0 ? "9e999" : "-9e999";
      char buf[40];
      std::snprintf(buf, sizeof buf, "%.17g", v.d);
      std::string s = buf;
      if (s.find_first_of(".eE") == std::string::npos) s += ".0";
      return s;
    }
    case SQLITE_TEXT: {
      if (v.bytes.find('\0') != std::string::npos) return "CAST(X'" + hex(v.bytes) + "' AS TEXT)";
      std::string out = "'";
      for (char c : v.bytes) {
        if (c == '\'') out += '\'';
        out += c;
      }
      return out + "'";
    }
    default: return "X'" + hex(v.bytes) + "'";
  }
}

// A cell that holds the clock of the run: the clock read again when the
// script runs, in the unit and precision the migration used. A row reads it
// once (`now.ms`), so cells a migration stamped together stay equal.
constexpr std::string_view kReadClockOnce =
    " FROM (SELECT CAST(round(unixepoch('now', 'subsec') * 1000) AS INTEGER) AS ms) AS now";

std::optional<std::string> clock_expression(const Db::Value& a, const Db::Value& b) {
  if (a.type != SQLITE_INTEGER || b.type != SQLITE_INTEGER) return std::nullopt;
  if (a.i == kClockMs[0] && b.i == kClockMs[1]) return "now.ms";
  if (a.i == kClockMs[0] / 1000 * 1000 && b.i == kClockMs[1] / 1000 * 1000) return "now.ms / 1000 * 1000";
  if (a.i == kClockMs[0] / 1000 && b.i == kClockMs[1] / 1000) return "now.ms / 1000";
  return std::nullopt;
}

// The database the migrations leave, under clock `clock`.
void migrate(Db& db, const std::vector<MigrationFile>& files, int clock) {
  g_clock = clock;
  db.exec("PRAGMA foreign_keys = OFF; PRAGMA legacy_alter_table = ON", "pragmas");
  for (const auto& f : files) db.exec("BEGIN;\n" + f.text + "\n;COMMIT;", "migration " + std::to_string(f.version));
}

struct SchemaObject {
  std::string type, name, table, sql;
};

std::vector<SchemaObject> schema_of(Db& db) {
  std::vector<SchemaObject> out;
  for (auto& r : db.rows("SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY rowid")) {
    SchemaObject o{r[0].bytes, r[1].bytes, r[2].bytes, r[3].bytes};
    // Automatic indexes come with their tables; SQLite's own tables are
    // made by SQLite.
    if (r[3].type == SQLITE_NULL) continue;
    if (o.name.starts_with("sqlite_")) {
      if (o.name == "sqlite_sequence") continue;
      throw std::runtime_error("the migrations leave " + o.name + ", which a script cannot re-create");
    }
    out.push_back(std::move(o));
  }
  return out;
}

// INSERT statements for every row of `table`, rowids kept; cells that
// differ between the two runs must be the clock.
std::string rows_of(Db& first, Db& second, const std::string& table, bool with_rowid) {
  std::vector<std::string> columns;
  for (auto& r : first.rows("SELECT name, hidden FROM pragma_table_xinfo(" + literal({SQLITE_TEXT, 0, 0, table}) + ")"))
    if (r[1].i == 0) columns.push_back(r[0].bytes);
  std::string select = "SELECT ";
  std::string names;
  if (with_rowid) {
    select += "rowid";
    names = "rowid";
  }
  for (const auto& c : columns) {
    if (!names.empty()) {
      select += ", ";
      names += ", ";
    }
    select += quote_name(c);
    names += quote_name(c);
  }
  select += " FROM " + quote_name(table);
  if (with_rowid) select += " ORDER BY rowid";
  const auto a = first.rows(select);
  const auto b = second.rows(select);
  if (a.size() != b.size()) throw std::runtime_error("table " + table + " has a row count that depends on the clock");
  std::string out;
  for (std::size_t i = 0; i < a.size(); ++i) {
    std::string values;
    bool clocked = false;
    for (std::size_t c = 0; c < a[i].size(); ++c) {
      if (c > 0) values += ", ";
      if (a[i][c] == b[i][c]) {
        values += literal(a[i][c]);
      } else if (auto clock = clock_expression(a[i][c], b[i][c])) {
        values += *clock;
        clocked = true;
      } else {
        throw std::runtime_error("table " + table + " holds a value that depends on the clock in a way the script "
                                 "cannot repeat (row " + std::to_string(i + 1) + ")");
      }
    }
    out += "INSERT INTO " + quote_name(table) + " (" + names + ") ";
    out += clocked ? "SELECT " + values + std::string(kReadClockOnce) + ";\n" : "VALUES (" + values + ");\n";
  }
  return out;
}

std::string script(Db& first, Db& second) {
  const auto objects = schema_of(first);
  const auto again = schema_of(second);
  if (objects.size() != again.size()) throw std::runtime_error("the schema depends on the clock");
  std::string head, rows, tail;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    const auto& o = objects[i];
    if (o.sql != again[i].sql) throw std::runtime_error("the definition of " + o.name + " depends on the clock");
    // Triggers come after the rows, so that re-inserting them fires none.
    (o.type == "trigger" ? tail : head) += o.sql + ";\n";
    if (o.type != "table") continue;
    if (sqlite3_strnicmp(o.sql.c_str(), "CREATE VIRTUAL TABLE", 20) == 0)
      throw std::runtime_error("the migrations leave the virtual table " + o.name);
    rows += rows_of(first, second, o.name, first.prepares("SELECT rowid FROM " + quote_name(o.name)));
  }
  // What AUTOINCREMENT tables remember beyond their rows.
  if (!first.rows("SELECT 1 FROM sqlite_master WHERE name = 'sqlite_sequence'").empty()) {
    tail += "DELETE FROM sqlite_sequence;\n";
    tail += rows_of(first, second, "sqlite_sequence", false);
  }
  const auto version = first.rows("PRAGMA user_version");
  if (!version.empty() && version[0][0].i != 0) tail += "PRAGMA user_version = " + std::to_string(version[0][0].i) + ";\n";
  return head + rows + tail;
}

std::string sha384_initializer(const std::string& text) {
  unsigned char out[48];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), out, &len, EVP_sha384(), nullptr);
  std::string s = "{";
  for (unsigned int i = 0; i < len; ++i) {
    char b[8];
    std::snprintf(b, sizeof b, "0x%02x,", out[i]);
    s += b;
  }
  return s + "}";
}

// The script as a C++ string literal, one source line per line of SQL.
std::string cxx_literal(const std::string& text) {
  std::string out;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t nl = text.find('\n', start);
    const std::size_t end = nl == std::string::npos ? text.size() : nl + 1;
    out += "    \"";
    for (std::size_t i = start; i < end; ++i) {
      const unsigned char c = static_cast<unsigned char>(text[i]);
      if (c == '\\' || c == '"') {
        out += '\\';
        out += static_cast<char>(c);
      } else if (c == '\n') {
        out += "\\n";
      } else if (c < 0x20 || c == 0x7f || c == '?') {
        char b[8];
        std::snprintf(b, sizeof b, "\\%03o", c);
        out += b;
      } else {
        out += static_cast<char>(c);
      }
    }
    out += "\"\n";
    start = end;
  }
  return out.empty() ? "    \"\"\n" : out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <migrations dir> <output.cpp>\n", argv[0]);
    return 2;
  }
  try {
    const auto files = read_migrations(argv[1]);
    Db first, second;
    migrate(first, files, 0);
    migrate(second, files, 1);
    const std::string sql = script(first, second);

    std::string entries;
    for (const auto& f : files)
      entries += "    {" + std::to_string(f.version) + ", " + sha384_initializer(f.text) + "},\n";
    std::string content =
        "// Generated at build time by kalvexcore-db-fresh-schema-gen from kalvexcore-db/migrations. Do not edit.\n"
        "#include \"fresh_schema.hpp\"\n\n"
        "namespace kalvex::db::detail {\nnamespace {\n\n"
        "const FreshSchemaMigration kCovered[] = {\n" +
        (entries.empty() ? std::string("    {0, {}},\n") : entries) +
        "};\n\n"
        "constexpr char kScript[] =\n" +
        cxx_literal(sql) +
        "    ;\n\n}  // namespace\n\n"
        "const FreshSchema kFreshSchema{std::string_view(kScript, sizeof kScript - 1), kCovered, " +
        std::to_string(files.size()) + "};\n\n}  // namespace kalvex::db::detail\n";

    // Unchanged output keeps its time stamp, so nothing rebuilds.
    const fs::path output = argv[2];
    if (std::ifstream old(output, std::ios::binary); old) {
      const std::string previous((std::istreambuf_iterator<char>(old)), std::istreambuf_iterator<char>());
      if (previous == content) return 0;
    }
    fs::create_directories(output.parent_path());
    const fs::path tmp = output.string() + ".tmp";
    {
      std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
      out << content;
      if (!out) throw std::runtime_error("cannot write " + tmp.string());
    }
    fs::rename(tmp, output);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kalvexcore-db-fresh-schema-gen: %s\n", e.what());
    return 1;
  }
  return 0;
}
