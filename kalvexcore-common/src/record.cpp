#include "kalvexcore-common/record.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <limits>

#include "kalvexcore-common/record_sequence.hpp"
#include "kalvexcore-common/text.hpp"
#include "plain_bytes.hpp"

namespace kalvex {

using Kind = JsonReadError::Kind;

std::string JsonReadError::to_string() const {
  std::string out = path;
  out += ": ";
  out += message;
  if (offset) {
    out += " (at byte ";
    out += std::to_string(*offset);
    out += ')';
  }
  return out;
}

namespace record {
namespace {

bool plain_key(std::string_view key) {
  if (key.empty()) return false;
  return std::all_of(key.begin(), key.end(), [](char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '_' ||
           ch == '-' || ch == '$';
  });
}

std::string key_segment(std::string_view key) {
  if (plain_key(key)) return "." + std::string(key);
  std::string out = "[";
  write_string(key, out);
  out += ']';
  return out;
}

// A short description of a found value for failure messages; the reading
// mode of record_sequence.hpp names containers "sequence" and "map".
std::string describe(const json& v, bool sequences = false) {
  switch (v.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return v.get<bool>() ? "boolean `true`" : "boolean `false`";
    case json::value_t::number_integer:
      return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
    case json::value_t::number_unsigned:
      return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
    case json::value_t::number_float:
      return "floating point `" + dump_json(v) + "`";
    case json::value_t::string: {
      const auto& s = v.get_ref<const std::string&>();
      std::string out = "string ";
      write_string(s.size() > 40 ? std::string_view(s).substr(0, 40) : std::string_view(s), out);
      if (s.size() > 40) out += "...";
      return out;
    }
    case json::value_t::array:
      return sequences ? "sequence" : "array";
    case json::value_t::object:
      return sequences ? "map" : "object";
    default:
      return "value";
  }
}

std::string quoted_text(std::string_view text) {
  std::string out = "`";
  out.append(text.substr(0, std::min<std::size_t>(text.size(), 60)));
  if (text.size() > 60) out += "...";
  out += '`';
  return out;
}

std::string one_of(std::span<const std::string_view> texts) {
  std::string out;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    out += i == 0 ? "`" : ", `";
    out += texts[i];
    out += '`';
  }
  return out;
}

bool invalid_integer(const json& v, std::string_view expected, ReadCtx& c) {
  return c.fail(Kind::InvalidValue, "invalid value: " + describe(v) + ", expected " + std::string(expected));
}

}  // namespace

// ---------------------------------------------------------------------------
// ReadCtx

bool ReadCtx::fail(JsonReadError::Kind kind, std::string message) {
  kind_ = kind;
  message_ = std::move(message);
  rev_path_.clear();
  return false;
}

bool ReadCtx::wrong_type(const json& found, std::string_view expected) {
  return fail(Kind::WrongType, "invalid type: " + describe(found, sequences_) + ", expected " + std::string(expected));
}

bool ReadCtx::wrong_text_type(std::string_view found, std::string_view expected) {
  return fail(Kind::WrongType, "invalid value: " + quoted_text(found) + ", expected " + std::string(expected));
}

namespace {

// Takes the duplicates of the objects inside `value` (itself included) off
// the list.
void drop_duplicates_within(const json& value, DuplicateKeys& duplicates) {
  if (duplicates.empty()) return;
  if (value.is_object()) {
    const void* object = &value.get_ref<const json::object_t&>();
    std::erase_if(duplicates, [&](const DuplicateKeyAt& d) { return d.object == object; });
    for (const auto& [key, item] : value.get_ref<const json::object_t&>()) drop_duplicates_within(item, duplicates);
  } else if (value.is_array()) {
    for (const auto& item : value.get_ref<const json::array_t&>()) drop_duplicates_within(item, duplicates);
  }
}

}  // namespace

void ReadCtx::accept_duplicates_in(const json& value) {
  if (duplicates_ != nullptr) drop_duplicates_within(value, *duplicates_);
}

void ReadCtx::at_key(std::string_view key) { rev_path_.push_back(key_segment(key)); }

void ReadCtx::at_index(std::size_t index) { rev_path_.push_back("[" + std::to_string(index) + "]"); }

JsonReadError ReadCtx::take_error() {
  JsonReadError e;
  e.kind = kind_;
  e.message = std::move(message_);
  for (auto it = rev_path_.rbegin(); it != rev_path_.rend(); ++it) e.path += *it;
  rev_path_.clear();
  return e;
}

// ---------------------------------------------------------------------------
// Declarations

void declaration_fault(const char* record, std::string_view key, const char* what) {
  std::fprintf(stderr, "record %s, field \"%.*s\": %s\n", record, static_cast<int>(key.size()), key.data(), what);
  std::abort();
}

FieldDesc& FieldRef::desc() { return info_->fields[index_]; }

FieldRef& FieldRef::required() {
  if (desc().mode == ReadMode::ThreeState) declaration_fault(info_->name, desc().key, "a Patch field cannot be required");
  desc().mode = ReadMode::Required;
  return *this;
}

FieldRef& FieldRef::defaulted() {
  if (desc().mode == ReadMode::ThreeState) declaration_fault(info_->name, desc().key, "a Patch field has no default");
  desc().mode = ReadMode::Defaulted;
  return *this;
}

FieldRef& FieldRef::optional() {
  if (desc().mode == ReadMode::ThreeState) declaration_fault(info_->name, desc().key, "a Patch field reads null as clear");
  desc().mode = ReadMode::Optional;
  return *this;
}

FieldRef& FieldRef::null_when_absent() {
  if (!desc().ops->absent) declaration_fault(info_->name, desc().key, "only an optional or Patch field can be absent");
  desc().omit_absent = false;
  return *this;
}

FieldRef& FieldRef::last_key_wins() {
  desc().last_key_wins = true;
  return *this;
}

FieldRef& FieldRef::omit_when_empty() {
  if (!desc().ops->empty) declaration_fault(info_->name, desc().key, "only a list, map or string can be empty");
  desc().omit_empty = true;
  return *this;
}

void FieldRef::add_alias(std::string_view key) { desc().aliases.push_back(key); }

FieldRef add_field(RecordInfo& info, std::string_view key, std::ptrdiff_t offset, const TypeOps* ops) {
  FieldDesc d;
  d.key = key;
  d.offset = offset;
  d.ops = ops;
  d.mode = ops->default_mode;
  d.omit_absent = ops->absent != nullptr;
  info.fields.push_back(std::move(d));
  return FieldRef(info, info.fields.size() - 1);
}

RecordInfo::~RecordInfo() = default;

RecordInfo::RecordInfo(const char* record_name, void (*fill)(RecordInfo&)) : name(record_name) {
  fill(*this);
  if (fields.size() > 256) declaration_fault(name, "", "a record has at most 256 fields");
  lookup.clear();
  for (std::size_t i = 0; i < fields.size(); ++i) {
    FieldDesc& f = fields[i];
    f.prefix.clear();
    write_string(f.key, f.prefix);
    f.prefix += ':';
    lookup.emplace_back(f.key, static_cast<std::uint16_t>(i));
    for (auto alias : f.aliases) lookup.emplace_back(alias, static_cast<std::uint16_t>(i));
  }
  if (name_expected) {
    std::vector<std::string_view> keys;
    for (const FieldDesc& f : fields) {
      keys.insert(keys.end(), f.aliases.begin(), f.aliases.end());
      keys.push_back(f.key);
    }
    if (keys.empty()) {
      expected_tail = ", there are no fields";
    } else {
      expected_tail = keys.size() == 1 ? ", expected " : ", expected one of ";
      for (std::size_t i = 0; i < keys.size(); ++i) {
        if (i) expected_tail += ", ";
        expected_tail += '`';
        expected_tail += keys[i];
        expected_tail += '`';
      }
    }
  }
  std::sort(lookup.begin(), lookup.end());
  for (std::size_t i = 1; i < lookup.size(); ++i) {
    if (lookup[i].first == lookup[i - 1].first) declaration_fault(name, lookup[i].first, "key declared twice");
  }
}

int RecordInfo::find(std::string_view key) const {
  auto it = std::lower_bound(lookup.begin(), lookup.end(), key,
                             [](const auto& entry, std::string_view k) { return entry.first < k; });
  if (it == lookup.end() || it->first != key) return -1;
  return it->second;
}

// ---------------------------------------------------------------------------
// The loops

namespace {

struct SeenSet {
  std::uint64_t bits[4] = {};
  bool test_and_set(std::size_t i) {
    const std::uint64_t mask = std::uint64_t{1} << (i % 64);
    const bool was = (bits[i / 64] & mask) != 0;
    bits[i / 64] |= mask;
    return was;
  }
  bool test(std::size_t i) const { return (bits[i / 64] & (std::uint64_t{1} << (i % 64))) != 0; }
};

bool check_missing(const RecordInfo& info, const SeenSet& seen, ReadCtx& c) {
  for (std::size_t i = 0; i < info.fields.size(); ++i) {
    const FieldDesc& f = info.fields[i];
    if (f.mode == ReadMode::Required && !seen.test(i)) {
      c.fail(Kind::MissingField, "missing field `" + std::string(f.key) + "`");
      c.at_key(f.key);
      return false;
    }
  }
  return true;
}

bool duplicate(const RecordInfo& info, const FieldDesc& f, std::string_view key, ReadCtx& c) {
  std::string message = "duplicate field `" + std::string(f.key) + "`";
  if (key != f.key && !c.sequences() && info.name_given_spelling) message += " (given as `" + std::string(key) + "`)";
  c.fail(Kind::DuplicateKey, std::move(message));
  c.at_key(key);
  return false;
}

bool unknown(const RecordInfo& info, std::string_view key, ReadCtx& c) {
  c.fail(Kind::UnknownField, "unknown field `" + std::string(key) + "`" + info.expected_tail);
  c.at_key(key);
  return false;
}

// The field that a key names, marked as seen; null for a key to skip, or
// with `failed` set when the key is refused (unknown, or the field given twice).
const FieldDesc* claim(const RecordInfo& info, std::string_view key, SeenSet& seen, ReadCtx& c, bool& failed) {
  const int index = info.find(key);
  if (index < 0) {
    if (info.deny_unknown) failed = !unknown(info, key, c);
    return nullptr;
  }
  const FieldDesc& f = info.fields[static_cast<std::size_t>(index)];
  if (seen.test_and_set(static_cast<std::size_t>(index))) {
    failed = !duplicate(info, f, key, c);
    return nullptr;
  }
  return &f;
}

}  // namespace

bool read_record(const RecordInfo& info, const json& value, void* object, ReadCtx& c, std::string_view skip_key) {
  if (!value.is_object()) {
    // A union's alternative is found by its tag, which only an object has.
    if (c.sequences() && skip_key.empty()) return read_record_or_sequence(info, value, object, c);
    return c.wrong_type(value, "an object");
  }
  auto* base = static_cast<char*>(object);
  SeenSet seen;
  for (const auto& [key, item] : value.get_ref<const json::object_t&>()) {
    if (!skip_key.empty() && key == skip_key) continue;
    bool failed = false;
    const FieldDesc* field = claim(info, key, seen, c, failed);
    if (failed) return false;
    if (!field || (field->mode == ReadMode::Optional && item.is_null())) continue;
    const FieldDesc& f = *field;
    if (!f.ops->read) declaration_fault(info.name, f.key, "the field's type cannot be read");
    if (f.last_key_wins) c.accept_duplicates_in(item);
    if (!f.ops->read(item, base + f.offset, c)) {
      c.at_key(key);
      return false;
    }
  }
  return check_missing(info, seen, c);
}

bool read_record_or_sequence(const RecordInfo& info, const json& value, void* object, ReadCtx& c) {
  if (value.is_object()) return read_record(info, value, object, c);
  if (!value.is_array()) return c.wrong_type(value, std::string("struct ") + info.name);
  const auto& items = value.get_ref<const json::array_t&>();
  if (items.size() > info.fields.size()) {
    return c.fail(Kind::InvalidValue,
                  "invalid length " + std::to_string(items.size()) + ", expected fewer elements in array");
  }
  auto* base = static_cast<char*>(object);
  for (std::size_t i = 0; i < items.size(); ++i) {
    const FieldDesc& f = info.fields[i];
    if (f.mode == ReadMode::Optional && items[i].is_null()) continue;
    if (!f.ops->read) declaration_fault(info.name, f.key, "the field's type cannot be read");
    if (f.last_key_wins) c.accept_duplicates_in(items[i]);
    if (!f.ops->read(items[i], base + f.offset, c)) {
      c.at_index(i);
      return false;
    }
  }
  for (std::size_t i = items.size(); i < info.fields.size(); ++i) {
    if (info.fields[i].mode == ReadMode::Required) {
      return c.fail(Kind::InvalidValue, "invalid length " + std::to_string(items.size()) + ", expected struct " +
                                            info.name + " with " + std::to_string(info.fields.size()) + " elements");
    }
  }
  return true;
}

bool read_record_query(const RecordInfo& info, std::span<const QueryParam> params, void* object, ReadCtx& c) {
  auto* base = static_cast<char*>(object);
  SeenSet seen;
  for (const auto& [key, text] : params) {
    bool failed = false;
    const FieldDesc* field = claim(info, key, seen, c, failed);
    if (failed) return false;
    if (!field) continue;
    const FieldDesc& f = *field;
    if (!f.ops->read_text) {
      c.fail(Kind::WrongType, "invalid type: text, expected a value that a query string cannot carry");
      c.at_key(key);
      return false;
    }
    if (!f.ops->read_text(text, base + f.offset, c)) {
      c.at_key(key);
      return false;
    }
  }
  return check_missing(info, seen, c);
}

void write_record(const RecordInfo& info, const void* object, std::string& out, std::string_view tag_key,
                  std::string_view tag_text) {
  const auto* base = static_cast<const char*>(object);
  out += '{';
  bool first = true;
  if (!tag_key.empty()) {
    write_string(tag_key, out);
    out += ':';
    write_string(tag_text, out);
    first = false;
  }
  for (const FieldDesc& f : info.fields) {
    const char* p = base + f.offset;
    if (f.omit_absent && f.ops->absent(p)) continue;
    if (f.omit_empty && f.ops->empty(p)) continue;
    if (!f.ops->write) declaration_fault(info.name, f.key, "the field's type cannot be written");
    if (!first) out += ',';
    first = false;
    out += f.prefix;
    f.ops->write(p, out);
  }
  out += '}';
}

void record_to_value(const RecordInfo& info, const void* object, json& out, std::string_view tag_key,
                     std::string_view tag_text) {
  const auto* base = static_cast<const char*>(object);
  out = json::object();
  auto& obj = out.get_ref<json::object_t&>();
  if (!tag_key.empty()) obj.emplace(std::string(tag_key), std::string(tag_text));
  for (const FieldDesc& f : info.fields) {
    const char* p = base + f.offset;
    if (f.omit_absent && f.ops->absent(p)) continue;
    if (f.omit_empty && f.ops->empty(p)) continue;
    if (!f.ops->to_value) declaration_fault(info.name, f.key, "the field's type cannot be written");
    f.ops->to_value(p, obj.insert_or_assign(std::string(f.key), json()).first->second);
  }
}

// ---------------------------------------------------------------------------
// Scalars

namespace {

DrainInto*& current_drain() {
  static thread_local DrainInto* drain = nullptr;
  return drain;
}

// The drain of `out`, if it has one.
DrainInto* drain_of(const std::string& out) {
  DrainInto* d = current_drain();
  return d && d->out == &out ? d : nullptr;
}

void drain_if_full(DrainInto* d) {
  if (!d || d->out->size() < d->threshold) return;
  d->layout->feed(*d->out);
  d->out->clear();
}

// A run of a string's bytes; with a drain, in parts of at most its threshold.
void append_run(std::string& out, DrainInto* d, const char* p, std::size_t n) {
  while (d && n > d->threshold) {
    out.append(p, d->threshold);
    drain_if_full(d);
    p += d->threshold;
    n -= d->threshold;
  }
  out.append(p, n);
}

}  // namespace

DrainInto::DrainInto(std::string& o, JsonLayout& l, std::size_t t)
    : out(&o), layout(&l), threshold(std::max<std::size_t>(t, 1)), saved_(current_drain()) {
  current_drain() = this;
}

DrainInto::~DrainInto() { current_drain() = saved_; }

void write_string(std::string_view s, std::string& out) {
  static constexpr char hex[] = "0123456789abcdef";
  DrainInto* const d = drain_of(out);
  drain_if_full(d);
  if (!d) out.reserve(out.size() + s.size() + 2);
  out += '"';
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    i = plain_bytes::skip_plain(s, i);
    if (i >= s.size()) break;
    const auto ch = static_cast<unsigned char>(s[i]);
    if (ch >= 0x20 && ch < 0x80 && ch != '"' && ch != '\\') {
      ++i;
      continue;
    }
    std::size_t n = 1;
    if (ch >= 0x80) {
      const text::Utf8Step step = text::decode_utf8(s, i);
      if (step.valid) {
        i += step.length;
        continue;
      }
      n = step.length;
    }
    append_run(out, d, s.data() + start, i - start);
    drain_if_full(d);
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (ch < 0x20) {
          out += "\\u00";
          out += hex[ch >> 4];
          out += hex[ch & 0xF];
        } else {
          out += "\xEF\xBF\xBD";  // a maximal subpart of an ill-formed sequence
        }
    }
    i += n;
    start = i;
  }
  append_run(out, d, s.data() + start, s.size() - start);
  out += '"';
}

void write_raw(const json& value, std::string& out) {
  switch (value.type()) {
    case json::value_t::null:
      out += "null";
      return;
    case json::value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      return;
    case json::value_t::number_integer:
      write_signed(value.get<std::int64_t>(), out);
      return;
    case json::value_t::number_unsigned:
      write_unsigned(value.get<std::uint64_t>(), out);
      return;
    case json::value_t::string:
      write_string(value.get_ref<const std::string&>(), out);
      return;
    case json::value_t::array: {
      out += '[';
      bool first = true;
      for (const json& item : value.get_ref<const json::array_t&>()) {
        if (!first) out += ',';
        first = false;
        write_raw(item, out);
      }
      out += ']';
      return;
    }
    case json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, item] : value.get_ref<const json::object_t&>()) {
        if (!first) out += ',';
        first = false;
        write_string(key, out);
        out += ':';
        write_raw(item, out);
      }
      out += '}';
      return;
    }
    default: {  // floating point (the library's shortest form) and the rest
      nlohmann::detail::serializer<json> s(nlohmann::detail::output_adapter<char, std::string>(out), ' ',
                                           json::error_handler_t::replace);
      s.dump(value, false, false, 0);
    }
  }
}

void write_signed(std::int64_t v, std::string& out) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void write_unsigned(std::uint64_t v, std::string& out) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void write_double(double v, std::string& out) { write_raw(json(v), out); }

bool read_integer(const json& v, std::int64_t min, std::int64_t max, std::int64_t& out, std::string_view expected,
                  ReadCtx& c) {
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(max)) return invalid_integer(v, expected, c);
    out = static_cast<std::int64_t>(u);
    return true;
  }
  if (v.is_number_integer()) {
    const auto s = v.get<std::int64_t>();
    if (s < min || s > max) return invalid_integer(v, expected, c);
    out = s;
    return true;
  }
  return c.wrong_type(v, expected);
}

bool read_integer(const json& v, std::uint64_t, std::uint64_t max, std::uint64_t& out, std::string_view expected,
                  ReadCtx& c) {
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > max) return invalid_integer(v, expected, c);
    out = u;
    return true;
  }
  if (v.is_number_integer()) {
    const auto s = v.get<std::int64_t>();
    if (s < 0 || static_cast<std::uint64_t>(s) > max) return invalid_integer(v, expected, c);
    out = static_cast<std::uint64_t>(s);
    return true;
  }
  return c.wrong_type(v, expected);
}

namespace {

// Decimal digits only (a minus sign for signed types): no plus sign, blank,
// fraction or other base.
template <class W>
bool parse_decimal(std::string_view s, W min, W max, W& out, std::string_view expected, ReadCtx& c) {
  W v = 0;
  // One leading "+" is allowed before the digits ("+5"; "+", "+-5" fail).
  std::string_view digits = s;
  if (digits.size() > 1 && digits[0] == '+' && digits[1] >= '0' && digits[1] <= '9') digits.remove_prefix(1);
  const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), v, 10);
  if (digits.empty() || r.ec != std::errc() || r.ptr != digits.data() + digits.size() || v < min || v > max)
    return c.fail(Kind::InvalidValue, "invalid value: " + quoted_text(s) + ", expected " + std::string(expected));
  out = v;
  return true;
}

}  // namespace

bool read_integer_text(std::string_view s, std::int64_t min, std::int64_t max, std::int64_t& out,
                       std::string_view expected, ReadCtx& c) {
  return parse_decimal(s, min, max, out, expected, c);
}

bool read_integer_text(std::string_view s, std::uint64_t min, std::uint64_t max, std::uint64_t& out,
                       std::string_view expected, ReadCtx& c) {
  return parse_decimal(s, min, max, out, expected, c);
}

bool Codec<std::string>::read(const json& v, std::string& out, ReadCtx& c) {
  if (!v.is_string()) return c.wrong_type(v, "a string");
  if (c.movable()) {
    out = std::move(const_cast<json&>(v).get_ref<std::string&>());
  } else {
    out = v.get_ref<const std::string&>();
  }
  return true;
}

bool Codec<std::string>::read_text(std::string_view s, std::string& out, ReadCtx&) {
  out.assign(s);
  return true;
}

void Codec<std::string>::write(const std::string& v, std::string& out) { write_string(v, out); }
void Codec<std::string>::to_value(const std::string& v, json& out) { out = v; }
bool Codec<std::string>::empty(const std::string& v) { return v.empty(); }

bool Codec<bool>::read(const json& v, bool& out, ReadCtx& c) {
  if (!v.is_boolean()) return c.wrong_type(v, "a boolean");
  out = v.get<bool>();
  return true;
}

bool Codec<bool>::read_text(std::string_view s, bool& out, ReadCtx& c) {
  if (s == "true") {
    out = true;
    return true;
  }
  if (s == "false") {
    out = false;
    return true;
  }
  return c.wrong_text_type(s, "a boolean (true or false)");
}

void Codec<bool>::write(bool v, std::string& out) { out += v ? "true" : "false"; }
void Codec<bool>::to_value(bool v, json& out) { out = v; }

bool Codec<json>::read(const json& v, json& out, ReadCtx& c) {
  if (c.movable()) {
    out = std::move(const_cast<json&>(v));
  } else {
    out = v;
  }
  return true;
}

void Codec<json>::write(const json& v, std::string& out) { write_raw(v, out); }
void Codec<json>::to_value(const json& v, json& out) { out = v; }

bool Codec<Empty>::read(const json& v, Empty&, ReadCtx& c) { return v.is_null() || c.wrong_type(v, "null"); }
void Codec<Empty>::write(Empty, std::string& out) { out += "null"; }
void Codec<Empty>::to_value(Empty, json& out) { out = nullptr; }

json& object_slot(json& object, std::string_view key) {
  auto& obj = object.get_ref<json::object_t&>();
  return obj.insert_or_assign(std::string(key), json()).first->second;
}

json::array_t& array_of_size(json& out, std::size_t size) {
  out = json::array();
  auto& items = out.get_ref<json::array_t&>();
  items.resize(size);
  return items;
}

bool Codec<double>::read(const json& v, double& out, ReadCtx& c) {
  if (!v.is_number()) return c.wrong_type(v, "a number");
  out = v.get<double>();
  return true;
}

bool Codec<double>::read_text(std::string_view s, double& out, ReadCtx& c) {
  double v = 0;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || r.ec != std::errc() || r.ptr != s.data() + s.size() || !std::isfinite(v))
    return c.fail(Kind::InvalidValue, "invalid value: " + quoted_text(s) + ", expected a number");
  out = v;
  return true;
}

int read_enum_index(std::string_view text, std::span<const std::string_view> texts,
                    std::span<const std::pair<std::string_view, int>> aliases, ReadCtx& c,
                    std::span<const std::string_view> listed) {
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (texts[i] == text) return static_cast<int>(i);
  }
  for (const auto& [alias, index] : aliases) {
    if (alias == text) return index;
  }
  c.fail(Kind::InvalidValue,
         "unknown variant " + quoted_text(text) + ", expected one of " + one_of(listed.empty() ? texts : listed));
  return -1;
}

bool read_enum_json(const json& v, std::span<const std::string_view> texts,
                    std::span<const std::pair<std::string_view, int>> aliases, int& index, ReadCtx& c,
                    std::span<const std::string_view> listed) {
  if (v.is_string()) {
    index = read_enum_index(v.get_ref<const std::string&>(), texts, aliases, c, listed);
    return index >= 0;
  }
  if (!c.sequences()) return c.wrong_type(v, "a string");
  // The reading mode also takes a name as the one key of an object whose
  // value is null: {"workspace": null}.
  if (!v.is_object()) return c.wrong_type(v, "string or map");
  const auto& obj = v.get_ref<const json::object_t&>();
  if (obj.size() != 1) return c.fail(Kind::InvalidValue, "invalid value: map, expected map with a single key");
  const auto& [name, content] = *obj.begin();
  index = read_enum_index(name, texts, aliases, c, listed);
  if (index < 0) return false;
  if (!content.is_null()) {
    c.wrong_type(content, "unit");
    c.at_key(name);
    return false;
  }
  return true;
}

bool read_union_tag(const json& v, std::string_view tag, std::span<const std::string_view> texts, std::size_t& index,
                    ReadCtx& c) {
  if (!v.is_object()) return c.wrong_type(v, "an object");
  const auto& obj = v.get_ref<const json::object_t&>();
  const auto it = obj.find(tag);
  if (it == obj.end()) {
    c.fail(Kind::MissingField, "missing field `" + std::string(tag) + "`");
    c.at_key(tag);
    return false;
  }
  int found = 0;
  if (!read_enum_json(it->second, texts, {}, found, c)) {
    c.at_key(tag);
    return false;
  }
  index = static_cast<std::size_t>(found);
  return true;
}

#define KALVEX_RECORD_CODEC(T) template struct Codec<T>;
#define KALVEX_RECORD_OPS(T) template struct OpsFor<T>;
KALVEX_RECORD_COMMON_TEMPLATE_CODECS(KALVEX_RECORD_CODEC)
KALVEX_RECORD_COMMON_TEMPLATE_CODECS(KALVEX_RECORD_OPS)
KALVEX_RECORD_COMMON_PLAIN_TYPES(KALVEX_RECORD_OPS)

}  // namespace record

// ---------------------------------------------------------------------------
// Strict parsing

namespace {

// Builds the value like the library's own DOM parser, but refuses a key that
// an object already holds, and remembers where it is for failure paths.
class StrictDom {
 public:
  // With `duplicates`, a key given twice keeps its last value and is listed
  // there instead of failing the parse.
  explicit StrictDom(JsonReadError& error, record::DuplicateKeys* duplicates = nullptr)
      : error_(error), duplicates_(duplicates) {
    levels_.reserve(16);
  }

  json root;

  bool null() { return put(nullptr); }
  bool boolean(bool v) { return put(v); }
  bool number_integer(json::number_integer_t v) { return put(v); }
  bool number_unsigned(json::number_unsigned_t v) { return put(v); }
  bool number_float(json::number_float_t v, const json::string_t&) { return put(v); }
  bool string(json::string_t& v) { return put(v); }
  bool binary(json::binary_t& v) { return put(json::binary(std::move(v))); }

  bool start_object(std::size_t) { return open(json::value_t::object); }
  bool start_array(std::size_t) { return open(json::value_t::array); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(json::string_t& k) {
    Level& top = levels_.back();
    auto& obj = top.node->get_ref<json::object_t&>();
    auto [it, inserted] = obj.try_emplace(k);
    if (!inserted && duplicates_ != nullptr) {
      // The earlier value goes, and with it what was listed inside it.
      record::drop_duplicates_within(it->second, *duplicates_);
      it->second = json();
      duplicates_->push_back({&obj, path_here() + record::key_segment(k), k});
    } else if (!inserted) {
      fail(Kind::DuplicateKey, "duplicate key `" + k + "`");
      error_.path += record::key_segment(k);
      return false;
    }
    top.slot = &it->second;
    top.key = it->first;
    return true;
  }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
    if (failed_) return false;  // our own failure already stopped the parser
    std::string message = ex.what();
    if (const auto cut = message.find("] "); message.starts_with("[json.exception") && cut != std::string::npos)
      message.erase(0, cut + 2);
    fail(Kind::Syntax, std::move(message));
    error_.offset = position == 0 ? 0 : position - 1;
    return false;
  }

 private:
  // One open container. Where it sits in its parent is kept as plain data and
  // only turned into path text when a failure needs it.
  struct Level {
    json* node;
    bool in_array;            // how the parent holds this container
    std::size_t index;        // parent array: position
    std::string_view at_key;  // parent object: key
    json* slot = nullptr;     // object: where the value of the last key goes
    std::string_view key;     // object: the last key
  };

  json* place() {
    if (levels_.empty()) return &root;
    Level& top = levels_.back();
    if (top.node->is_array()) {
      auto& items = top.node->get_ref<json::array_t&>();
      items.emplace_back();
      return &items.back();
    }
    return top.slot;
  }

  template <class V>
  bool put(V&& v) {
    *place() = std::forward<V>(v);
    return true;
  }

  bool open(json::value_t type) {
    if (levels_.size() >= kMaxJsonDepth) {
      fail(Kind::TooDeep, "nesting deeper than " + std::to_string(kMaxJsonDepth) + " levels");
      return false;
    }
    Level level{nullptr, false, 0, {}, nullptr, {}};
    if (!levels_.empty()) {
      const Level& top = levels_.back();
      level.in_array = top.node->is_array();
      if (level.in_array) {
        level.index = top.node->size();
      } else {
        level.at_key = top.key;
      }
    }
    json* node = place();
    *node = json(type);
    level.node = node;
    levels_.push_back(level);
    return true;
  }

  bool close() {
    levels_.pop_back();
    return true;
  }

  // The path of the innermost open container.
  std::string path_here() const {
    std::string path = "$";
    for (std::size_t i = 1; i < levels_.size(); ++i) {
      const Level& level = levels_[i];
      path += level.in_array ? "[" + std::to_string(level.index) + "]" : record::key_segment(level.at_key);
    }
    return path;
  }

  void fail(Kind kind, std::string message) {
    failed_ = true;
    error_.kind = kind;
    error_.message = std::move(message);
    error_.path = path_here();
  }

  JsonReadError& error_;
  record::DuplicateKeys* duplicates_;
  std::vector<Level> levels_;
  bool failed_ = false;
};

}  // namespace

std::expected<json, JsonReadError> parse_json(std::string_view text) {
  JsonReadError error;
  StrictDom dom(error);
  const bool ok = json::sax_parse(text.begin(), text.end(), &dom, json::input_format_t::json, true, false);
  if (!ok) return std::unexpected(std::move(error));
  return std::move(dom.root);
}

namespace record {

std::expected<json, JsonReadError> parse_json_listing_duplicates(std::string_view text, DuplicateKeys& duplicates) {
  JsonReadError error;
  StrictDom dom(error, &duplicates);
  const bool ok = json::sax_parse(text.begin(), text.end(), &dom, json::input_format_t::json, true, false);
  if (!ok) return std::unexpected(std::move(error));
  return std::move(dom.root);
}

JsonReadError duplicate_key_error(const DuplicateKeyAt& at) {
  JsonReadError e;
  e.kind = JsonReadError::Kind::DuplicateKey;
  e.path = at.path;
  e.message = "duplicate key `" + at.key + "`";
  return e;
}

// ---------------------------------------------------------------------------
// The one-pass reader: the parser's events go straight into the value being
// read. Records, lists, maps and nullables are filled as their text comes;
// values of other types are read from a value made of their piece of the text
// (a scalar, or the tree of just that piece); skipped values are never stored.

namespace {

class OnePassReader {
 public:
  OnePassReader(const TextReadOptions& options, const TypeOps& ops, void* out, JsonReadError& error)
      : options_(options), root_ops_(&ops), root_(out), error_(error) {
    frames_.reserve(16);
  }

  bool null() {
    ++events_;
    return tree() ? tree()->null() : scalar(json(nullptr)); }
  bool boolean(bool v) {
    ++events_;
    return tree() ? tree()->boolean(v) : scalar(json(v)); }
  bool number_integer(json::number_integer_t v) {
    ++events_;
    return tree() ? tree()->number_integer(v) : scalar(json(v)); }
  bool number_unsigned(json::number_unsigned_t v) {
    ++events_;
    return tree() ? tree()->number_unsigned(v) : scalar(json(v)); }
  bool number_float(json::number_float_t v, const json::string_t& s) {
    ++events_;
    return tree() ? tree()->number_float(v, s) : scalar(json(v));
  }
  bool string(json::string_t& v) {
    ++events_;
    return tree() ? tree()->string(v) : scalar(json(std::move(v))); }
  bool binary(json::binary_t&) { return fail(Kind::Syntax, "unexpected binary value", frames_.size()); }
  bool start_object(std::size_t) { return ++events_, open(true); }
  bool start_array(std::size_t) { return ++events_, open(false); }
  bool end_object() { return ++events_, close(); }
  bool end_array() { return ++events_, close(); }
  bool key(json::string_t& k);

  // The parser's events so far: a failure of the reader's own stopped the
  // parse at the last of them.
  std::size_t events() const { return events_; }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
    if (failed_) return false;  // our own failure already stopped the parser
    std::string message = ex.what();
    if (const auto cut = message.find("] "); message.starts_with("[json.exception") && cut != std::string::npos)
      message.erase(0, cut + 2);
    // Where the innermost open container stands, as the tree parser says it.
    fail(Kind::Syntax, std::move(message), frames_.empty() ? 0 : frames_.size() - 1);
    error_.offset = position == 0 ? 0 : position - 1;
    return false;
  }

 private:
  // The tree of one value of a type the reader does not build itself.
  struct Tree {
    JsonReadError error;
    DuplicateKeys duplicates;  // kept last, for a field whose value keeps the last of a key
    StrictDom dom;
    explicit Tree(bool last_wins) : dom(error, last_wins ? &duplicates : nullptr) {}
  };
  struct Frame {
    enum class Kind : std::uint8_t { Record, List, Map, Skip, Tree };
    Frame(Kind k, const TypeOps* o, void* p, const RecordInfo* i = nullptr) : kind(k), ops(o), object(p), info(i) {}
    Kind kind;
    const TypeOps* ops;  // List, Map: the container's; Tree: the value's
    void* object;
    const RecordInfo* info = nullptr;
    SeenSet seen;
    // Record, Map: where the value of the last key goes (none: skipped).
    const FieldDesc* field = nullptr;
    void* slot = nullptr;
    std::string key;
    std::size_t index = 0;  // List: the element being read
    std::size_t depth = 0;  // Skip, Tree: levels open inside
    std::unique_ptr<Tree> tree;
  };
  // Where the next value goes.
  struct Target {
    const TypeOps* ops = nullptr;
    void* object = nullptr;
    const FieldDesc* field = nullptr;  // a record's field
    bool skip = false;
  };

  StrictDom* tree() {
    return !frames_.empty() && frames_.back().kind == Frame::Kind::Tree ? &frames_.back().tree->dom : nullptr;
  }
  bool skipping() const { return !frames_.empty() && frames_.back().kind == Frame::Kind::Skip; }

  Target target() {
    if (frames_.empty()) return Target{root_ops_, root_, nullptr, false};
    Frame& top = frames_.back();
    switch (top.kind) {
      case Frame::Kind::List:
        return Target{top.ops->stream->inner, top.ops->stream->emplace(top.object), nullptr, false};
      case Frame::Kind::Map:
        return Target{top.ops->stream->inner, top.slot, nullptr, false};
      default:
        if (top.field == nullptr) return Target{nullptr, nullptr, nullptr, true};
        return Target{top.field->ops, top.slot, top.field, false};
    }
  }

  // A value is done: its container moves on.
  bool done() {
    if (frames_.empty()) return true;
    Frame& top = frames_.back();
    if (top.kind == Frame::Kind::List) {
      ++top.index;
    } else {
      top.field = nullptr;
      top.slot = nullptr;
    }
    return true;
  }

  // The path of the first `count` frames: where the next one stands.
  std::string path_of(std::size_t count) const {
    std::string path = "$";
    for (std::size_t i = 0; i < count; ++i) {
      const Frame& f = frames_[i];
      if (f.kind == Frame::Kind::List) {
        path += "[" + std::to_string(f.index) + "]";
      } else if (f.kind == Frame::Kind::Record || f.kind == Frame::Kind::Map) {
        path += key_segment(f.key);
      }
    }
    return path;
  }

  bool fail(Kind kind, std::string message, std::size_t frames) {
    failed_ = true;
    error_.kind = kind;
    error_.message = std::move(message);
    error_.path = path_of(frames);
    return false;
  }
  // A failure that `c_` holds (its path starts below the first `frames` frames),
  // or one of a value's tree.
  bool fail_inner(JsonReadError inner, std::size_t frames) {
    failed_ = true;
    std::string path = path_of(frames);
    path.append(inner.path, 1, std::string::npos);
    error_ = std::move(inner);
    error_.path = std::move(path);
    return false;
  }
  bool fail_read(std::size_t frames) { return fail_inner(c_.take_error(), frames); }
  bool wrong_type(const json& found, const TypeOps& ops) {
    std::string expected;
    switch (ops.stream->shape) {
      case StreamOps::Shape::Record:
        expected = std::string("struct ") + ops.stream->info().name;
        break;
      case StreamOps::Shape::List:
        expected = "an array";
        break;
      default:
        expected = "an object";
        break;
    }
    c_.wrong_type(found, expected);
    return fail_read(frames_.size());
  }

  // Steps into nullables: none for null, else the value they hold.
  static bool unwrap(const TypeOps*& ops, void*& object, bool is_null) {
    while (ops->stream && ops->stream->shape == StreamOps::Shape::Nullable) {
      if (is_null) {
        ops->stream->reset(object);
        return false;
      }
      object = ops->stream->emplace(object);
      ops = ops->stream->inner;
    }
    return true;
  }

  bool scalar(json value) {
    if (skipping()) return true;
    Target t = target();
    if (t.skip) return done();
    if (t.field && t.field->mode == ReadMode::Optional && value.is_null()) return done();
    if (!unwrap(t.ops, t.object, value.is_null())) return done();
    if (t.ops->stream) return wrong_type(value, *t.ops);
    if (!t.ops->read) declaration_fault("(one-pass read)", t.field ? t.field->key : "$", "the type cannot be read");
    if (!t.ops->read(value, t.object, c_)) return fail_read(frames_.size());
    return done();
  }

  bool open(bool object) {
    const bool counted = options_.limit_skipped || !skipping();
    if (counted && depth_ + 1 > options_.max_depth)
      return fail(Kind::TooDeep, "nesting deeper than " + std::to_string(options_.max_depth) + " levels",
                  frames_.size());
    ++depth_;
    if (skipping()) {
      ++frames_.back().depth;
      return true;
    }
    if (StrictDom* t = tree()) {
      ++frames_.back().depth;
      if (object ? t->start_object(0) : t->start_array(0)) return true;
      return fail_inner(std::move(frames_.back().tree->error), frames_.size() - 1);
    }
    Target t = target();
    if (t.skip) {
      frames_.push_back(Frame{Frame::Kind::Skip, nullptr, nullptr});
      frames_.back().depth = 1;
      return true;
    }
    unwrap(t.ops, t.object, false);
    if (!t.ops->stream) {
      if (!t.ops->read) declaration_fault("(one-pass read)", t.field ? t.field->key : "$", "the type cannot be read");
      frames_.push_back(Frame{Frame::Kind::Tree, t.ops, t.object});
      Frame& f = frames_.back();
      f.depth = 1;
      f.tree = std::make_unique<Tree>(t.field && t.field->last_key_wins);
      return object ? f.tree->dom.start_object(0) : f.tree->dom.start_array(0);
    }
    const StreamOps& s = *t.ops->stream;
    switch (s.shape) {
      case StreamOps::Shape::Record:
        if (!object) return wrong_type(json::array(), *t.ops);
        frames_.push_back(Frame{Frame::Kind::Record, t.ops, t.object, &s.info()});
        return true;
      case StreamOps::Shape::List:
        if (object) return wrong_type(json::object(), *t.ops);
        s.reset(t.object);
        frames_.push_back(Frame{Frame::Kind::List, t.ops, t.object});
        return true;
      default:
        if (!object) return wrong_type(json::array(), *t.ops);
        s.reset(t.object);
        frames_.push_back(Frame{Frame::Kind::Map, t.ops, t.object});
        return true;
    }
  }

  bool close() {
    --depth_;
    Frame& top = frames_.back();
    switch (top.kind) {
      case Frame::Kind::Skip:
        if (--top.depth > 0) return true;
        frames_.pop_back();
        return done();
      case Frame::Kind::Tree: {
        Tree& t = *top.tree;
        t.dom.end_object();  // an array closes the same way
        if (--top.depth > 0) return true;
        json value = std::move(t.dom.root);
        const TypeOps* ops = top.ops;
        void* object = top.object;
        frames_.pop_back();
        if (!ops->read(value, object, c_)) return fail_read(frames_.size());
        return done();
      }
      case Frame::Kind::Record: {
        if (!check_missing(*top.info, top.seen, c_)) return fail_read(frames_.size() - 1);
        frames_.pop_back();
        return done();
      }
      default:
        frames_.pop_back();
        return done();
    }
  }

  const TextReadOptions& options_;
  const TypeOps* root_ops_;
  void* root_;
  JsonReadError& error_;
  ReadCtx c_{true};
  std::vector<Frame> frames_;
  std::size_t depth_ = 0;
  std::size_t events_ = 0;
  bool failed_ = false;
};

bool OnePassReader::key(json::string_t& k) {
  ++events_;
  if (skipping()) return true;
  if (StrictDom* t = tree()) {
    if (t->key(k)) return true;
    return fail_inner(std::move(frames_.back().tree->error), frames_.size() - 1);
  }
  Frame& top = frames_.back();
  if (top.kind == Frame::Kind::Map) {
    top.slot = top.ops->stream->slot(top.object, k);
    if (top.slot == nullptr) {
      top.key = k;
      return fail(Kind::DuplicateKey, "duplicate key `" + k + "`", frames_.size());
    }
    top.key = std::move(k);
    return true;
  }
  bool refused = false;
  const FieldDesc* field = claim(*top.info, k, top.seen, c_, refused);
  if (refused) return fail_read(frames_.size() - 1);
  top.key = std::move(k);
  top.field = field;
  top.slot = field ? static_cast<char*>(top.object) + field->offset : nullptr;
  return true;
}

}  // namespace

namespace {

// The text read until the parse stopped: a plain pointer as far as the
// parser is concerned, which leaves the last place it reached behind, and
// whether it looked for a byte past the end.
struct ReachingIterator {
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;
  const char* at = nullptr;
  const char** reached = nullptr;
  bool* ended = nullptr;
  reference operator*() const { return *at; }
  ReachingIterator& operator++() {
    *reached = ++at;
    return *this;
  }
  ReachingIterator operator++(int) {
    ReachingIterator before = *this;
    ++*this;
    return before;
  }
  bool operator==(const ReachingIterator& other) const {
    if (at != other.at) return false;
    *ended = true;  // only the end compares equal to the end
    return true;
  }
};

// Lets the parser go through `events` events again, then stops it.
struct StopAfterEvents {
  std::size_t left;
  bool number = false;  // the last event: a number, whose end the parser read one byte past
  bool next(bool is_number = false) {
    number = is_number;
    return left > 0 && --left > 0;
  }
  bool null() { return next(); }
  bool boolean(bool) { return next(); }
  bool number_integer(json::number_integer_t) { return next(true); }
  bool number_unsigned(json::number_unsigned_t) { return next(true); }
  bool number_float(json::number_float_t, const json::string_t&) { return next(true); }
  bool string(json::string_t&) { return next(); }
  bool binary(json::binary_t&) { return false; }
  bool start_object(std::size_t) { return next(); }
  bool start_array(std::size_t) { return next(); }
  bool end_object() { return next(); }
  bool end_array() { return next(); }
  bool key(json::string_t&) { return next(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }
};

// " at line L column C" after the first `read` bytes of `text`.
std::string position_after(std::string_view text, std::size_t read) {
  const std::string_view head = text.substr(0, std::min(read, text.size()));
  const auto line = 1 + std::count(head.begin(), head.end(), '\n');
  const std::size_t newline = head.rfind('\n');
  const std::size_t column = newline == std::string_view::npos ? head.size() : head.size() - newline - 1;
  return " at line " + std::to_string(line) + " column " + std::to_string(column);
}

}  // namespace

bool read_text_in_one_pass(std::string_view text, const TextReadOptions& options, const TypeOps& ops, void* out,
                           JsonReadError& error) {
  OnePassReader reader(options, ops, out, error);
  if (json::sax_parse(text.begin(), text.end(), &reader, json::input_format_t::json, true, false)) return true;
  if (!options.position_in_message) return false;
  std::size_t read = 0;
  if (error.kind == Kind::Syntax && error.offset) {
    read = *error.offset + 1;
    // The parser's own words name the place at their start; it goes last.
    if (error.message.starts_with("parse error at line "))
      if (const auto colon = error.message.find(": "); colon != std::string::npos) error.message.erase(0, colon + 2);
  } else {
    // Where the reader refused: the same events again, the bytes they take counted.
    const char* reached = text.data();
    bool ended = false;
    StopAfterEvents replay{reader.events()};
    json::sax_parse(ReachingIterator{text.data(), &reached, &ended},
                    ReachingIterator{text.data() + text.size(), &reached, &ended}, &replay, json::input_format_t::json,
                    true, false);
    read = static_cast<std::size_t>(reached - text.data());
    // A number ends where the parser has read the byte after it (whatever
    // that byte is), unless the text ended there: that byte is not the value's.
    if (replay.number && !ended && read > 0) --read;
  }
  error.message += position_after(text, read);
  return false;
}

}  // namespace record

namespace {

// Where the laid-out text goes: one string, or a window handed on whenever
// it fills.
struct WholeText {
  std::string& out;
  bool ok = true;
  void put(char c) { out += c; }
  void put(std::string_view s) { out.append(s); }
  void spaces(std::size_t n) { out.append(n, ' '); }
};

struct Pieces {
  std::size_t piece;
  const std::function<bool(std::string_view)>& sink;
  std::string window;
  bool ok = true;

  void flush() {
    if (ok && !window.empty()) ok = sink(window);
    window.clear();
  }
  void put(char c) {
    window += c;
    if (window.size() >= piece) flush();
  }
  // The window is below `piece` between calls; a long run (a message's
  // text) goes on in parts that fill it.
  void put(std::string_view s) {
    while (!s.empty()) {
      const std::size_t n = std::min(s.size(), piece - window.size());
      window.append(s.substr(0, n));
      s.remove_prefix(n);
      if (window.size() >= piece) flush();
    }
  }
  void spaces(std::size_t n) {
    window.append(n, ' ');
    if (window.size() >= piece) flush();
  }
};

}  // namespace

// Compact JSON (as the record writer makes it, members in declaration order)
// laid out with two spaces per level, "key": value, empty containers kept
// on one line. The text may come in pieces cut anywhere: what a piece leaves
// open (a string, an escape, a container that may be empty) is carried over.
struct JsonLayout::State {
  int depth = 0;
  bool in_string = false;
  bool escaped = false;   // the last byte was a backslash inside a string
  char opened = 0;        // '{' or '[' just written, its line not yet begun

  template <class Out>
  void feed(std::string_view compact, Out& out) {
    const auto newline = [&](int d) {
      out.put('\n');
      out.spaces(static_cast<std::size_t>(d) * 2);
    };
    for (std::size_t i = 0; i < compact.size(); ++i) {
      const char c = compact[i];
      if (opened) {
        const bool empty = c == '}' || c == ']';
        opened = 0;
        if (empty) {
          out.put(c);
          continue;
        }
        newline(++depth);
      }
      if (in_string) {
        if (escaped) {
          out.put(c);
          escaped = false;
          continue;
        }
        // Copy the run up to the next quote or escape in one piece; plain
        // bytes are passed a block at a time.
        std::size_t end = i;
        while (end < compact.size()) {
          end = plain_bytes::skip_plain(compact, end);
          if (end >= compact.size() || compact[end] == '"' || compact[end] == '\\') break;
          ++end;
        }
        out.put(compact.substr(i, end - i));
        if (end == compact.size()) break;
        i = end;
        out.put(compact[i]);
        if (compact[i] == '\\') {
          escaped = true;
        } else {
          in_string = false;
        }
        continue;
      }
      switch (c) {
        case '"':
          in_string = true;
          out.put(c);
          break;
        case '{':
        case '[':
          out.put(c);
          opened = c;
          break;
        case '}':
        case ']':
          newline(--depth);
          out.put(c);
          break;
        case ',':
          out.put(c);
          newline(depth);
          break;
        case ':': out.put(std::string_view(": ")); break;
        default: out.put(c);
      }
    }
  }

  // The end of the text: a container opened last stays as it is.
  void finish() { opened = 0; }
};

JsonLayout::JsonLayout(std::function<bool(std::string_view)> sink, std::size_t piece)
    : state_(std::make_unique<State>()), sink_(std::move(sink)), piece_(std::max<std::size_t>(piece, 1)) {
  window_.reserve(piece_ + 64);
}

JsonLayout::~JsonLayout() = default;

bool JsonLayout::feed(std::string_view compact) {
  if (!ok_) return false;
  Pieces out{piece_, sink_, std::move(window_)};
  state_->feed(compact, out);
  ok_ = out.ok;
  window_ = std::move(out.window);
  return ok_;
}

bool JsonLayout::finish() {
  state_->finish();
  if (ok_ && !window_.empty()) ok_ = sink_(window_);
  window_.clear();
  return ok_;
}

std::string indent_json_text(std::string_view compact) {
  std::string text;
  text.reserve(compact.size() * 2);
  WholeText out{text};
  JsonLayout::State state;
  state.feed(compact, out);
  return text;
}

bool indent_json_text(std::string_view compact, const std::function<bool(std::string_view)>& sink,
                      std::size_t piece) {
  JsonLayout layout(sink, piece);
  layout.feed(compact);
  return layout.finish();
}

std::string dump_json(const json& value, int indent) {
  return value.dump(indent, ' ', false, json::error_handler_t::replace);
}

}  // namespace kalvex
