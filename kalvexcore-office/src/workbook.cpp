// Workbooks read in process: the xlsx family (xlsx, xlsm, xlam) and ods by
// their zip parts (libarchive) and XML (expat), xlsb by its binary records,
// xls by libfreexl. Cells as JSON values; dates, times and errors as null, told
// apart by number formats (xlsx, xlsb), value types (ods) or cell types (xls).
#include "workbook.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <expat.h>
#include <freexl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <limits>
#include <map>
#include <optional>

#include "kalvexcore-common/fs.hpp"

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

struct Cell {
  std::uint64_t r, c;
  kalvex::json v;
};

// The rows of the box around the cells, each cell at its place, null between.
kalvex::json used_range(std::vector<Cell>& cells) {
  kalvex::json data = kalvex::json::array();
  if (cells.empty()) return data;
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
  return data;
}

kalvex::json number_or_null(double d) { return std::isfinite(d) ? kalvex::json(d) : kalvex::json(nullptr); }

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
    kalvex::json sheet = {{"name", sheet_name}, {"data", used_range(cells)}};
    if (!merges.empty()) sheet["merges"] = std::move(merges);
    out_sheets.push_back(std::move(sheet));
  }
  return kalvex::json{{"sheets", std::move(out_sheets)}};
}

// --- ods: content.xml by value types; repeated rows and columns as given ---

namespace {

// The qualified attribute: ODF files keep the standard prefixes, and the
// local names clash (office:value-type beside calcext:value-type).
const char* qattr(const char** atts, std::string_view want) {
  for (int i = 0; atts && atts[i]; i += 2)
    if (want == atts[i]) return atts[i + 1];
  return nullptr;
}

std::uint64_t repeat_count(const char* v) {
  if (!v) return 1;
  const auto n = std::strtoull(v, nullptr, 10);
  return n == 0 ? 1 : n;
}

// Past this many value cells a workbook is refused rather than the memory spent.
constexpr std::uint64_t kMaxCells = 20'000'000;

}  // namespace

std::expected<kalvex::json, std::string> read_ods(const std::string& path) {
  auto parts = read_package(path);
  if (!parts) return std::unexpected("failed to open workbook: " + parts.error());
  auto content = parts->find("content.xml");
  if (content == parts->end()) return std::unexpected(std::string("failed to open workbook: no content.xml in the package"));
  kalvex::json sheets = kalvex::json::array();
  std::string sheet_name;
  std::vector<Cell> cells;
  std::uint64_t row = 0, col = 0, rows_repeat = 1, cols_repeat = 1, total = 0;
  std::size_t row_first_cell = 0;
  bool in_table = false, in_cell = false, has_value = false;
  int text_depth = 0, annotation_depth = 0, paragraphs = 0;
  kalvex::json value;
  std::string text;
  std::optional<std::string> failure;
  Sax sax;
  sax.open = [&](std::string_view name, const char** atts) {
    if (failure) return;
    if (name == "table" && !in_table) {
      in_table = true;
      const char* n = qattr(atts, "table:name");
      sheet_name = n ? n : "";
      cells.clear();
      row = 0;
    } else if (!in_table) {
      return;
    } else if (name == "table-row") {
      rows_repeat = repeat_count(qattr(atts, "table:number-rows-repeated"));
      col = 0;
      row_first_cell = cells.size();
    } else if (name == "table-cell" || name == "covered-table-cell") {
      in_cell = true;
      cols_repeat = repeat_count(qattr(atts, "table:number-columns-repeated"));
      has_value = true;
      text.clear();
      paragraphs = 0;
      const char* calc_type = qattr(atts, "calcext:value-type");
      const char* type = qattr(atts, "office:value-type");
      const std::string_view t = type ? type : "";
      if (calc_type && std::string_view(calc_type) == "error") {
        value = nullptr;
      } else if (t == "float" || t == "percentage" || t == "currency") {
        const char* v = qattr(atts, "office:value");
        char* end = nullptr;
        const double d = v ? std::strtod(v, &end) : 0;
        value = v && end != v ? number_or_null(d) : kalvex::json(nullptr);
      } else if (t == "boolean") {
        const char* v = qattr(atts, "office:boolean-value");
        value = v && std::string_view(v) == "true";
      } else if (t == "date" || t == "time") {
        value = nullptr;
      } else if (t == "string") {
        const char* v = qattr(atts, "office:string-value");
        value = std::string(v ? v : "");  // empty: filled from the paragraphs
      } else {
        has_value = false;
      }
    } else if (in_cell && name == "annotation") {
      ++annotation_depth;
    } else if (in_cell && annotation_depth == 0 && value.is_string()) {
      if (name == "p") {
        if (paragraphs++ > 0) text += '\n';
        ++text_depth;
      } else if (name == "s" && text_depth > 0) {
        text.append(repeat_count(qattr(atts, "text:c")), ' ');
      } else if (name == "tab" && text_depth > 0) {
        text += '\t';
      } else if (name == "line-break" && text_depth > 0) {
        text += '\n';
      }
    }
  };
  sax.text = [&](std::string_view t) {
    if (in_cell && annotation_depth == 0 && text_depth > 0) text += t;
  };
  sax.close = [&](std::string_view name) {
    if (failure || !in_table) return;
    if (name == "p" && in_cell && annotation_depth == 0 && text_depth > 0) {
      --text_depth;
    } else if (name == "annotation" && annotation_depth > 0) {
      --annotation_depth;
    } else if (name == "table-cell" || name == "covered-table-cell") {
      in_cell = false;
      if (has_value) {
        if (value.is_string() && value.get_ref<const std::string&>().empty()) value = text;
        total += cols_repeat;
        if (total > kMaxCells) {
          failure = "failed to read sheet '" + sheet_name + "': too many cells";
          return;
        }
        for (std::uint64_t i = 0; i < cols_repeat; ++i) cells.push_back({row, col + i, value});
      }
      col += cols_repeat;
    } else if (name == "table-row") {
      if (rows_repeat > 1 && cells.size() > row_first_cell) {
        const std::size_t end = cells.size();
        total += (end - row_first_cell) * (rows_repeat - 1);
        if (total > kMaxCells) {
          failure = "failed to read sheet '" + sheet_name + "': too many cells";
          return;
        }
        for (std::uint64_t k = 1; k < rows_repeat; ++k)
          for (std::size_t i = row_first_cell; i < end; ++i) cells.push_back({row + k, cells[i].c, cells[i].v});
      }
      row += rows_repeat;
    } else if (name == "table") {
      in_table = false;
      sheets.push_back({{"name", sheet_name}, {"data", used_range(cells)}});
    }
  };
  if (auto e = parse_xml(content->second, sax)) return std::unexpected("failed to open workbook: " + *e);
  if (failure) return std::unexpected(*failure);
  return kalvex::json{{"sheets", std::move(sheets)}};
}

// --- xlsb: the binary records of workbook.bin, sharedStrings.bin, styles.bin and each sheet ---

namespace {

class Records {
 public:
  explicit Records(std::string_view data) : d_(data) {}
  // The next record; false at the end or on a truncated one (`broken`).
  bool next(std::uint32_t& type, std::string_view& body) {
    if (pos_ >= d_.size()) return false;
    std::uint32_t t = 0;
    for (int i = 0; i < 2; ++i) {
      if (pos_ >= d_.size()) return fail();
      const auto b = static_cast<unsigned char>(d_[pos_++]);
      t |= static_cast<std::uint32_t>(b & 0x7f) << (7 * i);
      if (!(b & 0x80)) break;
    }
    std::uint32_t size = 0;
    for (int i = 0; i < 4; ++i) {
      if (pos_ >= d_.size()) return fail();
      const auto b = static_cast<unsigned char>(d_[pos_++]);
      size |= static_cast<std::uint32_t>(b & 0x7f) << (7 * i);
      if (!(b & 0x80)) break;
    }
    if (size > d_.size() - pos_) return fail();
    type = t;
    body = d_.substr(pos_, size);
    pos_ += size;
    return true;
  }
  bool broken() const { return broken_; }

 private:
  bool fail() {
    broken_ = true;
    return false;
  }
  std::string_view d_;
  std::size_t pos_ = 0;
  bool broken_ = false;
};

std::optional<std::uint32_t> le32(std::string_view b, std::size_t at) {
  if (at + 4 > b.size()) return std::nullopt;
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + static_cast<std::size_t>(i)]);
  return v;
}

std::optional<double> le_double(std::string_view b, std::size_t at) {
  if (at + 8 > b.size()) return std::nullopt;
  std::uint64_t bits = 0;
  for (int i = 7; i >= 0; --i) bits = (bits << 8) | static_cast<unsigned char>(b[at + static_cast<std::size_t>(i)]);
  double d;
  std::memcpy(&d, &bits, sizeof d);
  return d;
}

void append_utf8(std::string& out, char32_t u) {
  if (u < 0x80) {
    out += static_cast<char>(u);
  } else if (u < 0x800) {
    out += static_cast<char>(0xc0 | (u >> 6));
    out += static_cast<char>(0x80 | (u & 0x3f));
  } else if (u < 0x10000) {
    out += static_cast<char>(0xe0 | (u >> 12));
    out += static_cast<char>(0x80 | ((u >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (u & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (u >> 18));
    out += static_cast<char>(0x80 | ((u >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((u >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (u & 0x3f));
  }
}

// An XLWideString (a count of UTF-16 units, then the units) at `at` as UTF-8
// (lone surrogates as U+FFFD); `at` moves past it. nullopt when truncated or null.
std::optional<std::string> wide_string(std::string_view b, std::size_t& at) {
  auto n = le32(b, at);
  if (!n || *n == 0xffffffffu) return std::nullopt;
  at += 4;
  if (*n > (b.size() - at) / 2) return std::nullopt;
  const auto unit = [&](std::size_t k) -> char32_t {
    return static_cast<unsigned char>(b[k]) | (static_cast<unsigned char>(b[k + 1]) << 8);
  };
  std::string out;
  for (std::uint32_t i = 0; i < *n; ++i, at += 2) {
    char32_t u = unit(at);
    if (u >= 0xd800 && u <= 0xdbff && i + 1 < *n && unit(at + 2) >= 0xdc00 && unit(at + 2) <= 0xdfff) {
      u = 0x10000 + ((u - 0xd800) << 10) + (unit(at + 2) - 0xdc00);
      at += 2;
      ++i;
    } else if (u >= 0xd800 && u <= 0xdfff) {
      u = 0xfffd;
    }
    append_utf8(out, u);
  }
  return out;
}

double rk_number(std::uint32_t rk) {
  double v;
  if (rk & 2) {
    v = static_cast<double>(static_cast<std::int32_t>(rk) >> 2);
  } else {
    const std::uint64_t bits = static_cast<std::uint64_t>(rk & 0xfffffffcu) << 32;
    std::memcpy(&v, &bits, sizeof v);
  }
  return (rk & 1) ? v / 100 : v;
}

namespace brt {
constexpr std::uint32_t kRowHdr = 0, kCellBlank = 1, kCellRk = 2, kCellError = 3, kCellBool = 4, kCellReal = 5, kCellSt = 6,
                        kCellIsst = 7, kFmlaString = 8, kFmlaNum = 9, kFmlaBool = 10, kFmlaError = 11, kSstItem = 19,
                        kFmt = 44, kXf = 47, kCellRString = 62, kBundleSh = 156, kBeginCellXfs = 617,
                        kEndCellXfs = 618;
// The short forms of the cells: no column of their own (the one after the
// previous cell's), the value right after the style.
constexpr std::uint32_t kShortBlank = 12, kShortRk = 13, kShortError = 14, kShortBool = 15, kShortReal = 16,
                        kShortSt = 17, kShortIsst = 18;
// A short form's full counterpart.
constexpr std::uint32_t full_form(std::uint32_t t) {
  switch (t) {
    case kShortRk: return kCellRk;
    case kShortError: return kCellError;
    case kShortBool: return kCellBool;
    case kShortReal: return kCellReal;
    case kShortSt: return kCellSt;
    case kShortIsst: return kCellIsst;
    default: return t;
  }
}
}  // namespace brt

std::string truncated(const std::string& sheet) { return "failed to read sheet '" + sheet + "': a cell is truncated"; }

}  // namespace

std::expected<kalvex::json, std::string> read_xlsb(const std::string& path) {
  auto parts = read_package(path);
  if (!parts) return std::unexpected("failed to open workbook: " + parts.error());
  auto part = [&](const std::string& name) -> const std::string* {
    auto it = parts->find(name);
    return it == parts->end() ? nullptr : &it->second;
  };
  const std::string* workbook = part("xl/workbook.bin");
  if (!workbook) return std::unexpected(std::string("failed to open workbook: no xl/workbook.bin in the package"));
  std::uint32_t type;
  std::string_view body;
  std::vector<std::pair<std::string, std::string>> sheets;  // name, relationship id
  {
    Records recs(*workbook);
    while (recs.next(type, body)) {
      if (type != brt::kBundleSh) continue;
      std::size_t at = 8;  // hsState, iTabID
      auto rid = wide_string(body, at);
      auto name = wide_string(body, at);
      if (!name) return std::unexpected(std::string("failed to open workbook: a sheet entry is broken"));
      sheets.emplace_back(*name, rid.value_or(""));
    }
    if (recs.broken()) return std::unexpected(std::string("failed to open workbook: xl/workbook.bin is truncated"));
  }
  std::map<std::string, std::string> targets;
  if (const std::string* rels = part("xl/_rels/workbook.bin.rels")) {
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
  if (const std::string* sst = part("xl/sharedStrings.bin")) {
    Records recs(*sst);
    while (recs.next(type, body)) {
      if (type != brt::kSstItem) continue;
      std::size_t at = 1;  // the rich-text flags
      shared.push_back(wide_string(body, at).value_or(""));
    }
    if (recs.broken()) return std::unexpected(std::string("failed to open workbook: xl/sharedStrings.bin is truncated"));
  }
  std::vector<bool> date_style;
  if (const std::string* styles = part("xl/styles.bin")) {
    std::map<int, bool> custom;
    bool in_xfs = false;
    Records recs(*styles);
    while (recs.next(type, body)) {
      if (type == brt::kFmt && body.size() >= 2) {
        const int id = static_cast<unsigned char>(body[0]) | (static_cast<unsigned char>(body[1]) << 8);
        std::size_t at = 2;
        if (auto code = wide_string(body, at)) custom[id] = is_date_format(*code);
      } else if (type == brt::kBeginCellXfs) {
        in_xfs = true;
      } else if (type == brt::kEndCellXfs) {
        in_xfs = false;
      } else if (type == brt::kXf && in_xfs && body.size() >= 4) {
        const int fmt = static_cast<unsigned char>(body[2]) | (static_cast<unsigned char>(body[3]) << 8);
        auto it = custom.find(fmt);
        date_style.push_back(it != custom.end() ? it->second : is_builtin_date_format(fmt));
      }
    }
    if (recs.broken()) return std::unexpected(std::string("failed to open workbook: xl/styles.bin is truncated"));
  }
  kalvex::json out = kalvex::json::array();
  for (const auto& [sheet_name, rid] : sheets) {
    auto target = targets.find(rid);
    const std::string* bin = target == targets.end() ? nullptr : part(target->second);
    if (!bin) return std::unexpected("failed to read sheet '" + sheet_name + "': the sheet's part is missing");
    std::vector<Cell> cells;
    std::uint64_t row = 0;
    std::int64_t last_col = -1;
    Records recs(*bin);
    while (recs.next(type, body)) {
      if (type == brt::kRowHdr) {
        if (auto r = le32(body, 0)) row = *r;
        last_col = -1;
        continue;
      }
      const bool short_form = type >= brt::kShortBlank && type <= brt::kShortIsst;
      if (type == brt::kCellBlank || type == brt::kShortBlank) {
        // Formatting only, no value; it still moves the column on.
        if (short_form) ++last_col;
        else if (auto c = le32(body, 0)) last_col = *c;
        continue;
      }
      const bool cell = (type >= brt::kCellRk && type <= brt::kFmlaError) || type == brt::kCellRString || short_form;
      if (!cell) continue;
      std::optional<std::uint32_t> col;
      std::optional<std::uint32_t> style_word;
      if (short_form) {
        col = static_cast<std::uint32_t>(last_col + 1);
        style_word = le32(body, 0);
        type = brt::full_form(type);
      } else {
        col = le32(body, 0);
        style_word = le32(body, 4);
      }
      if (!col || !style_word) return std::unexpected(truncated(sheet_name));
      last_col = *col;
      const std::size_t v = short_form ? 4 : 8;  // where the value starts
      const std::uint32_t style = *style_word & 0xffffffu;
      const bool date = style < date_style.size() && date_style[style];
      kalvex::json value;
      if (type == brt::kCellRk) {
        auto rk = le32(body, v);
        if (!rk) return std::unexpected(truncated(sheet_name));
        value = date ? kalvex::json(nullptr) : number_or_null(rk_number(*rk));
      } else if (type == brt::kCellReal || type == brt::kFmlaNum) {
        auto d = le_double(body, v);
        if (!d) return std::unexpected(truncated(sheet_name));
        value = date ? kalvex::json(nullptr) : number_or_null(*d);
      } else if (type == brt::kCellBool || type == brt::kFmlaBool) {
        if (body.size() < v + 1) return std::unexpected(truncated(sheet_name));
        value = body[v] != 0;
      } else if (type == brt::kCellError || type == brt::kFmlaError) {
        value = nullptr;
      } else if (type == brt::kCellIsst) {
        auto i = le32(body, v);
        if (!i) return std::unexpected(truncated(sheet_name));
        value = *i < shared.size() ? kalvex::json(shared[*i]) : kalvex::json(nullptr);
      } else {
        std::size_t at = type == brt::kCellRString ? v + 1 : v;  // a rich string has a flag byte first
        auto text = wide_string(body, at);
        if (!text) return std::unexpected(truncated(sheet_name));
        value = std::move(*text);
      }
      cells.push_back({row, *col, std::move(value)});
    }
    if (recs.broken()) return std::unexpected("failed to read sheet '" + sheet_name + "': the part is truncated");
    out.push_back({{"name", sheet_name}, {"data", used_range(cells)}});
  }
  return kalvex::json{{"sheets", std::move(out)}};
}

// --- xls: libfreexl, by each cell's type, and the workbook stream's own records ---

namespace {

// libfreexl hands a BOOLERR cell (a boolean or an error constant) and a
// formula's cached boolean or error over as a plain integer, so the two are
// told apart from its numbers by the records themselves: the "Workbook"
// stream of the compound file, each sheet's BOOLERR and FORMULA records.
// Anything this reader cannot follow leaves the cells as libfreexl gives them.
constexpr std::size_t kMaxXlsBytes = std::size_t{256} << 20;
using SpecialCells = std::map<std::pair<unsigned int, unsigned int>, kalvex::json>;
struct SpecialSheet {
  std::string name;
  SpecialCells cells;
};

std::uint32_t u32_at(std::string_view b, std::size_t at) { return le32(b, at).value_or(0); }
std::uint16_t u16_at(std::string_view b, std::size_t at) {
  if (at + 2 > b.size()) return 0;
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) | (static_cast<unsigned char>(b[at + 1]) << 8));
}

// The named stream of a compound file (version 3 or 4), or none.
std::optional<std::string> compound_stream(std::string_view file, std::initializer_list<std::string_view> names) {
  constexpr std::uint32_t kLastRegular = 0xFFFFFFF9u;
  if (file.size() < 512) return std::nullopt;
  const unsigned shift = u16_at(file, 0x1E);
  if (shift != 9 && shift != 12) return std::nullopt;
  const std::size_t sector = std::size_t{1} << shift;
  const std::size_t sectors = file.size() / sector;  // an upper bound of any sector number
  auto sector_at = [&](std::uint32_t sid) -> std::optional<std::string_view> {
    const std::size_t off = (static_cast<std::size_t>(sid) + 1) << shift;
    if (sid > kLastRegular || off + sector > file.size()) return std::nullopt;
    return file.substr(off, sector);
  };
  // The FAT, from the header's 109 entries and the chain of DIFAT sectors.
  std::vector<std::uint32_t> fat_sectors;
  for (std::size_t i = 0; i < 109; ++i) {
    const std::uint32_t sid = u32_at(file, 0x4C + 4 * i);
    if (sid <= kLastRegular) fat_sectors.push_back(sid);
  }
  std::uint32_t difat = u32_at(file, 0x44);
  for (std::size_t hops = 0; difat <= kLastRegular; ++hops) {
    auto s = sector_at(difat);
    if (!s || hops > sectors) return std::nullopt;
    for (std::size_t i = 0; i + 4 < sector; i += 4) {
      const std::uint32_t sid = u32_at(*s, i);
      if (sid <= kLastRegular) fat_sectors.push_back(sid);
    }
    difat = u32_at(*s, sector - 4);
  }
  std::vector<std::uint32_t> fat;
  for (const auto sid : fat_sectors) {
    auto s = sector_at(sid);
    if (!s) return std::nullopt;
    for (std::size_t i = 0; i < sector; i += 4) fat.push_back(u32_at(*s, i));
  }
  // The pieces of a chain through `table`, joined; none when the chain
  // leaves the file or loops.
  auto collect = [](const std::vector<std::uint32_t>& table, std::uint32_t sid,
                    const auto& piece) -> std::optional<std::string> {
    std::string out;
    for (std::size_t hops = 0; sid <= kLastRegular; ++hops) {
      auto p = piece(sid);
      if (!p || sid >= table.size() || hops > table.size()) return std::nullopt;
      out.append(*p);
      sid = table[sid];
    }
    return out;
  };
  // A stream of `size` bytes: its chain cut to that size.
  auto stream = [&](const std::vector<std::uint32_t>& table, std::uint32_t sid, std::size_t size,
                    const auto& piece) -> std::optional<std::string> {
    auto out = collect(table, sid, piece);
    if (!out || out->size() < size) return std::nullopt;
    out->resize(size);
    return out;
  };
  auto big = [&](std::uint32_t sid, std::size_t size) { return stream(fat, sid, size, sector_at); };
  // The directory: entries of 128 bytes.
  const auto directory = collect(fat, u32_at(file, 0x30), sector_at);
  if (!directory) return std::nullopt;
  const std::string_view dir = *directory;
  if (dir.size() < 128) return std::nullopt;
  auto entry_name = [&](std::size_t at) {
    std::string name;
    const std::size_t len = std::min<std::size_t>(u16_at(dir, at + 0x40), 64);  // in bytes, with the final zero
    for (std::size_t i = 0; i + 1 < len; i += 2) {
      const char16_t u = u16_at(dir, at + i);
      if (u == 0) break;
      name += u < 0x80 ? static_cast<char>(u) : '?';
    }
    return name;
  };
  auto size_of = [&](std::size_t at) -> std::size_t {
    const std::uint64_t low = u32_at(dir, at + 0x78);
    return shift == 9 ? low : (low | (static_cast<std::uint64_t>(u32_at(dir, at + 0x7C)) << 32));
  };
  for (std::size_t at = 0; at + 128 <= dir.size(); at += 128) {
    if (static_cast<unsigned char>(dir[at + 0x42]) != 2) continue;  // a stream
    const std::string name = entry_name(at);
    bool wanted = false;
    for (const auto n : names) wanted = wanted || name == n;
    if (!wanted) continue;
    const std::uint32_t start = u32_at(dir, at + 0x74);
    const std::size_t size = size_of(at);
    if (size > file.size()) return std::nullopt;
    // libfreexl refuses a workbook stream small enough for the mini stream,
    // so only the sectors of the file itself are followed.
    if (size < u32_at(file, 0x38)) return std::nullopt;
    return big(start, size);
  }
  return std::nullopt;
}

// A BIFF8 sheet name (a count of characters, a flag byte, then 8-bit or
// UTF-16 characters) as UTF-8.
std::string biff_short_string(std::string_view b, std::size_t at) {
  if (at + 2 > b.size()) return {};
  const std::size_t count = static_cast<unsigned char>(b[at]);
  const bool wide = (static_cast<unsigned char>(b[at + 1]) & 1) != 0;
  std::string out;
  for (std::size_t i = 0, k = at + 2; i < count; ++i) {
    if (wide) {
      if (k + 2 > b.size()) break;
      char32_t u = u16_at(b, k);
      k += 2;
      if (u >= 0xd800 && u <= 0xdbff && k + 2 <= b.size() && u16_at(b, k) >= 0xdc00 && u16_at(b, k) <= 0xdfff) {
        u = 0x10000 + ((u - 0xd800) << 10) + (u16_at(b, k) - 0xdc00);
        k += 2;
        ++i;
      } else if (u >= 0xd800 && u <= 0xdfff) {
        u = 0xfffd;
      }
      append_utf8(out, u);
    } else {
      if (k >= b.size()) break;
      append_utf8(out, static_cast<unsigned char>(b[k++]));
    }
  }
  return out;
}

// Every sheet's booleans (true, false) and errors (null), by sheet name.
std::vector<SpecialSheet> xls_special_cells(const std::string& path) {
  std::vector<SpecialSheet> out;
  auto bytes = kalvex::read_file_bytes(path, kMaxXlsBytes);
  if (!bytes) return out;
  const auto stream = compound_stream(*bytes, {"Workbook", "Book"});
  if (!stream) return out;
  const std::string_view w = *stream;
  constexpr std::uint16_t kBof = 0x0809, kEof = 0x000A, kBoundSheet = 0x0085, kBoolErr = 0x0205, kFormula = 0x0006;
  // The globals: one BOUNDSHEET per sheet, with where its records begin.
  std::vector<std::pair<std::uint32_t, std::string>> sheets;
  for (std::size_t pos = 0; pos + 4 <= w.size();) {
    const std::uint16_t type = u16_at(w, pos), len = u16_at(w, pos + 2);
    const std::string_view body = w.substr(pos + 4, std::min<std::size_t>(len, w.size() - pos - 4));
    pos += 4 + len;
    if (type == kBoundSheet && body.size() >= 8) sheets.emplace_back(u32_at(body, 0), biff_short_string(body, 6));
    if (type == kEof) break;
  }
  for (const auto& [offset, name] : sheets) {
    SpecialSheet sheet{name, {}};
    int depth = 0;
    for (std::size_t pos = offset; pos + 4 <= w.size();) {
      const std::uint16_t type = u16_at(w, pos), len = u16_at(w, pos + 2);
      const std::string_view body = w.substr(pos + 4, std::min<std::size_t>(len, w.size() - pos - 4));
      pos += 4 + len;
      if (type == kBof) ++depth;
      if (type == kEof && --depth <= 0) break;
      // Only the sheet's own cells, not those of a chart inside it.
      if (depth != 1) continue;
      const std::pair<unsigned int, unsigned int> at{u16_at(body, 0), u16_at(body, 2)};
      if (type == kBoolErr && body.size() >= 8) {
        const bool error = body[7] != 0;
        sheet.cells[at] = error ? kalvex::json(nullptr) : kalvex::json(body[6] != 0);
      } else if (type == kFormula && body.size() >= 14 && static_cast<unsigned char>(body[12]) == 0xFF &&
                 static_cast<unsigned char>(body[13]) == 0xFF) {
        // A cached result that is no number: 1 a boolean, 2 an error.
        if (body[6] == 1) sheet.cells[at] = body[8] != 0;
        else if (body[6] == 2) sheet.cells[at] = nullptr;
      }
    }
    out.push_back(std::move(sheet));
  }
  return out;
}

}  // namespace



std::expected<kalvex::json, std::string> read_xls(const std::string& path) {
  const void* handle = nullptr;
  if (const int rc = freexl_open(path.c_str(), &handle); rc != FREEXL_OK) {
    if (handle) freexl_close(handle);
    return std::unexpected("failed to open workbook: not a readable xls file (freexl error " + std::to_string(rc) + ")");
  }
  struct Close {
    const void* h;
    ~Close() { freexl_close(h); }
  } close{handle};
  const auto special = xls_special_cells(path);
  unsigned int count = 0;
  if (freexl_get_info(handle, FREEXL_BIFF_SHEET_COUNT, &count) != FREEXL_OK)
    return std::unexpected(std::string("failed to open workbook: the sheet count cannot be read"));
  kalvex::json sheets = kalvex::json::array();
  for (unsigned int i = 0; i < count; ++i) {
    const char* name = nullptr;
    if (freexl_get_worksheet_name(handle, static_cast<unsigned short>(i), &name) != FREEXL_OK)
      return std::unexpected("failed to open workbook: sheet " + std::to_string(i) + " has no name");
    const std::string sheet_name = name ? name : "";
    unsigned int rows = 0;
    unsigned short cols = 0;
    if (freexl_select_active_worksheet(handle, static_cast<unsigned short>(i)) != FREEXL_OK ||
        freexl_worksheet_dimensions(handle, &rows, &cols) != FREEXL_OK)
      return std::unexpected("failed to read sheet '" + sheet_name + "': its dimensions cannot be read");
    const SpecialCells* own = nullptr;
    for (const auto& sheet : special)
      if (sheet.name == sheet_name) own = &sheet.cells;
    std::vector<Cell> cells;
    for (unsigned int r = 0; r < rows; ++r) {
      for (unsigned short c = 0; c < cols; ++c) {
        FreeXL_CellValue v;
        if (freexl_get_cell_value(handle, r, c, &v) != FREEXL_OK)
          return std::unexpected("failed to read sheet '" + sheet_name + "': a cell cannot be read");
        kalvex::json value;
        const auto found = own ? own->find({r, c}) : SpecialCells::const_iterator{};
        if (own && found != own->end()) {
          // A boolean, or an error (null), which libfreexl gives as an integer.
          cells.push_back({r, c, found->second});
          continue;
        }
        if (v.type == FREEXL_CELL_NULL) continue;
        if (v.type == FREEXL_CELL_INT) {
          value = v.value.int_value;
        } else if (v.type == FREEXL_CELL_DOUBLE) {
          value = number_or_null(v.value.double_value);
        } else if (v.type == FREEXL_CELL_TEXT || v.type == FREEXL_CELL_SST_TEXT) {
          value = std::string(v.value.text_value ? v.value.text_value : "");
        } else {
          value = nullptr;  // dates, date-times, times
        }
        cells.push_back({r, c, std::move(value)});
      }
    }
    sheets.push_back({{"name", sheet_name}, {"data", used_range(cells)}});
  }
  return kalvex::json{{"sheets", std::move(sheets)}};
}

std::expected<kalvex::json, std::string> read_workbook(const std::string& user_path) {
  // Opened once, without waiting on what lies there; the readers below open
  // the very file checked through its descriptor's name, so nothing swapped
  // in at the path meanwhile is read.
  auto opened = kalvex::open_for_reading(user_path);
  if (!opened) return std::unexpected("failed to open workbook: the file cannot be read: " + opened.error().message());
  const std::string own = "/proc/self/fd/" + std::to_string(opened->fd.get());
  const std::string& path = ::access(own.c_str(), R_OK) == 0 ? own : user_path;
  char magic[8] = {};
  std::size_t got = 0;
  while (got < sizeof magic) {
    const ssize_t n = ::pread(opened->fd.get(), magic + got, sizeof magic - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got == 8 && std::memcmp(magic, "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8) == 0) return read_xls(path);
  if (got < 2 || std::string_view(magic, 2) != "PK")
    return std::unexpected(std::string("failed to open workbook: not an xlsx, xlsm, xlam, xlsb, xls or ods file"));
  // A zip package: its parts tell the format.
  archive* a = archive_read_new();
  archive_read_support_format_zip(a);
  std::string kind;
  if (archive_read_open_filename(a, path.c_str(), 1 << 16) == ARCHIVE_OK) {
    archive_entry* entry = nullptr;
    while (kind.empty() && archive_read_next_header(a, &entry) == ARCHIVE_OK) {
      const std::string_view name = archive_entry_pathname(entry) ? archive_entry_pathname(entry) : "";
      if (name == "xl/workbook.xml") kind = "xlsx";
      else if (name == "xl/workbook.bin") kind = "xlsb";
      else if (name == "content.xml") kind = "ods";
      archive_read_data_skip(a);
    }
  }
  archive_read_free(a);
  if (kind == "xlsb") return read_xlsb(path);
  if (kind == "ods") return read_ods(path);
  std::string sheet;
  return read_xlsx(path, sheet);
}

}  // namespace kalvexcore_office::workbook
