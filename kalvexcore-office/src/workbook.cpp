// The xlsx family (xlsx, xlsm, xlam) read in process: the package's parts by
// libarchive, their XML by expat. Cells as JSON values; dates, times and
// errors as null, told apart by the cell's number format.
#include "workbook.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <expat.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>

namespace kalvexcore_office::workbook {

namespace {

using Parts = std::map<std::string, std::string>;

std::expected<Parts, std::string> read_package(const std::string& path) {
  archive* a = archive_read_new();
  archive_read_support_format_zip(a);
  if (archive_read_open_filename(a, path.c_str(), 1 << 16) != ARCHIVE_OK) {
    std::string e = archive_error_string(a) ? archive_error_string(a) : "not a zip package";
    archive_read_free(a);
    return std::unexpected(e);
  }
  Parts parts;
  archive_entry* entry = nullptr;
  int rc;
  while ((rc = archive_read_next_header(a, &entry)) == ARCHIVE_OK) {
    std::string name = archive_entry_pathname(entry) ? archive_entry_pathname(entry) : "";
    std::string data;
    char buf[1 << 16];
    la_ssize_t n;
    while ((n = archive_read_data(a, buf, sizeof buf)) > 0) data.append(buf, static_cast<std::size_t>(n));
    if (n < 0) {
      std::string e = archive_error_string(a) ? archive_error_string(a) : "broken zip entry";
      archive_read_free(a);
      return std::unexpected(e);
    }
    parts.emplace(std::move(name), std::move(data));
  }
  if (rc != ARCHIVE_EOF) {
    std::string e = archive_error_string(a) ? archive_error_string(a) : "broken zip package";
    archive_read_free(a);
    return std::unexpected(e);
  }
  archive_read_free(a);
  return parts;
}

// A small SAX walk: the callbacks get local names (prefixes dropped).
struct Sax {
  std::function<void(std::string_view, const char**)> open;
  std::function<void(std::string_view)> close;
  std::function<void(std::string_view)> text;
};

std::string_view local(const char* name) {
  std::string_view n(name);
  const auto colon = n.rfind(':');
  return colon == std::string_view::npos ? n : n.substr(colon + 1);
}

const char* attr(const char** atts, std::string_view want) {
  for (int i = 0; atts && atts[i]; i += 2)
    if (local(atts[i]) == want) return atts[i + 1];
  return nullptr;
}

std::optional<std::string> parse_xml(const std::string& xml, Sax& sax) {
  XML_Parser p = XML_ParserCreate("UTF-8");
  XML_SetUserData(p, &sax);
  XML_SetElementHandler(
      p,
      [](void* u, const XML_Char* name, const XML_Char** atts) {
        auto* s = static_cast<Sax*>(u);
        if (s->open) s->open(local(name), atts);
      },
      [](void* u, const XML_Char* name) {
        auto* s = static_cast<Sax*>(u);
        if (s->close) s->close(local(name));
      });
  XML_SetCharacterDataHandler(p, [](void* u, const XML_Char* t, int len) {
    auto* s = static_cast<Sax*>(u);
    if (s->text) s->text(std::string_view(t, static_cast<std::size_t>(len)));
  });
  std::optional<std::string> error;
  if (XML_Parse(p, xml.data(), static_cast<int>(xml.size()), 1) == XML_STATUS_ERROR)
    error = std::string(XML_ErrorString(XML_GetErrorCode(p)));
  XML_ParserFree(p);
  return error;
}

// "B3" -> (row 2, column 1).
std::optional<std::pair<std::uint64_t, std::uint64_t>> cell_ref(std::string_view r) {
  std::uint64_t col = 0, row = 0;
  std::size_t i = 0;
  while (i < r.size() && std::isalpha(static_cast<unsigned char>(r[i]))) {
    col = col * 26 + static_cast<std::uint64_t>(std::toupper(static_cast<unsigned char>(r[i])) - 'A' + 1);
    ++i;
  }
  if (i == 0 || i == r.size()) return std::nullopt;
  for (; i < r.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(r[i]))) return std::nullopt;
    row = row * 10 + static_cast<std::uint64_t>(r[i] - '0');
  }
  if (row == 0) return std::nullopt;
  return std::make_pair(row - 1, col - 1);
}

// A number format shows a date or time when it holds y, m, d, h or s outside
// quoted text, brackets ([Red], [$-409]) and escaped characters.
bool is_date_format(std::string_view code) {
  bool quoted = false;
  int bracket = 0;
  for (std::size_t i = 0; i < code.size(); ++i) {
    const char c = code[i];
    if (quoted) {
      if (c == '"') quoted = false;
      continue;
    }
    if (c == '"') quoted = true;
    else if (c == '\\' || c == '_' || c == '*') ++i;
    else if (c == '[') {
      // Elapsed time ([h], [mm], [ss]) is a time too.
      const auto close = code.find(']', i);
      const auto inner = code.substr(i + 1, close == std::string_view::npos ? std::string_view::npos : close - i - 1);
      if (!inner.empty() && std::all_of(inner.begin(), inner.end(), [](char x) { return x == 'h' || x == 'm' || x == 's' || x == 'H' || x == 'M' || x == 'S'; }))
        return true;
      ++bracket;
    } else if (c == ']') --bracket;
    else if (bracket == 0 && std::string_view("ymdhsYMDHS").find(c) != std::string_view::npos) return true;
  }
  return false;
}

bool is_builtin_date_format(int id) { return (id >= 14 && id <= 22) || (id >= 27 && id <= 36) || (id >= 45 && id <= 47) || (id >= 50 && id <= 58); }

std::string resolve_target(const std::string& target) {
  if (target.starts_with('/')) return target.substr(1);
  std::string t = "xl/" + target;
  // "xl/../x" and "./" forms.
  std::vector<std::string> parts;
  std::size_t i = 0;
  while (i <= t.size()) {
    const auto j = std::min(t.find('/', i), t.size());
    const std::string p = t.substr(i, j - i);
    if (p == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!p.empty() && p != ".") {
      parts.push_back(p);
    }
    i = j + 1;
  }
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : "/") + p;
  return out;
}

}  // namespace

std::expected<kalvex::json, std::string> read_xlsx(const std::string& path, std::string& sheet_error) {
  auto parts = read_package(path);
  if (!parts) return std::unexpected("failed to open workbook: " + parts.error());
  auto part = [&](const std::string& name) -> const std::string* {
    auto it = parts->find(name);
    return it == parts->end() ? nullptr : &it->second;
  };
  const std::string* workbook = part("xl/workbook.xml");
  if (!workbook) return std::unexpected(std::string("failed to open workbook: no xl/workbook.xml in the package"));

  // Sheets in workbook order, with their relationship ids.
  std::vector<std::pair<std::string, std::string>> sheets;
  Sax wb;
  wb.open = [&](std::string_view name, const char** atts) {
    if (name != "sheet") return;
    const char* n = attr(atts, "name");
    const char* id = attr(atts, "id");
    sheets.emplace_back(n ? n : "", id ? id : "");
  };
  if (auto e = parse_xml(*workbook, wb)) return std::unexpected("failed to open workbook: " + *e);
  std::map<std::string, std::string> targets;
  if (const std::string* rels = part("xl/_rels/workbook.xml.rels")) {
    Sax rs;
    rs.open = [&](std::string_view name, const char** atts) {
      if (name != "Relationship") return;
      const char* id = attr(atts, "Id");
      const char* target = attr(atts, "Target");
      if (id && target) targets[id] = resolve_target(target);
    };
    if (auto e = parse_xml(*rels, rs)) return std::unexpected("failed to open workbook: " + *e);
  }

  std::vector<std::string> shared;
  if (const std::string* ss = part("xl/sharedStrings.xml")) {
    Sax s;
    bool in_t = false, in_rph = false;
    s.open = [&](std::string_view name, const char**) {
      if (name == "si") shared.emplace_back();
      else if (name == "t") in_t = true;
      else if (name == "rPh") in_rph = true;  // phonetic runs are not the text
    };
    s.close = [&](std::string_view name) {
      if (name == "t") in_t = false;
      else if (name == "rPh") in_rph = false;
    };
    s.text = [&](std::string_view t) {
      if (in_t && !in_rph && !shared.empty()) shared.back() += t;
    };
    if (auto e = parse_xml(*ss, s)) return std::unexpected("failed to open workbook: " + *e);
  }

  // Style index -> shows a date.
  std::vector<bool> date_style;
  if (const std::string* st = part("xl/styles.xml")) {
    std::map<int, bool> custom;
    bool in_xfs = false;
    Sax s;
    s.open = [&](std::string_view name, const char** atts) {
      if (name == "numFmt") {
        const char* id = attr(atts, "numFmtId");
        const char* code = attr(atts, "formatCode");
        if (id && code) custom[std::atoi(id)] = is_date_format(code);
      } else if (name == "cellXfs") {
        in_xfs = true;
      } else if (name == "xf" && in_xfs) {
        const char* id = attr(atts, "numFmtId");
        const int fmt = id ? std::atoi(id) : 0;
        auto it = custom.find(fmt);
        date_style.push_back(it != custom.end() ? it->second : is_builtin_date_format(fmt));
      }
    };
    s.close = [&](std::string_view name) {
      if (name == "cellXfs") in_xfs = false;
    };
    if (auto e = parse_xml(*st, s)) return std::unexpected("failed to open workbook: " + *e);
  }

  kalvex::json out_sheets = kalvex::json::array();
  for (const auto& [sheet_name, rid] : sheets) {
    auto target = targets.find(rid);
    const std::string* xml = target == targets.end() ? nullptr : part(target->second);
    if (!xml) {
      sheet_error = sheet_name;
      return std::unexpected("failed to read sheet '" + sheet_name + "': the sheet's part is missing");
    }
    struct Cell {
      std::uint64_t r, c;
      kalvex::json v;
    };
    std::vector<Cell> cells;
    kalvex::json merges = kalvex::json::array();
    std::optional<std::pair<std::uint64_t, std::uint64_t>> at;
    std::string type, value;
    int style = 0;
    bool in_v = false, in_is_t = false, have_value = false;
    std::uint64_t next_row = 0, next_col = 0;
    Sax s;
    s.open = [&](std::string_view name, const char** atts) {
      if (name == "row") {
        if (const char* r = attr(atts, "r")) next_row = std::strtoull(r, nullptr, 10) - 1;
        next_col = 0;
      } else if (name == "c") {
        const char* r = attr(atts, "r");
        at = r ? cell_ref(r) : std::optional(std::make_pair(next_row, next_col));
        const char* t = attr(atts, "t");
        type = t ? t : "n";
        const char* st = attr(atts, "s");
        style = st ? std::atoi(st) : 0;
        value.clear();
        have_value = false;
      } else if (name == "v") {
        in_v = true;
        have_value = true;
      } else if (name == "t" && at) {
        in_is_t = true;
        have_value = true;
      } else if (name == "mergeCell") {
        const char* ref = attr(atts, "ref");
        if (!ref) return;
        std::string_view rv(ref);
        const auto colon = rv.find(':');
        auto a = cell_ref(rv.substr(0, colon));
        auto b = colon == std::string_view::npos ? a : cell_ref(rv.substr(colon + 1));
        if (a && b) merges.push_back({{"s", {{"r", a->first}, {"c", a->second}}}, {"e", {{"r", b->first}, {"c", b->second}}}});
      }
    };
    s.text = [&](std::string_view t) {
      if (in_v || in_is_t) value += t;
    };
    s.close = [&](std::string_view name) {
      if (name == "v") in_v = false;
      else if (name == "t") in_is_t = false;
      else if (name == "c" && at) {
        next_row = at->first;
        next_col = at->second + 1;
        if (!have_value) {
          at.reset();
          return;
        }
        kalvex::json v;
        if (type == "s") {
          const auto idx = static_cast<std::size_t>(std::strtoull(value.c_str(), nullptr, 10));
          v = idx < shared.size() ? kalvex::json(shared[idx]) : kalvex::json(nullptr);
        } else if (type == "b") {
          v = value == "1" || value == "true";
        } else if (type == "str" || type == "inlineStr") {
          v = value;
        } else if (type == "e" || type == "d") {
          v = nullptr;
        } else {
          char* end = nullptr;
          const double d = std::strtod(value.c_str(), &end);
          const bool date = style >= 0 && static_cast<std::size_t>(style) < date_style.size() && date_style[style];
          if (end == value.c_str() || date || !std::isfinite(d)) v = nullptr;
          else v = d;
        }
        cells.push_back({at->first, at->second, std::move(v)});
        at.reset();
      }
    };
    if (auto e = parse_xml(*xml, s)) {
      sheet_error = sheet_name;
      return std::unexpected("failed to read sheet '" + sheet_name + "': " + *e);
    }
    kalvex::json data = kalvex::json::array();
    if (!cells.empty()) {
      std::uint64_t r0 = UINT64_MAX, c0 = UINT64_MAX, r1 = 0, c1 = 0;
      for (const auto& c : cells) {
        r0 = std::min(r0, c.r);
        c0 = std::min(c0, c.c);
        r1 = std::max(r1, c.r);
        c1 = std::max(c1, c.c);
      }
      std::vector<kalvex::json> rows(r1 - r0 + 1, kalvex::json(std::vector<kalvex::json>(c1 - c0 + 1, nullptr)));
      for (auto& c : cells) rows[c.r - r0][c.c - c0] = std::move(c.v);
      for (auto& r : rows) data.push_back(std::move(r));
    }
    kalvex::json sheet = {{"name", sheet_name}, {"data", std::move(data)}};
    if (!merges.empty()) sheet["merges"] = std::move(merges);
    out_sheets.push_back(std::move(sheet));
  }
  return kalvex::json{{"sheets", std::move(out_sheets)}};
}

}  // namespace kalvexcore_office::workbook
