#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kalvexcore-common/record.hpp"
#include "kalvexcore-common/text.hpp"

// Hand-written JSON forms plug into the layer through a Codec specialisation:
// here an untagged "string or object" that is only written, and a member entry
// that is read through a looser record and then checked.
namespace kalvex::custom_fixtures {

struct Model {
  std::string id;
  std::optional<std::string> name;
};

struct ModelObject {
  std::string id;
  std::string name;
};
KALVEX_RECORD(ModelObject);

struct Catalog {
  std::vector<Model> models;
};
KALVEX_RECORD(Catalog);

struct MemberInput {
  std::string name;
  std::string assistant_id;  // trimmed, never blank
};

struct MemberForm {
  std::string name;
  std::optional<std::string> assistant_id;
};
KALVEX_RECORD(MemberForm);

struct CreateTeam {
  std::string name;
  std::vector<MemberInput> agents;
};
KALVEX_RECORD(CreateTeam);

}  // namespace kalvex::custom_fixtures

namespace kalvex::record {

template <>
struct Codec<custom_fixtures::Model> {
  static void write(const custom_fixtures::Model& m, std::string& out) {
    if (!m.name) return write_string(m.id, out);
    append_json_text(custom_fixtures::ModelObject{m.id, *m.name}, out);
  }
  static void to_value(const custom_fixtures::Model& m, json& out) {
    out = m.name ? to_json_value(custom_fixtures::ModelObject{m.id, *m.name}) : json(m.id);
  }
};

template <>
struct Codec<custom_fixtures::MemberInput> {
  static bool read(const json& v, custom_fixtures::MemberInput& out, ReadCtx& c) {
    custom_fixtures::MemberForm form;
    if (!Codec<custom_fixtures::MemberForm>::read(v, form, c)) return false;
    const std::string_view id = form.assistant_id ? text::trim(*form.assistant_id) : "";
    if (id.empty()) {
      c.fail(JsonReadError::Kind::MissingField, "missing field `assistant_id`");
      c.at_key("assistant_id");
      return false;
    }
    out.name = std::move(form.name);
    out.assistant_id = std::string(id);
    return true;
  }
};

}  // namespace kalvex::record

namespace kalvex::custom_fixtures {

KALVEX_RECORD_FIELDS(ModelObject) {
  f.field(&R::id, "id");
  f.field(&R::name, "name");
}
KALVEX_RECORD_FIELDS(Catalog) { f.field(&R::models, "models"); }
KALVEX_RECORD_FIELDS(MemberForm) {
  f.deny_unknown_keys();
  f.field(&R::name, "name");
  f.field(&R::assistant_id, "assistant_id");
}
KALVEX_RECORD_FIELDS(CreateTeam) {
  f.field(&R::name, "name");
  f.field(&R::agents, "agents");
}

namespace {

TEST(CustomCodec, UntaggedFormIsWrittenByBothWriters) {
  const Catalog c{{{"gpt", std::nullopt}, {"opus", "Opus"}}};
  EXPECT_EQ(to_json_text(c), R"({"models":["gpt",{"id":"opus","name":"Opus"}]})");
  EXPECT_EQ(dump_json(to_json_value(c)), R"({"models":["gpt",{"id":"opus","name":"Opus"}]})");
}

TEST(CustomCodec, ReadThroughALooserRecordThenChecked) {
  auto ok = from_json_text<CreateTeam>(R"({"name":"t","agents":[{"name":"a","assistant_id":"  word-creator "}]})");
  ASSERT_TRUE(ok) << ok.error().to_string();
  EXPECT_EQ(ok->agents[0].assistant_id, "word-creator");

  struct Case {
    const char* text;
    JsonReadError::Kind kind;
    const char* path;
  };
  const Case cases[] = {
      {R"({"name":"t","agents":[{"name":"a","assistant_id":"x"},{"name":"b"}]})", JsonReadError::Kind::MissingField,
       "$.agents[1].assistant_id"},
      {R"({"name":"t","agents":[{"name":"a","assistant_id":" \t"}]})", JsonReadError::Kind::MissingField,
       "$.agents[0].assistant_id"},
      {R"({"name":"t","agents":[{"name":"a","assistant_id":"x","backend":"acp"}]})",
       JsonReadError::Kind::UnknownField, "$.agents[0].backend"},
      {R"({"name":"t","agents":[{"assistant_id":"x"}]})", JsonReadError::Kind::MissingField, "$.agents[0].name"},
  };
  for (const auto& tc : cases) {
    auto r = from_json_text<CreateTeam>(tc.text);
    ASSERT_FALSE(r) << tc.text;
    EXPECT_EQ(r.error().kind, tc.kind) << r.error().to_string();
    EXPECT_EQ(r.error().path, tc.path) << r.error().to_string();
  }
}

TEST(CustomCodecDeathTest, WritingAReadOnlyFieldIsADeclarationFault) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const CreateTeam t{"t", {{"a", "x"}}};
  EXPECT_DEATH(to_json_text(t), "record CreateTeam, field \"agents\": the field's type cannot be written");
}

}  // namespace
}  // namespace kalvex::custom_fixtures
