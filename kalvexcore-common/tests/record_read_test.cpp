#include <gtest/gtest.h>

#include <string>

#include "record_fixtures.hpp"

namespace kalvex::fixtures {
namespace {

using Kind = JsonReadError::Kind;

// A fixture that a lenient reader would accept (or read differently), with the
// failure the strict reader must report.
struct Refusal {
  const char* name;
  const char* text;
  Kind kind;
  const char* path;
};

void PrintTo(const Refusal& c, std::ostream* os) { *os << c.name; }

template <class T>
void expect_refused(const Refusal& tc) {
  auto r = from_json_text<T>(tc.text);
  ASSERT_FALSE(r.has_value()) << tc.text;
  EXPECT_EQ(r.error().kind, tc.kind) << r.error().to_string();
  EXPECT_EQ(r.error().path, tc.path) << r.error().to_string();
}

std::string name_of(const ::testing::TestParamInfo<Refusal>& info) { return info.param.name; }

// ---------------------------------------------------------------------------
// Keys given twice: the last wins inside a field declared so, nowhere else.

TEST(LastKeyWins, InsideTheDeclaredFieldAtAnyDepth) {
  struct Case {
    const char* text;
    const char* data;
  };
  for (const auto& tc : {
           Case{R"({"id":"a","data":{"k":1,"k":2}})", R"({"k":2})"},
           Case{R"({"id":"a","data":[{"x":{"k":1,"k":[{"q":1,"q":2}]}}]})", R"([{"x":{"k":[{"q":2}]}}])"},
           // The earlier value goes with what it held twice.
           Case{R"({"id":"a","data":{"a":{"x":1,"x":2},"a":3}})", R"({"a":3})"},
           Case{R"({"data":{"b":1,"a":1,"b":{"c":0,"c":true}},"id":"a"})", R"({"a":1,"b":{"c":true}})"},
       }) {
    auto r = from_json_text<Tolerant>(tc.text);
    ASSERT_TRUE(r) << tc.text << ": " << r.error().to_string();
    EXPECT_EQ(r->data, json::parse(tc.data)) << tc.text;
  }
}

class TolerantRefusal : public ::testing::TestWithParam<Refusal> {};
TEST_P(TolerantRefusal, Fails) { expect_refused<Tolerant>(GetParam()); }

INSTANTIATE_TEST_SUITE_P(
    Rules, TolerantRefusal,
    ::testing::Values(
        Refusal{"RecordKeyTwice", R"({"id":"a","data":1,"id":"b"})", Kind::DuplicateKey, "$.id"},
        Refusal{"RecordKeyTwiceLaterValueWrong", R"({"id":"a","id":5,"data":1})", Kind::DuplicateKey, "$.id"},
        Refusal{"DeclaredFieldTwice", R"({"id":"a","data":1,"data":2})", Kind::DuplicateKey, "$.data"},
        Refusal{"InsideAnotherRawField", R"({"id":"a","data":{"k":1,"k":2},"strict":{"k":1,"k":2}})",
                Kind::DuplicateKey, "$.strict.k"},
        Refusal{"InsideANestedRecord", R"({"id":"a","data":1,"items":[{"name":"x","name":"y"}]})",
                Kind::DuplicateKey, "$.items[0].name"},
        Refusal{"InsideAnUnknownKey", R"({"id":"a","data":1,"other":{"k":1,"k":2}})", Kind::DuplicateKey,
                "$.other.k"},
        Refusal{"TextBreaksOffAfterTheKey", R"({"id":"a","id":"b")", Kind::Syntax, "$"},
        Refusal{"StillNeedsJson", R"({"id":"a","data":{"k":1,"k":}})", Kind::Syntax, "$.data"}),
    name_of);

TEST(LastKeyWins, AnyJsonValueKeepsTheLastOfEveryKey) {
  auto r = from_json_text<json>(R"({"a":1,"a":{"b":1,"b":[{"c":1,"c":2}]}})");
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(*r, json::parse(R"({"a":{"b":[{"c":2}]}})"));
  EXPECT_EQ(from_json_text<json>(R"({"a":1,"a":)").error().kind, Kind::Syntax);
  // The plain parser stays strict.
  EXPECT_EQ(parse_json(R"({"a":1,"a":2})").error().kind, Kind::DuplicateKey);
}

// ---------------------------------------------------------------------------
// Sample: required, optional, defaulted, nested, enum and raw fields.

class SampleRefusal : public ::testing::TestWithParam<Refusal> {};
TEST_P(SampleRefusal, Fails) { expect_refused<Sample>(GetParam()); }

INSTANTIATE_TEST_SUITE_P(
    Rules, SampleRefusal,
    ::testing::Values(
        Refusal{"MissingRequired", R"({"extra":1})", Kind::MissingField, "$.id"},
        Refusal{"MissingRequiredRaw", R"({"id":"a"})", Kind::MissingField, "$.extra"},
        Refusal{"RequiredNull", R"({"id":null,"extra":1})", Kind::WrongType, "$.id"},
        Refusal{"StringGivenNumber", R"({"id":5,"extra":1})", Kind::WrongType, "$.id"},
        Refusal{"DefaultedListNull", R"({"id":"a","extra":1,"tags":null})", Kind::WrongType, "$.tags"},
        Refusal{"DefaultedMapNull", R"({"id":"a","extra":1,"env":null})", Kind::WrongType, "$.env"},
        Refusal{"DefaultedBoolNull", R"({"id":"a","extra":1,"enabled":null})", Kind::WrongType, "$.enabled"},
        Refusal{"BoolGivenString", R"({"id":"a","extra":1,"enabled":"true"})", Kind::WrongType, "$.enabled"},
        Refusal{"ListGivenString", R"({"id":"a","extra":1,"tags":"x"})", Kind::WrongType, "$.tags"},
        Refusal{"ListElementWrongType", R"({"id":"a","extra":1,"tags":["x",2]})", Kind::WrongType, "$.tags[1]"},
        Refusal{"MapValueWrongType", R"({"id":"a","extra":1,"env":{"A":"1","B":2}})", Kind::WrongType, "$.env.B"},
        Refusal{"MapGivenArray", R"({"id":"a","extra":1,"env":[]})", Kind::WrongType, "$.env"},
        Refusal{"NestedWrongType", R"({"id":"a","extra":1,"items":[{"name":"x"},{"name":"y"},{"name":3}]})",
                Kind::WrongType, "$.items[2].name"},
        Refusal{"NestedMissing", R"({"id":"a","extra":1,"items":[{"count":1}]})", Kind::MissingField,
                "$.items[0].name"},
        Refusal{"NestedNull", R"({"id":"a","extra":1,"items":[null]})", Kind::WrongType, "$.items[0]"},
        Refusal{"DuplicateKey", R"({"id":"a","extra":1,"id":"b"})", Kind::DuplicateKey, "$.id"},
        Refusal{"NestedDuplicateKey", R"({"id":"a","extra":1,"items":[{"name":"x"},{"name":"y","name":"z"}]})",
                Kind::DuplicateKey, "$.items[1].name"},
        Refusal{"DuplicateInsideRaw", R"({"id":"a","extra":{"k":1,"k":1}})", Kind::DuplicateKey, "$.extra.k"},
        Refusal{"EnumOtherCase", R"({"id":"a","extra":1,"color":"Red"})", Kind::InvalidValue, "$.color"},
        Refusal{"EnumUpperCase", R"({"id":"a","extra":1,"color":"DARK-BLUE"})", Kind::InvalidValue, "$.color"},
        Refusal{"EnumTrailingBlank", R"({"id":"a","extra":1,"color":"red "})", Kind::InvalidValue, "$.color"},
        Refusal{"EnumLeadingBlank", R"({"id":"a","extra":1,"color":" red"})", Kind::InvalidValue, "$.color"},
        Refusal{"EnumUnderscoreForHyphen", R"({"id":"a","extra":1,"color":"dark_blue"})", Kind::InvalidValue,
                "$.color"},
        Refusal{"EnumVariantName", R"({"id":"a","extra":1,"color":"DarkBlue"})", Kind::InvalidValue, "$.color"},
        Refusal{"EnumAsNumber", R"({"id":"a","extra":1,"color":0})", Kind::WrongType, "$.color"},
        Refusal{"EnumAsOneKeyObject", R"({"id":"a","extra":1,"color":{"red":null}})", Kind::WrongType, "$.color"},
        Refusal{"NotAnObject", R"(["a",{}])", Kind::WrongType, "$"},
        Refusal{"Null", "null", Kind::WrongType, "$"},
        Refusal{"TrailingComma", R"({"id":"a","extra":1,})", Kind::Syntax, "$"},
        Refusal{"UnsignedGivenFloat", R"({"id":"a","extra":1,"items":[{"name":"x","count":3.0}]})", Kind::WrongType,
                "$.items[0].count"},
        Refusal{"UnsignedGivenNegative", R"({"id":"a","extra":1,"items":[{"name":"x","count":-1}]})",
                Kind::InvalidValue, "$.items[0].count"},
        Refusal{"UnsignedGivenString", R"({"id":"a","extra":1,"items":[{"name":"x","count":"20"}]})",
                Kind::WrongType, "$.items[0].count"},
        Refusal{"UnsignedOverflow", R"({"id":"a","extra":1,"items":[{"name":"x","count":4294967296}]})",
                Kind::InvalidValue, "$.items[0].count"}),
    name_of);

TEST(RecordRead, MissingOptionalsAndDefaultsTakeTheirInitialValues) {
  auto r = from_json_text<Sample>(R"({"id":"a","extra":null,"unknown":{"x":[1,2]}})");
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->id, "a");
  EXPECT_FALSE(r->note);
  EXPECT_FALSE(r->title);
  EXPECT_TRUE(r->tags.empty());
  EXPECT_TRUE(r->env.empty());
  EXPECT_TRUE(r->enabled);  // the member's initial value is the default
  EXPECT_TRUE(r->args.empty());
  EXPECT_FALSE(r->color);
  EXPECT_TRUE(r->extra.is_null());
}

TEST(RecordRead, OptionalFieldsReadNullAsAbsent) {
  auto r = from_json_text<Sample>(R"({"id":"a","extra":[],"note":null,"title":null,"args":null,"color":null})");
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_FALSE(r->note);
  EXPECT_FALSE(r->title);
  EXPECT_TRUE(r->args.empty());
  EXPECT_FALSE(r->color);
  EXPECT_EQ(r->extra, json::array());
}

TEST(RecordRead, ReadsEveryKindOfValue) {
  auto r = from_json_text<Sample>(R"({
    "id": "a", "note": "n", "title": "t", "tags": ["x", "y"], "env": {"B": "2", "A": "1"},
    "enabled": false, "args": ["--x"], "items": [{"name": "i", "count": 7}], "color": "dark-blue",
    "extra": {"z": [1, {"q": null}]}, "labels": ["l"]})");
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->note, "n");
  EXPECT_EQ(r->title, "t");
  EXPECT_EQ(r->tags, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(r->env, (std::map<std::string, std::string>{{"A", "1"}, {"B", "2"}}));
  EXPECT_FALSE(r->enabled);
  EXPECT_EQ(r->items, (std::vector<Item>{{"i", 7}}));
  EXPECT_EQ(r->color, Color::DarkBlue);
  EXPECT_EQ(r->extra, json::parse(R"({"z":[1,{"q":null}]})"));
  EXPECT_EQ(r->labels, std::vector<std::string>{"l"});
}

TEST(RecordRead, ReadingAConstValueLeavesItIntact) {
  const json v = json::parse(R"({"id":"abcdefghijklmnopqrstuvwxyz","extra":{"k":"long enough to allocate"}})");
  const json before = v;
  auto r = from_json<Sample>(v);
  ASSERT_TRUE(r);
  EXPECT_EQ(v, before);
  EXPECT_EQ(r->id, "abcdefghijklmnopqrstuvwxyz");
}

TEST(RecordRead, ErrorTextNamesPathAndReason) {
  auto r = from_json_text<Sample>(R"({"id":"a","extra":1,"items":[{"name":"x"},{"name":"y"},{"name":3}]})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "$.items[2].name: invalid type: integer `3`, expected a string");
}

TEST(RecordRead, TopLevelListsAndMapsReadThroughTheSameCodecs) {
  auto list = from_json_text<std::vector<Item>>(R"([{"name":"a"},{"name":"b","count":2}])");
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), 2u);
  auto bad = from_json_text<std::vector<Item>>(R"([{"name":"a"},{"count":2}])");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().path, "$[1].name");
  auto map = from_json_text<std::map<std::string, Item>>(R"({"x y":{"name":1}})");
  ASSERT_FALSE(map);
  EXPECT_EQ(map.error().path, R"($["x y"].name)");
}

// ---------------------------------------------------------------------------
// Integer width and sign.

struct NumberCase {
  const char* text;
  bool ok;
};
// Test names carry the printed case: its text, not its bytes (a pointer).
void PrintTo(const NumberCase& c, std::ostream* os) { *os << c.text; }

class NumberRead : public ::testing::TestWithParam<NumberCase> {};

TEST_P(NumberRead, HonoursWidthAndSign) {
  auto r = from_json_text<Numbers>(GetParam().text);
  EXPECT_EQ(r.has_value(), GetParam().ok) << GetParam().text << (r ? "" : ": " + r.error().to_string());
}

INSTANTIATE_TEST_SUITE_P(
    Widths, NumberRead,
    ::testing::Values(NumberCase{R"({"u8":255})", true}, NumberCase{R"({"u8":256})", false},
                      NumberCase{R"({"u8":-1})", false}, NumberCase{R"({"u16":65535})", true},
                      NumberCase{R"({"u16":70000})", false}, NumberCase{R"({"u16":-1})", false},
                      NumberCase{R"({"u32":4294967295})", true}, NumberCase{R"({"u32":4294967296})", false},
                      NumberCase{R"({"u64":18446744073709551615})", true},
                      NumberCase{R"({"u64":18446744073709551616})", false}, NumberCase{R"({"u64":0})", true},
                      NumberCase{R"({"u64":-0})", true}, NumberCase{R"({"u64":3.0})", false},
                      NumberCase{R"({"u64":2.5})", false}, NumberCase{R"({"u64":1e2})", false},
                      NumberCase{R"({"u64":"20"})", false}, NumberCase{R"({"u64":true})", false},
                      NumberCase{R"({"u64":-1})", false}, NumberCase{R"({"i8":-128})", true},
                      NumberCase{R"({"i8":-129})", false}, NumberCase{R"({"i8":127})", true},
                      NumberCase{R"({"i8":128})", false}, NumberCase{R"({"i16":-32769})", false},
                      NumberCase{R"({"i32":-2147483648})", true}, NumberCase{R"({"i32":-2147483649})", false},
                      NumberCase{R"({"i32":2147483648})", false},
                      NumberCase{R"({"i64":-9223372036854775808})", true},
                      NumberCase{R"({"i64":9223372036854775807})", true},
                      NumberCase{R"({"i64":9223372036854775808})", false}, NumberCase{R"({"i64":1.0})", false},
                      NumberCase{R"({"real":2.5})", true}, NumberCase{R"({"real":3})", true},
                      NumberCase{R"({"real":-1e300})", true}, NumberCase{R"({"real":"2.5"})", false},
                      NumberCase{R"({"u8":null,"u64":null,"i64":null,"real":null})", true}));

TEST(RecordRead, IntegerValuesAreExact) {
  auto r = from_json_text<Numbers>(
      R"({"u64":18446744073709551615,"i64":-9223372036854775808,"u8":255,"i8":-128,"real":3})");
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->u64, 18446744073709551615ull);
  EXPECT_EQ(r->i64, std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(r->u8, 255);
  EXPECT_EQ(r->i8, -128);
  EXPECT_EQ(r->real, 3.0);
}

TEST(RecordRead, IntegersBuiltInMemoryAreReadLikeParsedOnes) {
  json v = json::object();
  v["u16"] = 80;  // a signed integer value in memory
  v["u32"] = -3;
  auto r = from_json<Numbers>(v);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().path, "$.u32");
  v.erase("u32");
  auto ok = from_json<Numbers>(v);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->u16, 80);
}

// ---------------------------------------------------------------------------
// Aliases and enum read aliases.

class MemberRefusal : public ::testing::TestWithParam<Refusal> {};
TEST_P(MemberRefusal, Fails) { expect_refused<Member>(GetParam()); }

INSTANTIATE_TEST_SUITE_P(
    Aliases, MemberRefusal,
    ::testing::Values(
        Refusal{"NameAndAlias", R"({"name":"a","agentName":"b","role":"lead"})", Kind::DuplicateKey, "$.name"},
        Refusal{"TwoAliases", R"({"name":"a","role":"lead","assistantId":"x","customAgentId":"y"})",
                Kind::DuplicateKey, "$.customAgentId"},
        Refusal{"SameKeyTwice", R"({"name":"a","name":"a","role":"lead"})", Kind::DuplicateKey, "$.name"},
        Refusal{"AliasTwice", R"({"agentName":"a","agentName":"a","role":"lead"})", Kind::DuplicateKey,
                "$.agentName"},
        Refusal{"MissingRequired", R"({"role":"lead"})", Kind::MissingField, "$.name"},
        Refusal{"EnumAliasOtherCase", R"({"name":"a","role":"Leader"})", Kind::InvalidValue, "$.role"},
        Refusal{"EnumAliasTrimmed", R"({"name":"a","role":"leader "})", Kind::InvalidValue, "$.role"}),
    name_of);

TEST(RecordRead, AliasesReadIntoTheSameField) {
  auto a = from_json_text<Member>(R"({"agentName":"n","role":"leader","customAgentId":"c"})");
  ASSERT_TRUE(a) << a.error().to_string();
  EXPECT_EQ(a->name, "n");
  EXPECT_EQ(a->role, Role::Lead);
  EXPECT_EQ(a->assistant_id, "c");
  EXPECT_EQ(a->slot_id, "");
  auto b = from_json_text<Member>(R"({"name":"n","role":"teammate","slotId":"s"})");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->slot_id, "s");
  EXPECT_EQ(b->role, Role::Teammate);
  EXPECT_FALSE(b->assistant_id);
}

TEST(RecordRead, EnumTextsConvertOutsideJson) {
  EXPECT_EQ(enum_text(Color::DarkBlue), "dark-blue");
  EXPECT_EQ(enum_from_text<Color>("dark-blue"), Color::DarkBlue);
  EXPECT_EQ(enum_from_text<Color>("Dark-Blue"), std::nullopt);
  EXPECT_EQ(enum_from_text<Role>("leader"), Role::Lead);
  EXPECT_EQ(enum_text(Role::Lead), "lead");
}

// A member record whose refusals list the aliases of its enum and name a
// field given twice by its own key alone.
enum class Rank { Lead, Teammate };
KALVEX_ENUM(Rank, "lead", "teammate");
KALVEX_ENUM_READ_ALIASES(Rank, {"leader", Rank::Lead});
KALVEX_ENUM_REFUSAL_TEXTS(Rank, "lead", "leader", "teammate");

struct Listed {
  std::string name;
  Rank rank = Rank::Teammate;
};
KALVEX_RECORD(Listed);
KALVEX_RECORD_FIELDS(Listed) {
  f.field(&R::name, "name").alias("agentName", "displayName");
  f.field(&R::rank, "rank");
  f.name_duplicates_by_field();
}

TEST(RecordRead, RefusalsNameAliasesOnlyWhereDeclared) {
  struct Case {
    std::string text;
    std::string message;
  };
  // The usual wording first, then that of a record and an enum declaring theirs.
  const Case usual[] = {
      {R"({"name":"a","role":"lead","assistant_id":"x","customAgentId":"y"})",
       "duplicate field `assistant_id` (given as `customAgentId`)"},
      {R"({"name":"a","role":"boss"})", "unknown variant `boss`, expected one of `lead`, `teammate`"},
  };
  for (const auto& c : usual) {
    auto r = from_json_text<Member>(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message, c.message) << c.text;
  }
  const Case declared[] = {
      {R"({"name":"a","agentName":"b"})", "duplicate field `name`"},
      {R"({"agentName":"a","displayName":"b"})", "duplicate field `name`"},
      {R"({"name":"a","rank":"boss"})", "unknown variant `boss`, expected one of `lead`, `leader`, `teammate`"},
      {R"({"name":"a","rank":"Leader"})", "unknown variant `Leader`, expected one of `lead`, `leader`, `teammate`"},
  };
  for (const auto& c : declared) {
    // Both readers, the tree and the one pass, word it alike.
    auto tree = from_json_text<Listed>(c.text);
    auto one_pass = from_json_text<Listed>(c.text, TextReadOptions{});
    ASSERT_FALSE(tree) << c.text;
    ASSERT_FALSE(one_pass) << c.text;
    EXPECT_EQ(tree.error().message, c.message) << c.text;
    EXPECT_EQ(one_pass.error().message, c.message) << c.text;
  }
  auto read = from_json_text<Listed>(R"({"agentName":"a","rank":"leader"})");
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_EQ(read->rank, Rank::Lead);
  EXPECT_EQ(enum_from_text<Rank>("boss"), std::nullopt);
}

// ---------------------------------------------------------------------------
// Unknown keys.

TEST(RecordRead, UnknownKeysFailOnlyWhereDeclared) {
  EXPECT_TRUE(from_json_text<Strict>(R"({"name":"a","model":null})"));
  auto r = from_json_text<Strict>(R"({"name":"a","backend":"x"})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Kind::UnknownField);
  EXPECT_EQ(r.error().path, "$.backend");
  // The same extra key is skipped by a record that does not refuse it.
  EXPECT_TRUE(from_json_text<Sample>(R"({"id":"a","extra":1,"backend":"x"})"));
  // Keys are matched exactly: another case is an unknown key.
  auto cased = from_json_text<Strict>(R"({"Name":"a"})");
  ASSERT_FALSE(cased);
  EXPECT_EQ(cased.error().kind, Kind::UnknownField);
}

// ---------------------------------------------------------------------------
// Three-state fields.

TEST(RecordRead, ThreeStateFieldsKeepClearOrSet) {
  auto keep = from_json_text<Change>("{}");
  ASSERT_TRUE(keep);
  EXPECT_TRUE(keep->avatar.is_keep());
  EXPECT_TRUE(keep->limit.is_keep());
  EXPECT_FALSE(keep->name);

  auto clear = from_json_text<Change>(R"({"avatar":null,"limit":null,"name":null})");
  ASSERT_TRUE(clear);
  EXPECT_TRUE(clear->avatar.is_clear());
  EXPECT_TRUE(clear->limit.is_clear());
  EXPECT_FALSE(clear->name);  // a plain optional reads null as no change

  auto set = from_json_text<Change>(R"({"avatar":"a.png","limit":0})");
  ASSERT_TRUE(set);
  ASSERT_TRUE(set->avatar.is_set());
  EXPECT_EQ(set->avatar.value(), "a.png");
  EXPECT_EQ(set->limit, Patch<std::uint32_t>::set(0));

  std::optional<std::string> stored = "old.png";
  keep->avatar.apply_to(stored);
  EXPECT_EQ(stored, "old.png");
  set->avatar.apply_to(stored);
  EXPECT_EQ(stored, "a.png");
  clear->avatar.apply_to(stored);
  EXPECT_EQ(stored, std::nullopt);

  auto wrong = from_json_text<Change>(R"({"avatar":5})");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().path, "$.avatar");
  auto negative = from_json_text<Change>(R"({"limit":-1})");
  ASSERT_FALSE(negative);
  EXPECT_EQ(negative.error().kind, Kind::InvalidValue);
}

// ---------------------------------------------------------------------------
// Tagged unions.

class UnionRefusal : public ::testing::TestWithParam<Refusal> {};
TEST_P(UnionRefusal, Fails) { expect_refused<Server>(GetParam()); }

INSTANTIATE_TEST_SUITE_P(
    Unions, UnionRefusal,
    ::testing::Values(
        Refusal{"UnknownTag", R"({"id":"s","transport":{"type":"ftp","url":"u"}})", Kind::InvalidValue,
                "$.transport.type"},
        Refusal{"TagOtherCase", R"({"id":"s","transport":{"type":"Stdio","command":"c"}})", Kind::InvalidValue,
                "$.transport.type"},
        Refusal{"TagMissing", R"({"id":"s","transport":{"command":"c"}})", Kind::MissingField,
                "$.transport.type"},
        Refusal{"TagNotString", R"({"id":"s","transport":{"type":1,"command":"c"}})", Kind::WrongType,
                "$.transport.type"},
        Refusal{"TagTwice", R"({"id":"s","transport":{"type":"http","url":"u","type":"http"}})",
                Kind::DuplicateKey, "$.transport.type"},
        Refusal{"UnionIsString", R"({"id":"s","transport":"stdio"})", Kind::WrongType, "$.transport"},
        Refusal{"UnionIsNull", R"({"id":"s","transport":null})", Kind::WrongType, "$.transport"},
        Refusal{"VariantFieldMissing", R"({"id":"s","transport":{"type":"http"}})", Kind::MissingField,
                "$.transport.url"},
        Refusal{"VariantFieldNull", R"({"id":"s","transport":{"type":"http","url":"u","headers":null}})",
                Kind::WrongType, "$.transport.headers"},
        Refusal{"VariantRefusesUnknown", R"({"id":"s","transport":{"type":"stdio","command":"c","url":"u"}})",
                Kind::UnknownField, "$.transport.url"}),
    name_of);

TEST(RecordRead, UnionTagIsReadFromAnywhere) {
  auto r = from_json_text<Server>(R"({"transport":{"command":"ls","args":["-l"],"type":"stdio"},"id":"s"})");
  ASSERT_TRUE(r) << r.error().to_string();
  ASSERT_TRUE(std::holds_alternative<Stdio>(r->transport));
  EXPECT_EQ(std::get<Stdio>(r->transport).command, "ls");
  EXPECT_FALSE(r->fallback);

  auto http = from_json_text<Server>(
      R"({"id":"s","transport":{"url":"u","type":"http","command":"ignored"},"fallback":{"type":"none"}})");
  ASSERT_TRUE(http) << http.error().to_string();
  ASSERT_TRUE(std::holds_alternative<Http>(http->transport));
  EXPECT_TRUE(std::get<Http>(http->transport).headers.empty());
  ASSERT_TRUE(http->fallback);
  EXPECT_TRUE(std::holds_alternative<Nothing>(*http->fallback));

  auto top = from_json_text<Transport>(R"({"type":"none","whatever":1})");
  ASSERT_TRUE(top);
  EXPECT_EQ(top->index(), 2u);
}

}  // namespace
}  // namespace kalvex::fixtures

namespace kalvex::fixtures {
namespace {

// Faulty declarations stop the program on first use with the record's name,
// rather than reading or writing wrongly.
struct TwoKeys {
  std::string a;
  std::string b;
};
KALVEX_RECORD(TwoKeys);
KALVEX_RECORD_FIELDS(TwoKeys) {
  f.field(&R::a, "a");
  f.field(&R::b, "b").alias("a");
}

struct EmptyInt {
  int n = 0;
};
KALVEX_RECORD(EmptyInt);
KALVEX_RECORD_FIELDS(EmptyInt) { f.field(&R::n, "n").omit_when_empty(); }

TEST(RecordDeclarationDeathTest, FaultsAreReportedByName) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(record::info_of<TwoKeys>(), "record TwoKeys, field \"a\": key declared twice");
  EXPECT_DEATH(record::info_of<EmptyInt>(), "record EmptyInt, field \"n\": only a list, map or string can be empty");
}

}  // namespace
}  // namespace kalvex::fixtures
