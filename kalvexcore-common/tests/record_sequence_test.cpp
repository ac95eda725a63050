// The reading mode of record_sequence.hpp: records at any depth from arrays,
// named values from {"name": null}, and the texts of its failures.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kalvexcore-common/record_sequence.hpp"

namespace kalvex::sequence_mode_test {

enum class Scope { ExtensionOnly, Workspace };
KALVEX_ENUM(Scope, "extension-only", "workspace");

struct Leaf {
  std::string id;
  std::optional<std::string> label;
  friend bool operator==(const Leaf&, const Leaf&) = default;
};
KALVEX_RECORD(Leaf);
KALVEX_RECORD_FIELDS(Leaf) {
  f.field(&R::id, "id");
  f.field(&R::label, "label");
}

struct Tree {
  std::string name;
  std::optional<Leaf> leaf;
  std::vector<Leaf> leaves;
  std::map<std::string, std::string> env;
  std::optional<Scope> scope;
  std::vector<std::string> skills;
  friend bool operator==(const Tree&, const Tree&) = default;
};
KALVEX_RECORD(Tree);
KALVEX_RECORD_FIELDS(Tree) {
  f.field(&R::name, "name");
  f.field(&R::leaf, "leaf");
  f.field(&R::leaves, "leaves").defaulted();
  f.field(&R::env, "env").defaulted();
  f.field(&R::scope, "scope");
  f.field(&R::skills, "skills").alias("enabledSkills", "skills_list").defaulted();
}

std::expected<Tree, JsonReadError> read(const char* text) {
  return from_json_object_or_sequence<Tree>(json::parse(text));
}

TEST(SequenceMode, NestedRecordsReadFromArraysAtAnyDepth) {
  const Tree expected{"t", Leaf{"a", std::nullopt}, {Leaf{"b", "B"}, Leaf{"c", std::nullopt}}, {}, std::nullopt, {}};
  for (const char* text : {R"({"name":"t","leaf":["a"],"leaves":[["b","B"],{"id":"c"}]})",
                           R"(["t",{"id":"a","label":null},[{"id":"b","label":"B"},["c",null]]])"}) {
    SCOPED_TRACE(text);
    auto tree = read(text);
    ASSERT_TRUE(tree) << tree.error().to_string();
    EXPECT_EQ(*tree, expected);
  }
  // From a value the caller gives up, the same.
  auto moved = from_json_object_or_sequence<Tree>(json::parse(R"(["t",["a"]])"));
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->leaf, (Leaf{"a", std::nullopt}));
}

TEST(SequenceMode, NamedValuesAlsoReadFromAnObjectWithTheNameAsItsOneKey) {
  for (const char* text : {R"({"name":"t","scope":"workspace"})", R"({"name":"t","scope":{"workspace":null}})"}) {
    auto tree = read(text);
    ASSERT_TRUE(tree) << text;
    EXPECT_EQ(tree->scope, Scope::Workspace);
  }
  // Outside the mode only the string form reads.
  EXPECT_FALSE(from_json<Tree>(json::parse(R"({"name":"t","scope":{"workspace":null}})")));
}

TEST(SequenceMode, FailuresUseTheModesTexts) {
  struct Case {
    const char* text;
    const char* message;
    const char* path;
  };
  const Case cases[] = {
      {"[]", "invalid length 0, expected struct Tree with 6 elements", "$"},
      {R"(["t",null,[],{},null,[],7])", "invalid length 7, expected fewer elements in array", "$"},
      {R"("t")", "invalid type: string \"t\", expected struct Tree", "$"},
      {R"({"name":"t","leaf":[]})", "invalid length 0, expected struct Leaf with 2 elements", "$.leaf"},
      {R"({"name":"t","leaf":7})", "invalid type: integer `7`, expected struct Leaf", "$.leaf"},
      {R"({"name":"t","leaves":null})", "invalid type: null, expected a sequence", "$.leaves"},
      {R"({"name":"t","leaves":{}})", "invalid type: map, expected a sequence", "$.leaves"},
      {R"({"name":"t","env":[]})", "invalid type: sequence, expected a map", "$.env"},
      {R"({"name":"t","env":{"A":1}})", "invalid type: integer `1`, expected a string", "$.env.A"},
      {R"({"name":"t","skills":[],"enabledSkills":[]})", "duplicate field `skills`", "$.skills"},
      {R"({"name":"t","skills":[],"skills_list":[]})", "duplicate field `skills`", "$.skills_list"},
      {R"({"name":"t","scope":"Workspace"})",
       "unknown variant `Workspace`, expected one of `extension-only`, `workspace`", "$.scope"},
      {R"({"name":"t","scope":1})", "invalid type: integer `1`, expected string or map", "$.scope"},
      {R"({"name":"t","scope":{}})", "invalid value: map, expected map with a single key", "$.scope"},
      {R"({"name":"t","scope":{"workspace":null,"full":null}})", "invalid value: map, expected map with a single key",
       "$.scope"},
      {R"({"name":"t","scope":{"workspace":1}})", "invalid type: integer `1`, expected unit", "$.scope.workspace"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto tree = read(c.text);
    ASSERT_FALSE(tree);
    EXPECT_EQ(tree.error().message, c.message);
    EXPECT_EQ(tree.error().path, c.path);
  }
}

TEST(SequenceMode, TheUsualReadersKeepTheirTexts) {
  // An alias beside its key names both outside the mode; containers keep
  // their usual names.
  auto both = from_json<Tree>(json::parse(R"({"name":"t","skills":[],"skills_list":[]})"));
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error().message, "duplicate field `skills` (given as `skills_list`)");
  auto list = from_json<Tree>(json::parse(R"({"name":"t","leaves":{}})"));
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().message, "invalid type: object, expected an array");
  EXPECT_FALSE(from_json<Tree>(json::parse(R"({"name":"t","leaf":["a"]})")));
}

// A record whose refusal of unknown keys names the keys it takes.
struct Spawn {
  std::string name;
  std::optional<std::string> assistant_id;
  friend bool operator==(const Spawn&, const Spawn&) = default;
};
KALVEX_RECORD(Spawn);
KALVEX_RECORD_FIELDS(Spawn) {
  f.field(&R::name, "name");
  f.field(&R::assistant_id, "assistant_id").alias("assistantId");
  f.name_expected_keys();
}

struct Single {
  std::optional<std::string> only;
};
KALVEX_RECORD(Single);
KALVEX_RECORD_FIELDS(Single) {
  f.field(&R::only, "only");
  f.name_expected_keys();
}

struct Envelope {
  std::string method;
  std::optional<json> params;
};
KALVEX_RECORD(Envelope);
KALVEX_RECORD_FIELDS(Envelope) {
  f.field(&R::method, "method");
  f.field(&R::params, "params").last_key_wins();
}

TEST(SequenceMode, ExpectedKeysAreNamedWhenTheRecordAsksForIt) {
  struct Case {
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {R"({"name":"a","model":"m"})", "unknown field `model`, expected one of `name`, `assistantId`, `assistant_id`"},
      {R"({"name":"a","assistant_id":"b","assistantId":"c"})", "duplicate field `assistant_id`"},
      {R"(["a","b","c"])", "invalid length 3, expected fewer elements in array"},
      {R"([])", "invalid length 0, expected struct Spawn with 2 elements"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto read = from_json_object_or_sequence<Spawn>(json::parse(c.text));
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message, c.message);
  }
  auto alias = from_json_object_or_sequence<Spawn>(json::parse(R"({"name":"a","assistantId":"b"})"));
  ASSERT_TRUE(alias);
  EXPECT_EQ(alias->assistant_id, "b");
  // One key, and the usual reader: the same rule.
  auto single = from_json<Single>(json::parse(R"({"other":1})"));
  ASSERT_FALSE(single);
  EXPECT_EQ(single.error().message, "unknown field `other`, expected `only`");
  // Records that skip or plainly refuse unknown keys are unchanged.
  EXPECT_TRUE(from_json_object_or_sequence<Leaf>(json::parse(R"({"id":"a","x":1})")));
}

TEST(SequenceMode, TextReadingRefusesRepeatedKeysOutsideLastKeyWinsFields) {
  auto repeated = from_json_text_object_or_sequence<Envelope>(R"({"method":"a","method":"b"})");
  ASSERT_FALSE(repeated);
  EXPECT_EQ(repeated.error().kind, JsonReadError::Kind::DuplicateKey);
  auto inner = from_json_text_object_or_sequence<Envelope>(R"({"method":"a","params":{"k":1,"k":2}})");
  ASSERT_TRUE(inner) << inner.error().to_string();
  EXPECT_EQ((*inner->params)["k"], 2);
  auto array = from_json_text_object_or_sequence<Envelope>(R"(["m",{"x":true}])");
  ASSERT_TRUE(array);
  EXPECT_EQ(array->method, "m");
  auto syntax = from_json_text_object_or_sequence<Envelope>("{");
  ASSERT_FALSE(syntax);
  EXPECT_EQ(syntax.error().kind, JsonReadError::Kind::Syntax);
}

}  // namespace kalvex::sequence_mode_test
