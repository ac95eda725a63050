#pragma once
// The record layer: every JSON record of the HTTP API, the realtime channel and
// the stored JSON columns declares its fields once, and that one declaration
// drives strict reading (from JSON text, a JSON value or a query string) and
// both writers (straight to text in declaration order, or to an in-memory
// value whose objects sort their keys).
//
// Declaring (see ARCHITECTURE.md, "Records", for a full example):
//   header:  struct Foo { ... };            KALVEX_RECORD(Foo);
//            enum class Bar { A, B };       KALVEX_ENUM(Bar, "a", "b");
//            using Baz = std::variant<A, B>; KALVEX_UNION(Baz, "type", "a", "b");
//   source:  KALVEX_RECORD_FIELDS(Foo) { f.field(&R::name, "name"); ... }
//
// The field tables live in .cpp files and the reading and writing loops are
// compiled once in the library, so a unit that only uses records pays for
// their struct definitions and a few small templates.
#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "kalvexcore-common/patch.hpp"
#include "kalvexcore-common/json.hpp"

namespace kalvex {

// Why a read failed, and where. `path` names the failing key ("$.items[2].name";
// "$" is the whole value); `offset` is the byte offset of a syntax error.
struct JsonReadError {
  enum class Kind : std::uint8_t {
    Syntax,        // not JSON text
    TooDeep,       // nesting beyond kMaxJsonDepth
    DuplicateKey,  // a key given twice in one object, or two spellings of one field
    MissingField,  // a required key is missing
    UnknownField,  // a key that a record refusing unknown keys does not know
    WrongType,     // a value of the wrong JSON type (null included)
    InvalidValue,  // right type, refused value: out of range, unknown enum text or tag
  };
  Kind kind = Kind::Syntax;
  std::string path = "$";
  std::string message;
  std::optional<std::size_t> offset;

  // "$.items[2].name: invalid type: integer `3`, expected a string"
  std::string to_string() const;
};

// JSON nested deeper than this is refused while parsing, so that copying,
// writing and destroying a value can never exhaust the stack.
inline constexpr std::size_t kMaxJsonDepth = 256;

// How `from_json_text(text, options)` reads: in one pass over the text, the
// record built as the text goes, without a tree of the whole value. Keys a
// record does not declare are skipped with their values, however often they
// come and whatever those hold; a declared key given twice fails; a record
// given as anything but an object fails naming it ("struct Name").
struct TextReadOptions {
  // Levels of objects and arrays, the outermost counting as 1; one more fails.
  std::size_t max_depth = kMaxJsonDepth;
  // Whether the levels of skipped values count towards `max_depth`.
  bool limit_skipped = true;
  // Whether a failure's message ends with where reading stopped in the text:
  // " at line L column C" (lines from 1, C the bytes of that line read).
  bool position_in_message = false;
};

// Parses JSON text strictly: the whole text must be one value, and a key given
// twice in any object fails (the parser of the JSON library keeps the last one).
std::expected<json, JsonReadError> parse_json(std::string_view text);

// Writes a value as compact JSON text. Never throws: bytes that are not UTF-8
// are replaced by U+FFFD. `indent` >= 0 writes one member per line.
std::string dump_json(const json& value, int indent = -1);

// Lays out compact JSON text (as the record writer makes it, members in
// declaration order) with two spaces per level; empty containers stay "{}"/"[]".
std::string indent_json_text(std::string_view compact);
// The same text handed to `sink` in order, in pieces of about `piece` bytes,
// instead of as one string: a large document written to a file needs no
// second copy of itself. Stops at the first piece `sink` refuses (false);
// returns whether all went.
bool indent_json_text(std::string_view compact, const std::function<bool(std::string_view)>& sink,
                      std::size_t piece = 64 * 1024);

// indent_json_text for compact text that comes in consecutive pieces cut
// anywhere; the laid-out text goes to `sink` as above. feed() and finish()
// return false once `sink` has refused a piece (nothing more goes to it).
class JsonLayout {
 public:
  explicit JsonLayout(std::function<bool(std::string_view)> sink, std::size_t piece = 64 * 1024);
  ~JsonLayout();
  JsonLayout(const JsonLayout&) = delete;
  JsonLayout& operator=(const JsonLayout&) = delete;

  bool feed(std::string_view compact);
  bool finish();  // hands on what is left

  struct State;

 private:
  std::unique_ptr<State> state_;
  std::function<bool(std::string_view)> sink_;
  std::size_t piece_;
  std::string window_;
  bool ok_ = true;
};

// A decoded query string, parameters in their order of appearance.
using QueryParam = std::pair<std::string, std::string>;
using QueryParams = std::vector<QueryParam>;

// The data type of an envelope that carries no data; written as null.
struct Empty {
  friend bool operator==(Empty, Empty) = default;
};

namespace record {

template <class T>
struct Tag {};

// ---------------------------------------------------------------------------
// Reading context: carries the failure and the path while a read unwinds.

// A key that one object of a parsed text held twice (the object kept the
// last value): the object, the path of the key and the key.
struct DuplicateKeyAt {
  const void* object;
  std::string path;
  std::string key;
};
using DuplicateKeys = std::vector<DuplicateKeyAt>;

class ReadCtx {
 public:
  // `movable`: the input value belongs to the read and strings may be moved out.
  explicit ReadCtx(bool movable = false) : movable_(movable) {}

  bool movable() const { return movable_; }

  // The reading mode of from_json_object_or_sequence (record_sequence.hpp):
  // records nested at any depth also read from arrays, named values also
  // from {"name": null}, and the texts name lists "a sequence", maps "a map"
  // and records "struct <Name>".
  void set_sequences(bool on) { sequences_ = on; }
  bool sequences() const { return sequences_; }
  std::string_view list_expectation() const { return sequences_ ? "a sequence" : "an array"; }
  std::string_view map_expectation() const { return sequences_ ? "a map" : "an object"; }

  // The keys the text held twice; a field that keeps the last of them takes
  // those inside its value off the list, and whatever is left fails the read.
  void set_duplicates(DuplicateKeys* duplicates) { duplicates_ = duplicates; }
  // Takes the duplicates inside `value` off the list.
  void accept_duplicates_in(const json& value);

  // Each returns false, so that a reader can `return c.wrong_type(...)`.
  bool fail(JsonReadError::Kind kind, std::string message);
  bool wrong_type(const json& found, std::string_view expected);
  bool wrong_text_type(std::string_view found, std::string_view expected);

  // Called by containers while a failure unwinds, innermost first.
  void at_key(std::string_view key);
  void at_index(std::size_t index);

  JsonReadError take_error();

 private:
  bool movable_;
  bool sequences_ = false;
  DuplicateKeys* duplicates_ = nullptr;
  JsonReadError::Kind kind_ = JsonReadError::Kind::WrongType;
  std::string message_;
  std::vector<std::string> rev_path_;
};

// ---------------------------------------------------------------------------
// Type-erased description of records.

enum class ReadMode : std::uint8_t {
  Required,   // a missing key fails; null is a wrong type (except for raw JSON)
  Defaulted,  // a missing key keeps the member's initial value; null is a wrong type
  Optional,   // a missing key and null both keep the member's initial value
  ThreeState, // Patch<T>: missing keeps, null clears, a value sets
};

struct StreamOps;

struct TypeOps {
  bool (*read)(const json&, void*, ReadCtx&);            // null: a write-only type
  bool (*read_text)(std::string_view, void*, ReadCtx&);  // null: no query form
  void (*write)(const void*, std::string&);              // null: a read-only type
  void (*to_value)(const void*, json&);                  // null with write
  bool (*absent)(const void*);  // null: the type always holds a value
  bool (*empty)(const void*);   // null: the type has no notion of empty
  ReadMode default_mode;
  // How the one-pass reader fills the type as its text goes; null: from a
  // value made of the type's piece of the text, by `read`.
  const StreamOps* stream = nullptr;
};

struct FieldDesc {
  std::string_view key;
  std::string prefix;  // `"key":`, ready for the text writer
  std::vector<std::string_view> aliases;
  std::ptrdiff_t offset = 0;
  const TypeOps* ops = nullptr;
  ReadMode mode = ReadMode::Required;
  bool omit_absent = false;
  bool omit_empty = false;
  bool last_key_wins = false;
};

struct RecordInfo {
  // Calls `fill` to declare the fields, then sorts the lookup table and checks
  // the declaration; a faulty declaration (a key declared twice, a writing
  // rule the type cannot honour) aborts on first use with a message naming
  // the record. Kept out of line so that units declaring records do not each
  // instantiate the table's containers.
  RecordInfo(const char* name, void (*fill)(RecordInfo&));
  RecordInfo(const RecordInfo&) = delete;
  RecordInfo& operator=(const RecordInfo&) = delete;
  ~RecordInfo();

  int find(std::string_view key) const;

  const char* name;
  std::vector<FieldDesc> fields;
  std::vector<std::pair<std::string_view, std::uint16_t>> lookup;  // every accepted key, sorted
  bool deny_unknown = false;
  bool name_expected = false;
  // Whether the refusal of a field given under two of its spellings also
  // names the spelling that came second.
  bool name_given_spelling = true;
  // With name_expected: ", expected one of `a`, `b`" (", expected `a`" for
  // one key, ", there are no fields" for none), built with the table.
  std::string expected_tail;
};

class FieldRef;
FieldRef add_field(RecordInfo& info, std::string_view key, std::ptrdiff_t offset, const TypeOps* ops);

// The loops, compiled once. `skip_key` is the tag of a union, which the
// variant's record must neither read nor refuse; `tag_key`/`tag_text` are
// written first.
bool read_record(const RecordInfo& info, const json& value, void* object, ReadCtx& c,
                 std::string_view skip_key = {});
bool read_record_query(const RecordInfo& info, std::span<const QueryParam> params, void* object,
                       ReadCtx& c);
void write_record(const RecordInfo& info, const void* object, std::string& out,
                  std::string_view tag_key = {}, std::string_view tag_text = {});
void record_to_value(const RecordInfo& info, const void* object, json& out,
                     std::string_view tag_key = {}, std::string_view tag_text = {});

// While alive on this thread, what the writers below put into `out` goes on
// to `layout` whenever `threshold` bytes have gathered there (checked at
// each string, and within a long one), and `out` starts again empty: a
// large record is laid out as it is written, never held whole. Writers that
// build text elsewhere first are unaffected.
class DrainInto {
 public:
  DrainInto(std::string& out, JsonLayout& layout, std::size_t threshold = 64 * 1024);
  ~DrainInto();
  DrainInto(const DrainInto&) = delete;
  DrainInto& operator=(const DrainInto&) = delete;

  std::string* out;
  JsonLayout* layout;
  std::size_t threshold;

 private:
  DrainInto* saved_;
};

// Scalar pieces shared by the codecs below.
void write_string(std::string_view text, std::string& out);  // quoted and escaped
void write_raw(const json& value, std::string& out);
void write_signed(std::int64_t v, std::string& out);
void write_unsigned(std::uint64_t v, std::string& out);
void write_double(double v, std::string& out);
// Integers within [min, max], from a JSON number or from decimal text.
bool read_integer(const json& v, std::int64_t min, std::int64_t max, std::int64_t& out,
                  std::string_view expected, ReadCtx& c);
bool read_integer(const json& v, std::uint64_t min, std::uint64_t max, std::uint64_t& out,
                  std::string_view expected, ReadCtx& c);
bool read_integer_text(std::string_view s, std::int64_t min, std::int64_t max, std::int64_t& out,
                       std::string_view expected, ReadCtx& c);
bool read_integer_text(std::string_view s, std::uint64_t min, std::uint64_t max, std::uint64_t& out,
                       std::string_view expected, ReadCtx& c);
// Index of `text` among `texts` (then among `aliases`, whose values are
// indices), or -1 after reporting the failure, which lists `listed` (when
// empty, `texts`) as the accepted texts.
int read_enum_index(std::string_view text, std::span<const std::string_view> texts,
                    std::span<const std::pair<std::string_view, int>> aliases, ReadCtx& c,
                    std::span<const std::string_view> listed = {});
bool read_enum_json(const json& v, std::span<const std::string_view> texts,
                    std::span<const std::pair<std::string_view, int>> aliases, int& index,
                    ReadCtx& c, std::span<const std::string_view> listed = {});
// The variant index selected by the tag of a union object, or false.
bool read_union_tag(const json& v, std::string_view tag, std::span<const std::string_view> texts,
                    std::size_t& index, ReadCtx& c);
[[noreturn]] void declaration_fault(const char* record, std::string_view key, const char* what);
// Out-of-line pieces of the container codecs, so that each unit does not
// instantiate the JSON library's map and vector internals again.
json& object_slot(json& object, std::string_view key);  // `object` must be an object
json::array_t& array_of_size(json& out, std::size_t size);

// ---------------------------------------------------------------------------
// Codecs: one per C++ type. Users may specialise Codec<T> for a type whose JSON
// form is written by hand (an untagged union, a record read through another);
// a codec has
//   static bool read(const json&, T&, ReadCtx&);      (omitted by write-only types)
//   static void write(const T&, std::string&);        (these two omitted by
//   static void to_value(const T&, json&);             read-only types)
// and optionally read_text (query strings), absent, empty and default_mode.

template <class T>
struct Codec;

// What a codec provides; containers pass each ability on from their elements.
template <class T>
concept CodecReads = requires(const json& v, T& t, ReadCtx& c) { Codec<T>::read(v, t, c); };
template <class T>
concept CodecWrites = requires(const T& t, std::string& out, json& value) {
  Codec<T>::write(t, out);
  Codec<T>::to_value(t, value);
};
template <class T>
concept CodecReadsText = requires(std::string_view s, T& t, ReadCtx& c) { Codec<T>::read_text(s, t, c); };
template <class T>
concept CodecHasAbsent = requires(const T& t) { Codec<T>::absent(t); };
template <class T>
concept CodecHasEmpty = requires(const T& t) { Codec<T>::empty(t); };

template <class T>
concept DeclaredRecord = requires { { kalvex_record_info(Tag<T>{}) } -> std::same_as<const RecordInfo&>; };

template <class T>
concept DeclaredEnum = std::is_enum_v<T> && requires { kalvex_enum_texts(Tag<T>{}); };

template <class T>
concept DeclaredUnion = requires {
  kalvex_union_tag(Tag<T>{});
  kalvex_union_texts(Tag<T>{});
};

template <class T>
const RecordInfo& info_of() {
  return kalvex_record_info(Tag<T>{});
}

template <>
struct Codec<std::string> {
  static bool read(const json& v, std::string& out, ReadCtx& c);
  static bool read_text(std::string_view s, std::string& out, ReadCtx& c);
  static void write(const std::string& v, std::string& out);
  static void to_value(const std::string& v, json& out);
  static bool empty(const std::string& v);
};

template <>
struct Codec<bool> {
  static bool read(const json& v, bool& out, ReadCtx& c);
  static bool read_text(std::string_view s, bool& out, ReadCtx& c);
  static void write(bool v, std::string& out);
  static void to_value(bool v, json& out);
};

template <class I>
  requires(std::integral<I> && !std::same_as<I, bool> && !std::same_as<I, char>)
struct Codec<I> {
  static constexpr std::string_view expected() {
    if constexpr (std::is_signed_v<I>) {
      if constexpr (sizeof(I) == 1) return "a signed 8-bit integer";
      if constexpr (sizeof(I) == 2) return "a signed 16-bit integer";
      if constexpr (sizeof(I) == 4) return "a signed 32-bit integer";
      if constexpr (sizeof(I) == 8) return "a signed 64-bit integer";
    } else {
      if constexpr (sizeof(I) == 1) return "an unsigned 8-bit integer";
      if constexpr (sizeof(I) == 2) return "an unsigned 16-bit integer";
      if constexpr (sizeof(I) == 4) return "an unsigned 32-bit integer";
      if constexpr (sizeof(I) == 8) return "an unsigned 64-bit integer";
    }
  }
  using Wide = std::conditional_t<std::is_signed_v<I>, std::int64_t, std::uint64_t>;
  static constexpr Wide lo = std::numeric_limits<I>::min();
  static constexpr Wide hi = std::numeric_limits<I>::max();
  static bool read(const json& v, I& out, ReadCtx& c) {
    Wide x = 0;
    if (!read_integer(v, lo, hi, x, expected(), c)) return false;
    out = static_cast<I>(x);
    return true;
  }
  static bool read_text(std::string_view s, I& out, ReadCtx& c) {
    Wide x = 0;
    if (!read_integer_text(s, lo, hi, x, expected(), c)) return false;
    out = static_cast<I>(x);
    return true;
  }
  static void write(I v, std::string& out) {
    if constexpr (std::is_signed_v<I>) {
      write_signed(v, out);
    } else {
      write_unsigned(v, out);
    }
  }
  static void to_value(I v, json& out) {
    if constexpr (std::is_signed_v<I>) {
      out = static_cast<std::int64_t>(v);
    } else {
      out = static_cast<std::uint64_t>(v);
    }
  }
};

template <>
struct Codec<double> {
  static bool read(const json& v, double& out, ReadCtx& c);
  static bool read_text(std::string_view s, double& out, ReadCtx& c);
  static void write(double v, std::string& out) { write_double(v, out); }
  static void to_value(double v, json& out) { out = v; }
};

// Any JSON value, carried unchanged; null is a value here.
template <>
struct Codec<json> {
  static bool read(const json& v, json& out, ReadCtx& c);
  static void write(const json& v, std::string& out);
  static void to_value(const json& v, json& out);
};

template <>
struct Codec<Empty> {
  static bool read(const json& v, Empty&, ReadCtx& c);
  static void write(Empty, std::string& out);
  static void to_value(Empty, json& out);
};

template <class T>
struct Codec<std::optional<T>> {
  static constexpr ReadMode default_mode = ReadMode::Optional;
  static bool read(const json& v, std::optional<T>& out, ReadCtx& c)
    requires CodecReads<T>
  {
    if (v.is_null()) {
      out.reset();
      return true;
    }
    return Codec<T>::read(v, out.emplace(), c);
  }
  static bool read_text(std::string_view s, std::optional<T>& out, ReadCtx& c)
    requires CodecReadsText<T>
  {
    return Codec<T>::read_text(s, out.emplace(), c);
  }
  static void write(const std::optional<T>& v, std::string& out)
    requires CodecWrites<T>
  {
    if (v) {
      Codec<T>::write(*v, out);
    } else {
      out += "null";
    }
  }
  static void to_value(const std::optional<T>& v, json& out)
    requires CodecWrites<T>
  {
    if (v) {
      Codec<T>::to_value(*v, out);
    } else {
      out = nullptr;
    }
  }
  static bool absent(const std::optional<T>& v) { return !v.has_value(); }
};

template <class T>
struct Codec<Patch<T>> {
  static constexpr ReadMode default_mode = ReadMode::ThreeState;
  static bool read(const json& v, Patch<T>& out, ReadCtx& c)
    requires CodecReads<T>
  {
    if (v.is_null()) {
      out = Patch<T>::clear();
      return true;
    }
    T value{};
    if (!Codec<T>::read(v, value, c)) return false;
    out = Patch<T>::set(std::move(value));
    return true;
  }
  static void write(const Patch<T>& v, std::string& out)
    requires CodecWrites<T>
  {
    if (v.is_set()) {
      Codec<T>::write(v.value(), out);
    } else {
      out += "null";
    }
  }
  static void to_value(const Patch<T>& v, json& out)
    requires CodecWrites<T>
  {
    if (v.is_set()) {
      Codec<T>::to_value(v.value(), out);
    } else {
      out = nullptr;
    }
  }
  static bool absent(const Patch<T>& v) { return v.is_keep(); }
};

template <class T>
struct Codec<std::vector<T>> {
  static bool read(const json& v, std::vector<T>& out, ReadCtx& c)
    requires CodecReads<T>
  {
    if (!v.is_array()) return c.wrong_type(v, c.list_expectation());
    const auto& items = v.get_ref<const json::array_t&>();
    out.clear();
    out.reserve(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
      T item{};
      if (!Codec<T>::read(items[i], item, c)) {
        c.at_index(i);
        return false;
      }
      out.push_back(std::move(item));
    }
    return true;
  }
  static void write(const std::vector<T>& v, std::string& out)
    requires CodecWrites<T>
  {
    out += '[';
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i) out += ',';
      Codec<T>::write(v[i], out);
    }
    out += ']';
  }
  static void to_value(const std::vector<T>& v, json& out)
    requires CodecWrites<T>
  {
    auto& items = array_of_size(out, v.size());
    for (std::size_t i = 0; i < v.size(); ++i) Codec<T>::to_value(v[i], items[i]);
  }
  static bool empty(const std::vector<T>& v) { return v.empty(); }
};

// Maps carried inside records (environment variables, headers, i18n texts);
// their keys come out in byte order with either writer.
template <class T>
struct Codec<std::map<std::string, T>> {
  static bool read(const json& v, std::map<std::string, T>& out, ReadCtx& c)
    requires CodecReads<T>
  {
    if (!v.is_object()) return c.wrong_type(v, c.map_expectation());
    out.clear();
    for (const auto& [key, item] : v.get_ref<const json::object_t&>()) {
      T value{};
      if (!Codec<T>::read(item, value, c)) {
        c.at_key(key);
        return false;
      }
      out.emplace(key, std::move(value));
    }
    return true;
  }
  static void write(const std::map<std::string, T>& v, std::string& out)
    requires CodecWrites<T>
  {
    out += '{';
    bool first = true;
    for (const auto& [key, item] : v) {
      if (!first) out += ',';
      first = false;
      write_string(key, out);
      out += ':';
      Codec<T>::write(item, out);
    }
    out += '}';
  }
  static void to_value(const std::map<std::string, T>& v, json& out)
    requires CodecWrites<T>
  {
    out = json::object();
    for (const auto& [key, item] : v) Codec<T>::to_value(item, object_slot(out, key));
  }
  static bool empty(const std::map<std::string, T>& v) { return v.empty(); }
};

// Enumerations: one JSON string of fixed text each, read back exactly.
template <class E>
struct EnumAlias {
  std::string_view text;
  E value;
};

template <DeclaredEnum E>
struct Codec<E> {
  static constexpr auto texts = kalvex_enum_texts(Tag<E>{});
  static std::span<const std::pair<std::string_view, int>> aliases() {
    if constexpr (requires { kalvex_enum_aliases(Tag<E>{}); }) {
      static constexpr auto list = kalvex_enum_aliases(Tag<E>{});
      static const auto pairs = [] {
        std::array<std::pair<std::string_view, int>, list.size()> p{};
        for (std::size_t i = 0; i < list.size(); ++i) p[i] = {list[i].text, static_cast<int>(list[i].value)};
        return p;
      }();
      return pairs;
    } else {
      return {};
    }
  }
  // What the refusal of an unknown text lists: the main texts, unless the
  // enum names its own list.
  static std::span<const std::string_view> listed() {
    if constexpr (requires { kalvex_enum_refusal_texts(Tag<E>{}); }) {
      static constexpr auto list = kalvex_enum_refusal_texts(Tag<E>{});
      return list;
    } else {
      return {};
    }
  }
  static bool read(const json& v, E& out, ReadCtx& c) {
    int index = 0;
    if (!read_enum_json(v, texts, aliases(), index, c, listed())) return false;
    out = static_cast<E>(index);
    return true;
  }
  static bool read_text(std::string_view s, E& out, ReadCtx& c) {
    const int index = read_enum_index(s, texts, aliases(), c, listed());
    if (index < 0) return false;
    out = static_cast<E>(index);
    return true;
  }
  // A value outside the enumerators (only a cast can make one) has no text.
  static std::string_view text_of(E v) {
    const auto i = static_cast<std::size_t>(v);
    return i < texts.size() ? texts[i] : std::string_view();
  }
  static void write(E v, std::string& out) { write_string(text_of(v), out); }
  static void to_value(E v, json& out) { out = std::string(text_of(v)); }
};

template <DeclaredRecord T>
struct Codec<T> {
  static bool read(const json& v, T& out, ReadCtx& c) { return read_record(info_of<T>(), v, &out, c); }
  static void write(const T& v, std::string& out) { write_record(info_of<T>(), &v, out); }
  static void to_value(const T& v, json& out) { record_to_value(info_of<T>(), &v, out); }
};

// Tagged unions: the tag key stands in the same object as the variant's
// fields; it is written first and read from anywhere in the object.
template <class... A>
  requires DeclaredUnion<std::variant<A...>>
struct Codec<std::variant<A...>> {
  using V = std::variant<A...>;
  static constexpr std::string_view tag = kalvex_union_tag(Tag<V>{});
  static constexpr auto texts = kalvex_union_texts(Tag<V>{});
  static_assert(texts.size() == sizeof...(A), "a union needs one tag text per alternative");

  template <std::size_t I>
  static bool read_alternative(const json& v, V& out, ReadCtx& c) {
    using Alt = std::variant_alternative_t<I, V>;
    return read_record(info_of<Alt>(), v, &out.template emplace<I>(), c, tag);
  }
  static bool read(const json& v, V& out, ReadCtx& c) {
    std::size_t index = 0;
    if (!read_union_tag(v, tag, texts, index, c)) return false;
    static constexpr auto readers = []<std::size_t... I>(std::index_sequence<I...>) {
      return std::array<bool (*)(const json&, V&, ReadCtx&), sizeof...(I)>{&read_alternative<I>...};
    }(std::index_sequence_for<A...>{});
    return readers[index](v, out, c);
  }
  static void write(const V& v, std::string& out) {
    std::visit(
        [&](const auto& alt) {
          using Alt = std::decay_t<decltype(alt)>;
          write_record(info_of<Alt>(), &alt, out, tag, texts[v.index()]);
        },
        v);
  }
  static void to_value(const V& v, json& out) {
    std::visit(
        [&](const auto& alt) {
          using Alt = std::decay_t<decltype(alt)>;
          record_to_value(info_of<Alt>(), &alt, out, tag, texts[v.index()]);
        },
        v);
  }
};

// ---------------------------------------------------------------------------
// Type-erased operations per C++ type, used by the field tables.

template <class T>
struct OpsFor;

// The shapes the one-pass reader builds itself: records, nullables, lists and
// maps of any type; everything else it reads from a value.
struct StreamOps {
  enum class Shape : std::uint8_t { Record, Nullable, List, Map };
  Shape shape = Shape::Record;
  const RecordInfo& (*info)() = nullptr;  // Record
  const TypeOps* inner = nullptr;         // Nullable, List, Map: what they hold
  void (*reset)(void*) = nullptr;         // Nullable: to none; List, Map: emptied
  void* (*emplace)(void*) = nullptr;      // Nullable: the value made; List: a new last element
  void* (*slot)(void*, const std::string& key) = nullptr;  // Map: the new key's value; null: given twice
};

template <class T>
struct StreamOf {
  static constexpr const StreamOps* ops = nullptr;
};
template <DeclaredRecord T>
struct StreamOf<T> {
  static constexpr StreamOps shape{StreamOps::Shape::Record, &info_of<T>};
  static constexpr const StreamOps* ops = &shape;
};
template <class T>
  requires CodecReads<T>
struct StreamOf<std::optional<T>> {
  static void reset(void* p) { static_cast<std::optional<T>*>(p)->reset(); }
  static void* emplace(void* p) { return &static_cast<std::optional<T>*>(p)->emplace(); }
  static constexpr StreamOps shape{StreamOps::Shape::Nullable, nullptr, &OpsFor<T>::ops, &reset, &emplace};
  static constexpr const StreamOps* ops = &shape;
};
template <class T>
  requires CodecReads<T>
struct StreamOf<std::vector<T>> {
  static void reset(void* p) { static_cast<std::vector<T>*>(p)->clear(); }
  static void* emplace(void* p) { return &static_cast<std::vector<T>*>(p)->emplace_back(); }
  static constexpr StreamOps shape{StreamOps::Shape::List, nullptr, &OpsFor<T>::ops, &reset, &emplace};
  static constexpr const StreamOps* ops = &shape;
};
template <class T>
  requires CodecReads<T>
struct StreamOf<std::map<std::string, T>> {
  static void reset(void* p) { static_cast<std::map<std::string, T>*>(p)->clear(); }
  static void* slot(void* p, const std::string& key) {
    auto [it, fresh] = static_cast<std::map<std::string, T>*>(p)->try_emplace(key);
    return fresh ? &it->second : nullptr;
  }
  static constexpr StreamOps shape{StreamOps::Shape::Map, nullptr, &OpsFor<T>::ops, &reset, nullptr, &slot};
  static constexpr const StreamOps* ops = &shape;
};

template <class T>
struct OpsFor {
  static bool read(const json& v, void* p, ReadCtx& c)
    requires CodecReads<T>
  {
    return Codec<T>::read(v, *static_cast<T*>(p), c);
  }
  static bool read_text(std::string_view s, void* p, ReadCtx& c)
    requires CodecReadsText<T>
  {
    return Codec<T>::read_text(s, *static_cast<T*>(p), c);
  }
  static void write(const void* p, std::string& out)
    requires CodecWrites<T>
  {
    Codec<T>::write(*static_cast<const T*>(p), out);
  }
  static void to_value(const void* p, json& out)
    requires CodecWrites<T>
  {
    Codec<T>::to_value(*static_cast<const T*>(p), out);
  }
  static bool absent(const void* p)
    requires CodecHasAbsent<T>
  {
    return Codec<T>::absent(*static_cast<const T*>(p));
  }
  static bool empty(const void* p)
    requires CodecHasEmpty<T>
  {
    return Codec<T>::empty(*static_cast<const T*>(p));
  }

  static constexpr ReadMode mode() {
    if constexpr (requires { Codec<T>::default_mode; }) {
      return Codec<T>::default_mode;
    } else {
      return ReadMode::Required;
    }
  }
  // Each operation is present only when the codec provides it.
  using ReadFn = bool (*)(const json&, void*, ReadCtx&);
  using ReadTextFn = bool (*)(std::string_view, void*, ReadCtx&);
  using WriteFn = void (*)(const void*, std::string&);
  using ToValueFn = void (*)(const void*, json&);
  using TestFn = bool (*)(const void*);
  static constexpr TypeOps make_ops() {
    TypeOps o{nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, mode()};
    if constexpr (CodecReads<T>) o.read = static_cast<ReadFn>(&OpsFor::read);
    if constexpr (CodecReadsText<T>) o.read_text = static_cast<ReadTextFn>(&OpsFor::read_text);
    if constexpr (CodecWrites<T>) {
      o.write = static_cast<WriteFn>(&OpsFor::write);
      o.to_value = static_cast<ToValueFn>(&OpsFor::to_value);
    }
    if constexpr (CodecHasAbsent<T>) o.absent = static_cast<TestFn>(&OpsFor::absent);
    if constexpr (CodecHasEmpty<T>) o.empty = static_cast<TestFn>(&OpsFor::empty);
    if constexpr (CodecReads<T>) o.stream = StreamOf<T>::ops;
    return o;
  }
  static constexpr TypeOps ops = make_ops();
};

// One field of a record being declared; each call adjusts its rules.
class FieldRef {
 public:
  FieldRef(RecordInfo& info, std::size_t index) : info_(&info), index_(index) {}

  FieldRef& required();          // a missing key fails (default for plain types)
  FieldRef& defaulted();         // missing: keep the initial value; null fails
  FieldRef& optional();          // missing or null: keep the initial value
  FieldRef& null_when_absent();  // write an absent optional as null instead of leaving it out
  FieldRef& omit_when_empty();   // leave an empty list, map or string out
  // Inside the value (any JSON), a key given twice keeps its last value
  // instead of failing the read.
  FieldRef& last_key_wins();
  template <class... S>
  FieldRef& alias(S... keys) {  // further accepted spellings; two given at once fail
    (add_alias(std::string_view(keys)), ...);
    return *this;
  }

 private:
  void add_alias(std::string_view key);
  FieldDesc& desc();
  RecordInfo* info_;
  std::size_t index_;
};

template <class T>
class Builder {
 public:
  static void run(RecordInfo& info, void (*describe)(Builder&)) {
    Builder b(info);
    describe(b);
  }

  template <class M, class C>
    requires std::is_base_of_v<C, T>
  FieldRef field(M C::*member, std::string_view key) {
    const auto* base = reinterpret_cast<const char*>(&sample_);
    const auto* at = reinterpret_cast<const char*>(&(static_cast<const C&>(sample_).*member));
    return add_field(*info_, key, at - base, &OpsFor<M>::ops);
  }

  // The record fails on keys it does not know instead of skipping them.
  void deny_unknown_keys() { info_->deny_unknown = true; }
  // The refusal of an unknown key also names the keys the record accepts
  // ("unknown field `x`, expected one of `a`, `b`"): fields in declaration
  // order, each one's aliases before its own key. Implies deny_unknown_keys.
  void name_expected_keys() {
    info_->deny_unknown = true;
    info_->name_expected = true;
  }
  // A field given under two of its spellings is refused by its own key alone
  // ("duplicate field `name`"), without " (given as `agentName`)".
  void name_duplicates_by_field() { info_->name_given_spelling = false; }

 private:
  explicit Builder(RecordInfo& info) : info_(&info) {}
  RecordInfo* info_;
  T sample_{};  // only to learn where each member lies
};

// For record templates (declared inline in a header): the table of each
// instantiation is built once. `describe` is a captureless lambda taking
// Builder<T>&.
template <class T, class Fn>
const RecordInfo& describe_once(const char* name, Fn describe) {
  static const RecordInfo info(name, [](RecordInfo& i) {
    Builder<T>::run(i, [](Builder<T>& b) { Fn{}(b); });
  });
  return info;
}

// Field types common enough to be compiled once in the library rather than in
// every unit that declares records.
#define KALVEX_RECORD_COMMON_TEMPLATE_CODECS(X)                                            \
  X(std::int8_t) X(std::int16_t) X(std::int32_t) X(std::int64_t) X(std::uint8_t)            \
  X(std::uint16_t) X(std::uint32_t) X(std::uint64_t) X(std::optional<std::string>)          \
  X(std::optional<bool>) X(std::optional<std::int32_t>) X(std::optional<std::int64_t>)      \
  X(std::optional<std::uint16_t>) X(std::optional<std::uint32_t>)                           \
  X(std::optional<std::uint64_t>) X(std::optional<double>) X(std::optional<json>)           \
  X(std::vector<std::string>) X(std::optional<std::vector<std::string>>)                    \
  X(::kalvex::record::StringMap) X(std::optional<::kalvex::record::StringMap>)              \
  X(::kalvex::record::StringListMap) X(std::optional<::kalvex::record::StringListMap>)      \
  X(Patch<std::string>) X(Patch<bool>) X(std::vector<json>)
#define KALVEX_RECORD_COMMON_PLAIN_TYPES(X) X(std::string) X(bool) X(double) X(json) X(Empty)

using StringMap = std::map<std::string, std::string>;
using StringListMap = std::map<std::string, std::vector<std::string>>;

#define KALVEX_RECORD_EXTERN_CODEC(T) extern template struct Codec<T>;
#define KALVEX_RECORD_EXTERN_OPS(T) extern template struct OpsFor<T>;
KALVEX_RECORD_COMMON_TEMPLATE_CODECS(KALVEX_RECORD_EXTERN_CODEC)
KALVEX_RECORD_COMMON_TEMPLATE_CODECS(KALVEX_RECORD_EXTERN_OPS)
KALVEX_RECORD_COMMON_PLAIN_TYPES(KALVEX_RECORD_EXTERN_OPS)
#undef KALVEX_RECORD_EXTERN_CODEC
#undef KALVEX_RECORD_EXTERN_OPS

}  // namespace record

// ---------------------------------------------------------------------------
// Public entry points.

template <class T>
std::expected<T, JsonReadError> from_json(const json& value) {
  record::ReadCtx c(false);
  T out{};
  if (!record::Codec<T>::read(value, out, c)) return std::unexpected(c.take_error());
  return out;
}

// Reads from a value that the caller gives up; strings are moved, not copied.
template <class T>
std::expected<T, JsonReadError> from_json(json&& value) {
  record::ReadCtx c(true);
  T out{};
  if (!record::Codec<T>::read(value, out, c)) return std::unexpected(c.take_error());
  return out;
}

namespace record {
// Parses like parse_json, except that a key given twice keeps its last value
// and is listed in `duplicates`.
std::expected<json, JsonReadError> parse_json_listing_duplicates(std::string_view text, DuplicateKeys& duplicates);
JsonReadError duplicate_key_error(const DuplicateKeyAt& at);
}  // namespace record

// Reads text as T. A key given twice fails, except inside the values of
// fields declared `last_key_wins()`; reading T = json (any JSON value) keeps
// the last value of every key given twice.
template <class T>
std::expected<T, JsonReadError> from_json_text(std::string_view text) {
  record::DuplicateKeys duplicates;
  auto value = record::parse_json_listing_duplicates(text, duplicates);
  if constexpr (std::is_same_v<T, json>) {
    return value;
  } else {
    if (!value) return std::unexpected(std::move(value.error()));
    if (duplicates.empty()) return from_json<T>(std::move(*value));
    record::ReadCtx c(true);
    c.set_duplicates(&duplicates);
    T out{};
    const bool ok = record::Codec<T>::read(*value, out, c);
    if (!duplicates.empty()) return std::unexpected(record::duplicate_key_error(duplicates.front()));
    if (!ok) return std::unexpected(c.take_error());
    return out;
  }
}

namespace record {
// The one-pass reader behind from_json_text(text, options).
bool read_text_in_one_pass(std::string_view text, const TextReadOptions& options, const TypeOps& ops, void* out,
                           JsonReadError& error);
}  // namespace record

// Reads text as T in one pass (see TextReadOptions); a failure leaves no
// partial value.
template <class T>
std::expected<T, JsonReadError> from_json_text(std::string_view text, const TextReadOptions& options) {
  T out{};
  JsonReadError error;
  if (!record::read_text_in_one_pass(text, options, record::OpsFor<T>::ops, &out, error))
    return std::unexpected(std::move(error));
  return out;
}

// Reads a record from a decoded query string: every value is text, integers
// are decimal text, booleans are exactly true and false; unknown parameters are
// skipped and a parameter given twice fails.
template <record::DeclaredRecord T>
std::expected<T, JsonReadError> from_query(std::span<const QueryParam> params) {
  record::ReadCtx c(false);
  T out{};
  if (!record::read_record_query(record::info_of<T>(), params, &out, c)) return std::unexpected(c.take_error());
  return out;
}

// Straight to JSON text, records in declaration order.
template <class T>
void append_json_text(const T& value, std::string& out) {
  record::Codec<T>::write(value, out);
}

template <class T>
std::string to_json_text(const T& value) {
  std::string out;
  record::Codec<T>::write(value, out);
  return out;
}

// indent_json_text(to_json_text(value)) handed to `sink` in pieces as it is
// written, without the whole text in memory at any point. False once `sink`
// refused a piece.
template <class T>
bool write_indented_json(const T& value, const std::function<bool(std::string_view)>& sink) {
  JsonLayout layout(sink);
  std::string out;
  {
    const record::DrainInto drain(out, layout);
    record::Codec<T>::write(value, out);
  }
  layout.feed(out);
  return layout.finish();
}

// To an in-memory value, whose objects keep their keys in byte order.
template <class T>
json to_json_value(const T& value) {
  json out;
  record::Codec<T>::to_value(value, out);
  return out;
}

// Enumeration texts outside JSON (database columns, log fields).
template <record::DeclaredEnum E>
std::string_view enum_text(E value) {
  return record::Codec<E>::text_of(value);
}

template <record::DeclaredEnum E>
std::optional<E> enum_from_text(std::string_view text) {
  record::ReadCtx c;
  E out{};
  if (!record::Codec<E>::read_text(text, out, c)) return std::nullopt;
  return out;
}

}  // namespace kalvex

// ---------------------------------------------------------------------------
// Declaration macros. Each is used in the namespace of the type it declares.

// In the header, after the struct.
#define KALVEX_RECORD(Type) const ::kalvex::record::RecordInfo& kalvex_record_info(::kalvex::record::Tag<Type>)

// In one source file; the block that follows declares the fields in writing
// order through `f`, with `R` naming the record:
//   KALVEX_RECORD_FIELDS(Foo) {
//     f.field(&R::id, "id");
//     f.field(&R::tags, "tags").defaulted();
//   }
#define KALVEX_RECORD_FIELDS(Type)                                                                \
  namespace {                                                                                     \
  struct kalvex_fields_##Type {                                                                   \
    using R = Type;                                                                               \
    static void describe(::kalvex::record::Builder<Type>& f);                                     \
  };                                                                                              \
  }                                                                                               \
  const ::kalvex::record::RecordInfo& kalvex_record_info(::kalvex::record::Tag<Type>) {           \
    static const ::kalvex::record::RecordInfo info(#Type, [](::kalvex::record::RecordInfo& i) {   \
      ::kalvex::record::Builder<Type>::run(i, &kalvex_fields_##Type::describe);                   \
    });                                                                                           \
    return info;                                                                                  \
  }                                                                                               \
  void kalvex_fields_##Type::describe([[maybe_unused]] ::kalvex::record::Builder<Type>& f)

// In the header, after the enum: the texts of the enumerators in declaration
// order (the enumerators must be 0, 1, 2, ...).
#define KALVEX_ENUM(Enum, ...)                                                   \
  constexpr auto kalvex_enum_texts(::kalvex::record::Tag<Enum>) {                \
    return ::std::to_array<::std::string_view>({__VA_ARGS__});                   \
  }

// Further texts that reading accepts (writing keeps the main text):
//   KALVEX_ENUM_READ_ALIASES(Role, {"leader", Role::Lead});
#define KALVEX_ENUM_READ_ALIASES(Enum, ...)                                      \
  constexpr auto kalvex_enum_aliases(::kalvex::record::Tag<Enum>) {              \
    return ::std::to_array<::kalvex::record::EnumAlias<Enum>>({__VA_ARGS__});    \
  }

// The accepted texts, in the order in which the refusal of an unknown text
// lists them ("unknown variant `x`, expected one of `lead`, `leader`, ..."),
// for an enum whose aliases are listed too; without it only the main texts are:
//   KALVEX_ENUM_REFUSAL_TEXTS(Role, "lead", "leader", "teammate");
#define KALVEX_ENUM_REFUSAL_TEXTS(Enum, ...)                                     \
  constexpr auto kalvex_enum_refusal_texts(::kalvex::record::Tag<Enum>) {        \
    return ::std::to_array<::std::string_view>({__VA_ARGS__});                   \
  }

// In the header, for a std::variant of declared records: the tag key, then one
// tag text per alternative in order.
#define KALVEX_UNION(Variant, tag_key, ...)                                               \
  constexpr ::std::string_view kalvex_union_tag(::kalvex::record::Tag<Variant>) {         \
    return tag_key;                                                                       \
  }                                                                                       \
  constexpr auto kalvex_union_texts(::kalvex::record::Tag<Variant>) {                     \
    return ::std::to_array<::std::string_view>({__VA_ARGS__});                            \
  }
