#include "kalvex-skills/frontmatter.hpp"
#include "kalvex-skills/yaml_keys.hpp"

#include <yaml-cpp/yaml.h>

#include <cmath>
#include <set>
#include <stdexcept>

#include "kalvexcore-common/log.hpp"
#include "kalvexcore-common/text.hpp"

namespace kalvex_skills {

namespace {

constexpr std::string_view kFrontmatterTarget = "kalvex_skills::frontmatter";

// ---- scalars typed by the YAML 1.2 core schema ----
// yaml-cpp follows YAML 1.1 (yes/on are booleans there); the forms below
// decide by the 1.2 core schema instead.

enum class ScalarKind { Null, Bool, Int, Float, String };

struct TypedScalar {
  ScalarKind kind = ScalarKind::String;
  bool boolean = false;
  std::optional<std::int64_t> integer;  // absent: an integer outside i64
  double number = 0;
};

bool all_of(std::string_view s, bool (*pred)(char)) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!pred(c)) return false;
  }
  return true;
}
bool is_dec(char c) { return c >= '0' && c <= '9'; }
bool is_oct(char c) { return c >= '0' && c <= '7'; }
bool is_hex(char c) { return is_dec(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool is_core_float(std::string_view s) {
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return true;
  std::string_view t = s;
  if (!t.empty() && (t[0] == '-' || t[0] == '+')) t.remove_prefix(1);
  if (t == ".inf" || t == ".Inf" || t == ".INF") return true;
  // (\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
  std::size_t i = 0;
  std::size_t int_digits = 0;
  while (i < t.size() && is_dec(t[i])) ++i, ++int_digits;
  std::size_t frac_digits = 0;
  bool dot = false;
  if (i < t.size() && t[i] == '.') {
    dot = true;
    ++i;
    while (i < t.size() && is_dec(t[i])) ++i, ++frac_digits;
  }
  if (int_digits == 0 && (!dot || frac_digits == 0)) return false;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '-' || t[i] == '+')) ++i;
    std::size_t exp_digits = 0;
    while (i < t.size() && is_dec(t[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  return i == t.size();
}

std::optional<std::int64_t> parse_int(std::string_view digits, int base, bool negative) {
  // Accumulate as a negative number so that INT64_MIN fits.
  std::int64_t v = 0;
  for (char c : digits) {
    const int d = is_dec(c) ? c - '0' : (c >= 'a' ? c - 'a' + 10 : c - 'A' + 10);
    if (v < (INT64_MIN + d) / base) return std::nullopt;
    v = v * base - d;
  }
  if (negative) return v;
  if (v == INT64_MIN) return std::nullopt;
  return -v;
}

TypedScalar type_scalar(const YAML::Node& n) {
  TypedScalar t;
  if (n.IsNull()) {
    t.kind = ScalarKind::Null;
    return t;
  }
  const std::string& tag = n.Tag();
  const std::string& s = n.Scalar();
  if (tag != "?") {
    // Quoted ("!") or explicitly tagged: a text unless the tag says otherwise.
    if (tag == "tag:yaml.org,2002:null") t.kind = ScalarKind::Null;
    return t;
  }
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") {
    t.kind = ScalarKind::Null;
  } else if (s == "true" || s == "True" || s == "TRUE" || s == "false" || s == "False" || s == "FALSE") {
    t.kind = ScalarKind::Bool;
    t.boolean = s[0] == 't' || s[0] == 'T';
  } else if (s.size() > 2 && s[0] == '0' && s[1] == 'o' && all_of(s.substr(2), is_oct)) {
    t.kind = ScalarKind::Int;
    t.integer = parse_int(std::string_view(s).substr(2), 8, false);
  } else if (s.size() > 2 && s[0] == '0' && s[1] == 'x' && all_of(s.substr(2), is_hex)) {
    t.kind = ScalarKind::Int;
    t.integer = parse_int(std::string_view(s).substr(2), 16, false);
  } else if (std::string_view d = s; (d[0] == '-' || d[0] == '+') ? all_of(d.substr(1), is_dec) : all_of(d, is_dec)) {
    t.kind = ScalarKind::Int;
    const bool neg = d[0] == '-';
    if (d[0] == '-' || d[0] == '+') d.remove_prefix(1);
    t.integer = parse_int(d, 10, neg);
    if (!t.integer) t.number = std::stod(s);
  } else if (is_core_float(s)) {
    t.kind = ScalarKind::Float;
    if (s.find("nan") != std::string::npos || s.find("NaN") != std::string::npos || s.find("NAN") != std::string::npos) {
      t.number = NAN;
    } else if (s.find("inf") != std::string::npos || s.find("Inf") != std::string::npos ||
               s.find("INF") != std::string::npos) {
      t.number = s[0] == '-' ? -INFINITY : INFINITY;
    } else {
      t.number = std::stod(s);
    }
  }
  return t;
}

std::string_view node_kind_name(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Sequence:
      return "sequence";
    case YAML::NodeType::Map:
      return "map";
    case YAML::NodeType::Null:
      return "unit value";
    default:
      return "scalar";
  }
}

struct ReadFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Duplicate keys at any depth are a read error (yaml-cpp keeps both).
void check_duplicate_keys(const YAML::Node& n) {
  if (auto dup = find_duplicate_key(n)) throw ReadFailure(*dup);
}

std::string as_text(std::string_view key, const YAML::Node& n) {
  if (!n.IsScalar()) throw ReadFailure(std::string(key) + ": invalid type: " + std::string(node_kind_name(n)) +
                                       ", expected a string");
  return n.Scalar();
}

bool is_yaml_string(const YAML::Node& n) { return n.IsScalar() && type_scalar(n).kind == ScalarKind::String; }

StringOrVec as_string_or_vec(std::string_view key, const YAML::Node& n) {
  const auto fail = [&] {
    return ReadFailure(std::string(key) + ": data did not match any variant of untagged enum StringOrVec");
  };
  if (is_yaml_string(n)) return n.Scalar();
  if (!n.IsSequence()) throw fail();
  std::vector<std::string> items;
  for (const auto& item : n) {
    if (!is_yaml_string(item)) throw fail();
    items.push_back(item.Scalar());
  }
  return items;
}

BoolOrString as_bool_or_string(std::string_view key, const YAML::Node& n) {
  if (n.IsScalar()) {
    const auto t = type_scalar(n);
    if (t.kind == ScalarKind::Bool) return t.boolean;
    if (t.kind == ScalarKind::String) return n.Scalar();
  }
  throw ReadFailure(std::string(key) + ": data did not match any variant of untagged enum BoolOrString");
}

StringOrNumber as_string_or_number(std::string_view key, const YAML::Node& n) {
  if (n.IsScalar()) {
    const auto t = type_scalar(n);
    if (t.kind == ScalarKind::String) return n.Scalar();
    if (t.kind == ScalarKind::Int && t.integer) return *t.integer;
  }
  throw ReadFailure(std::string(key) + ": data did not match any variant of untagged enum StringOrNumber");
}

// The hooks value as JSON; none when JSON cannot express it (a key that is
// a list or a mapping).
std::optional<kalvex::json> to_json(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Null:
    case YAML::NodeType::Undefined:
      return kalvex::json(nullptr);
    case YAML::NodeType::Scalar: {
      const auto t = type_scalar(n);
      switch (t.kind) {
        case ScalarKind::Null:
          return kalvex::json(nullptr);
        case ScalarKind::Bool:
          return kalvex::json(t.boolean);
        case ScalarKind::Int:
          if (t.integer) return kalvex::json(*t.integer);
          return kalvex::json(t.number);
        case ScalarKind::Float:
          if (!std::isfinite(t.number)) return kalvex::json(nullptr);
          return kalvex::json(t.number);
        case ScalarKind::String:
          return kalvex::json(n.Scalar());
      }
      return std::nullopt;
    }
    case YAML::NodeType::Sequence: {
      kalvex::json arr = kalvex::json::array();
      for (const auto& item : n) {
        auto v = to_json(item);
        if (!v) return std::nullopt;
        arr.push_back(std::move(*v));
      }
      return arr;
    }
    case YAML::NodeType::Map: {
      kalvex::json obj = kalvex::json::object();
      for (const auto& kv : n) {
        if (kv.first.IsMap() || kv.first.IsSequence()) return std::nullopt;
        const std::string key = kv.first.IsNull() ? std::string("null") : kv.first.Scalar();
        auto v = to_json(kv.second);
        if (!v) return std::nullopt;
        obj[key] = std::move(*v);
      }
      return obj;
    }
  }
  return std::nullopt;
}

FrontmatterData read_document(const YAML::Node& root) {
  if (!root.IsMap()) {
    throw ReadFailure("invalid type: " + std::string(node_kind_name(root)) + ", expected struct FrontmatterData");
  }
  check_duplicate_keys(root);
  FrontmatterData fm;
  for (const auto& kv : root) {
    if (!kv.first.IsScalar()) continue;
    const std::string key = kv.first.Scalar();
    const YAML::Node& v = kv.second;
    if (v.IsNull() || (v.IsScalar() && type_scalar(v).kind == ScalarKind::Null)) continue;
    if (key == "name") fm.name = as_text(key, v);
    else if (key == "description") fm.description = as_text(key, v);
    else if (key == "allowed-tools") fm.allowed_tools = as_string_or_vec(key, v);
    else if (key == "argument-hint") fm.argument_hint = as_text(key, v);
    else if (key == "arguments") fm.arguments = as_string_or_vec(key, v);
    else if (key == "when-to-use") fm.when_to_use = as_text(key, v);
    else if (key == "version") fm.version = as_text(key, v);
    else if (key == "model") fm.model = as_text(key, v);
    else if (key == "effort") fm.effort = as_string_or_number(key, v);
    else if (key == "context") fm.context = as_text(key, v);
    else if (key == "agent") fm.agent = as_text(key, v);
    else if (key == "paths") fm.paths = as_string_or_vec(key, v);
    else if (key == "shell") fm.shell = as_text(key, v);
    else if (key == "user-invocable") fm.user_invocable = as_bool_or_string(key, v);
    else if (key == "hide-from-slash-command-tool") fm.hide_from_slash_command_tool = as_bool_or_string(key, v);
    else if (key == "hooks") fm.hooks = to_json(v);
    else if (key == "type") fm.type = as_text(key, v);
    else if (key == "skills") fm.skills = as_text(key, v);
  }
  return fm;
}

bool needs_quotes(std::string_view value) {
  for (char c : value) {
    switch (c) {
      case '!': case '#': case '%': case '&': case '*': case '>': case '@':
      case '[': case ']': case '`': case '{': case '|': case '}':
        return true;
      default:
        break;
    }
  }
  return false;
}

std::string trimmed(std::string_view s) { return std::string(kalvex::text::trim(s)); }

std::vector<std::string> split_list(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = text.find(',', start);
    auto piece = trimmed(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (!piece.empty()) out.push_back(std::move(piece));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

std::vector<std::string> list_of(const std::optional<StringOrVec>& v) {
  if (!v) return {};
  if (auto* s = std::get_if<std::string>(&*v)) return split_list(*s);
  return std::get<std::vector<std::string>>(*v);
}

// Commas inside braces belong to a brace group, not to the list.
std::vector<std::string> split_paths(std::string_view text) {
  std::vector<std::string> out;
  std::string piece;
  int depth = 0;
  auto flush = [&] {
    auto t = trimmed(piece);
    if (!t.empty()) out.push_back(std::move(t));
    piece.clear();
  };
  for (char c : text) {
    if (c == '{') ++depth;
    else if (c == '}' && depth > 0) --depth;
    if (c == ',' && depth == 0) {
      flush();
    } else {
      piece.push_back(c);
    }
  }
  flush();
  return out;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool flag_of(const std::optional<BoolOrString>& v, bool absent) {
  if (!v) return absent;
  if (auto* b = std::get_if<bool>(&*v)) return *b;
  return ascii_lower(std::get<std::string>(*v)) == "true";
}

std::optional<EffortLevel> effort_of(const std::optional<StringOrNumber>& v) {
  if (!v) return std::nullopt;
  if (auto* n = std::get_if<std::int64_t>(&*v)) {
    switch (*n) {
      case 0: return EffortLevel::Low;
      case 1: return EffortLevel::Medium;
      case 2: return EffortLevel::High;
      default: return EffortLevel::Max;
    }
  }
  const std::string s = ascii_lower(std::get<std::string>(*v));
  if (s == "low") return EffortLevel::Low;
  if (s == "medium" || s == "normal") return EffortLevel::Medium;
  if (s == "high") return EffortLevel::High;
  if (s == "max" || s == "maximum") return EffortLevel::Max;
  return std::nullopt;
}

}  // namespace

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return out;
}

std::variant<FrontmatterData, FrontmatterReadError> read_frontmatter_yaml(std::string_view yaml) {
  // YAML line breaks are "\r\n", "\r" and "\n"; yaml-cpp keeps a "\r" in
  // plain scalars, so every break is made a "\n" first.
  std::string text;
  text.reserve(yaml.size());
  for (std::size_t i = 0; i < yaml.size(); ++i) {
    if (yaml[i] != '\r') text.push_back(yaml[i]);
    else if (i + 1 >= yaml.size() || yaml[i + 1] != '\n') text.push_back('\n');
  }
  try {
    const auto docs = YAML::LoadAll(text);
    if (docs.empty()) return FrontmatterReadError{"EOF while parsing a value"};
    if (docs.size() > 1) {
      return FrontmatterReadError{"deserializing from YAML containing more than one document is not supported"};
    }
    return read_document(docs.front());
  } catch (const YAML::Exception& e) {
    return FrontmatterReadError{e.what()};
  } catch (const ReadFailure& e) {
    return FrontmatterReadError{e.what()};
  }
}

std::string requote_yaml(std::string_view yaml) {
  std::string out;
  out.reserve(yaml.size() + 16);
  for (std::string_view line : split_lines(yaml)) {
    const std::size_t sep = line.find(": ");
    const bool indented = !line.empty() && (line[0] == ' ' || line[0] == '\t');
    std::string_view value = sep == std::string_view::npos ? std::string_view() : line.substr(sep + 2);
    if (indented || sep == std::string_view::npos || value.empty() || value[0] == '"' || value[0] == '\'' ||
        !needs_quotes(value)) {
      out.append(line);
    } else {
      out.append(line.substr(0, sep));
      out.append(": \"");
      for (char c : value) {
        if (c == '\\') out.append("\\\\");
        else if (c == '"') out.append("\\\"");
        else out.push_back(c);
      }
      out.push_back('"');
    }
    out.push_back('\n');
  }
  if (!out.empty() && (yaml.empty() || yaml.back() != '\n')) out.pop_back();
  return out;
}

FrontmatterData parse_yaml_with_fallback(std::string_view yaml) {
  auto first = read_frontmatter_yaml(yaml);
  if (auto* fm = std::get_if<FrontmatterData>(&first)) return std::move(*fm);
  kalvex::log::warn(kFrontmatterTarget, "frontmatter first-pass parse failed",
                    {{"error", std::get<FrontmatterReadError>(first).message}});
  auto second = read_frontmatter_yaml(requote_yaml(yaml));
  if (auto* fm = std::get_if<FrontmatterData>(&second)) return std::move(*fm);
  kalvex::log::warn(kFrontmatterTarget, "frontmatter second-pass parse failed, returning empty",
                    {{"error", std::get<FrontmatterReadError>(second).message}});
  return {};
}

ParsedMarkdown parse_frontmatter(std::string_view content) {
  std::string_view rest;
  if (content.size() >= 4 && content.starts_with("---\n")) {
    rest = content.substr(4);
  } else if (content.size() >= 5 && content.starts_with("---\r\n")) {
    rest = content.substr(5);
  } else {
    return {{}, std::string(content)};
  }
  std::size_t pos = 0;
  while (pos <= rest.size()) {
    const std::size_t nl = rest.find('\n', pos);
    const std::size_t line_end = nl == std::string_view::npos ? rest.size() : nl;
    std::string_view line = rest.substr(pos, line_end - pos);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line == "---") {
      std::string_view yaml = rest.substr(0, pos);
      if (!yaml.empty() && yaml.back() == '\n') yaml.remove_suffix(1);
      const std::string_view body = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
      return {parse_yaml_with_fallback(yaml), std::string(body)};
    }
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return {{}, std::string(content)};
}

SkillMetadata parse_skill_fields(const FrontmatterData& fm, std::string_view body, std::string name, SkillSource source,
                                 LoadedFrom loaded_from, std::optional<std::string> skill_dir) {
  SkillMetadata m;
  m.name = std::move(name);
  if (fm.description && !kalvex::text::is_blank(*fm.description)) {
    m.description = trimmed(*fm.description);
    m.description_from_frontmatter = true;
  } else {
    for (std::string_view line : split_lines(body)) {
      const std::string_view t = kalvex::text::trim(line);
      if (t.empty() || t[0] == '#') continue;
      m.description = std::string(t);
      break;
    }
  }
  m.allowed_tools = list_of(fm.allowed_tools);
  m.arguments = list_of(fm.arguments);
  if (fm.paths) {
    std::vector<std::string> pieces;
    if (auto* s = std::get_if<std::string>(&*fm.paths)) pieces = split_paths(*s);
    else pieces = std::get<std::vector<std::string>>(*fm.paths);
    for (const auto& p : pieces) {
      for (auto& e : expand_braces(p)) m.paths.push_back(std::move(e));
    }
  }
  m.content = std::string(body);
  m.content_length = body.size();
  m.display_name = fm.name;
  m.argument_hint = fm.argument_hint;
  m.when_to_use = fm.when_to_use;
  m.version = fm.version;
  if (fm.model && *fm.model != "inherit") m.model = fm.model;
  m.agent = fm.agent;
  m.shell = fm.shell;
  m.skill_dir = std::move(skill_dir);
  m.hooks = fm.hooks;
  m.hide_from_slash_command_tool = flag_of(fm.hide_from_slash_command_tool, false);
  m.user_invocable = flag_of(fm.user_invocable, true);
  m.context_fork = fm.context && *fm.context == "fork";
  m.effort = effort_of(fm.effort);
  m.loaded_from = loaded_from;
  m.source = source;
  return m;
}

std::vector<std::string> expand_braces(std::string_view pattern) {
  const std::size_t open = pattern.find('{');
  if (open == std::string_view::npos) return {std::string(pattern)};
  const std::size_t close = pattern.find('}', open + 1);
  if (close == std::string_view::npos) return {std::string(pattern)};
  const std::string_view prefix = pattern.substr(0, open);
  const std::string_view suffix = pattern.substr(close + 1);
  const std::string_view inner = pattern.substr(open + 1, close - open - 1);
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = inner.find(',', start);
    const std::string_view alt = inner.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    std::string next;
    next.reserve(prefix.size() + alt.size() + suffix.size());
    next.append(prefix).append(alt).append(suffix);
    for (auto& e : expand_braces(next)) out.push_back(std::move(e));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

std::optional<std::string> find_duplicate_key(const YAML::Node& n) {
  if (n.IsMap()) {
    std::set<std::string> seen;
    for (const auto& kv : n) {
      if (kv.first.IsScalar() || kv.first.IsNull()) {
        const std::string key = kv.first.IsNull() ? std::string("~") : kv.first.Scalar();
        if (!seen.insert(key).second) return "duplicate entry with key \"" + key + "\"";
      }
      if (auto nested = find_duplicate_key(kv.first)) return nested;
      if (auto nested = find_duplicate_key(kv.second)) return nested;
    }
  } else if (n.IsSequence()) {
    for (const auto& item : n) {
      if (auto nested = find_duplicate_key(item)) return nested;
    }
  }
  return std::nullopt;
}

}  // namespace kalvex_skills
