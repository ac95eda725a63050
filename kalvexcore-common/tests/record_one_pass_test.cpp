// The one-pass reader (from_json_text with TextReadOptions): wherever the
// whole-tree reader's rules hold it gives the same value or the same failure;
// it differs where the platforms' readers ask it to: undeclared keys skipped
// however often they come, records named "struct X", depth limits by option.
#include <gtest/gtest.h>

#include <string>

#include "record_fixtures.hpp"

namespace kalvex::fixtures {
namespace {

using Kind = JsonReadError::Kind;

template <class T>
void expect_same_as_tree(const std::string& text) {
  auto tree = from_json_text<T>(text);
  auto one = from_json_text<T>(text, TextReadOptions{});
  ASSERT_EQ(tree.has_value(), one.has_value())
      << text << ": " << (tree ? one.error().to_string() : tree.error().to_string());
  if (tree) {
    EXPECT_EQ(*tree, *one) << text;
  } else {
    EXPECT_EQ(tree.error().kind, one.error().kind) << text << ": " << one.error().to_string();
    EXPECT_EQ(tree.error().path, one.error().path) << text << ": " << one.error().to_string();
  }
}

TEST(OnePassRead, AgreesWithTheTreeReader) {
  for (const char* text : {
           R"({"id":"a","extra":null})",
           R"({"id":"a","note":"n","title":null,"tags":["x","y"],"env":{"A":"1","B":"2"},"enabled":false,)"
           R"("args":null,"items":[{"name":"i","count":3},{"name":"j"}],"color":"dark-blue","extra":{"k":[1,2]},)"
           R"("labels":[]})",
           R"( {"extra":[1,{"a":null}],"id":"b","unknown":{"deep":[[[{}]]]}} )",
           R"({"id":"a"})",                                  // missing required "extra"
           R"({"id":1,"extra":0})",                          // wrong type
           R"({"id":"a","extra":0,"tags":null})",            // defaulted: null fails
           R"({"id":"a","extra":0,"items":[{"name":"i"},{"count":1}]})",  // missing, in a list
           R"({"id":"a","extra":0,"items":[{"name":"i","count":-1}]})",   // out of range
           R"({"id":"a","extra":0,"env":{"A":1}})",          // map value of the wrong type
           R"({"id":"a","extra":0,"color":"green"})",        // unknown enum text
           R"({"id":"a","extra":0,"id":"b"})",               // declared key twice
           R"({"id":"a","extra":0} x)",                      // trailing characters
           R"({"id":"a","extra":0)",                         // cut short
           R"([])",
       }) {
    expect_same_as_tree<Sample>(text);
  }
  for (const char* text : {R"({"u8":255,"i8":-128,"u64":18446744073709551615,"i64":-9223372036854775808})",
                           R"({"u8":256})", R"({"i32":2147483648})", R"({"u32":1.0})", R"({"u16":"7"})",
                           R"({"real":1e3,"i16":-32768})"}) {
    expect_same_as_tree<Numbers>(text);
  }
  for (const char* text : {R"({"agentName":"b","name":"a","role":"lead"})", R"({"slotId":"s","name":"n","role":"leader"})"})
    expect_same_as_tree<Member>(text);
  for (const char* text : {R"({"name":"a","model":"m"})", R"({"name":"a","other":1})"}) expect_same_as_tree<Strict>(text);
  for (const char* text : {R"({"avatar":null,"limit":3})", R"({"avatar":"x"})", R"({"limit":null,"name":null})"})
    expect_same_as_tree<Change>(text);
  // Unions and other types read from a value of their piece of the text.
  for (const char* text : {R"({"id":"s","transport":{"type":"stdio","command":"c","args":["a"]}})",
                           R"({"id":"s","transport":{"url":"u","type":"http"},"fallback":null})",
                           R"({"id":"s","transport":{"type":"stdio","command":"c","extra":1}})",
                           R"({"id":"s","transport":{"type":"ftp"}})"}) {
    expect_same_as_tree<Server>(text);
  }
  for (const char* text : {R"({"id":"a","data":{"k":1,"k":2},"strict":{"q":[1]}})",
                           R"({"id":"a","data":[{"x":{"k":1,"k":[{"q":1,"q":2}]}}]})",
                           R"({"id":"a","data":0,"strict":{"k":1,"k":2}})"}) {
    expect_same_as_tree<Tolerant>(text);
  }
}

TEST(OnePassRead, UndeclaredKeysAreSkippedHoweverOftenAndWhateverTheyHold) {
  auto r = from_json_text<Sample>(
      R"({"x":1,"id":"a","x":{"y":1,"y":2},"extra":0,"x":[{"z":1,"z":1}],"items":[{"name":"i","k":1,"k":2}]})",
      TextReadOptions{});
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->id, "a");
  ASSERT_EQ(r->items.size(), 1u);
  EXPECT_EQ(r->items[0].name, "i");
  // The tree reader refuses the same text.
  EXPECT_FALSE(from_json_text<Sample>(R"({"x":1,"id":"a","x":2,"extra":0})"));
  // A declared key twice still fails, in a nested record too, with its path.
  auto twice = from_json_text<Sample>(R"({"id":"a","extra":0,"items":[{"name":"i"},{"name":"j","name":"k"}]})",
                                      TextReadOptions{});
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().kind, Kind::DuplicateKey);
  EXPECT_EQ(twice.error().path, "$.items[1].name");
  EXPECT_EQ(twice.error().message, "duplicate field `name`");
  // So does a key given twice inside a value read whole, unless its field keeps the last.
  auto inside = from_json_text<Tolerant>(R"({"id":"a","data":0,"strict":{"k":{"m":1,"m":2}}})", TextReadOptions{});
  ASSERT_FALSE(inside);
  EXPECT_EQ(inside.error().path, "$.strict.k.m");
  auto last = from_json_text<Tolerant>(R"({"id":"a","data":{"k":{"m":1,"m":2}}})", TextReadOptions{});
  ASSERT_TRUE(last) << last.error().to_string();
  EXPECT_EQ(last->data, json::parse(R"({"k":{"m":2}})"));
}

TEST(OnePassRead, RecordsGivenAsAnythingElseNameTheRecord) {
  struct Case {
    const char* text;
    const char* path;
    const char* message;
  };
  for (const auto& tc : {
           Case{R"("text")", "$", "invalid type: string \"text\", expected struct Sample"},
           Case{"null", "$", "invalid type: null, expected struct Sample"},
           Case{"[1]", "$", "invalid type: array, expected struct Sample"},
           Case{R"({"id":"a","extra":0,"items":[7]})", "$.items[0]", "invalid type: integer `7`, expected struct Item"},
           Case{R"({"id":"a","extra":0,"items":{}})", "$.items", "invalid type: object, expected an array"},
           Case{R"({"id":"a","extra":0,"env":[]})", "$.env", "invalid type: array, expected an object"},
       }) {
    auto r = from_json_text<Sample>(tc.text, TextReadOptions{});
    ASSERT_FALSE(r) << tc.text;
    EXPECT_EQ(r.error().kind, Kind::WrongType) << tc.text;
    EXPECT_EQ(r.error().path, tc.path) << tc.text;
    EXPECT_EQ(r.error().message, tc.message) << tc.text;
  }
}

std::string nested(std::size_t levels, const std::string& inner = "{}") {
  std::string text;
  for (std::size_t i = 1; i < levels; ++i) text += R"({"kids":[)";
  text += inner;
  for (std::size_t i = 1; i < levels; ++i) text += "]}";
  return text;
}

TEST(OnePassRead, DepthLimits) {
  // Nest n levels: each "kids" adds an array and an object, so k records make 2k - 1 levels.
  const TextReadOptions limit{.max_depth = 9};
  EXPECT_TRUE(from_json_text<Nest>(nested(5), limit));  // 9 levels
  auto deep = from_json_text<Nest>(nested(6), limit);   // 11
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().kind, Kind::TooDeep);
  EXPECT_EQ(deep.error().message, "nesting deeper than 9 levels");
  EXPECT_EQ(deep.error().path, "$.kids[0].kids[0].kids[0].kids[0].kids");
  // Skipped values count unless told otherwise.
  const std::string skipped = nested(4, R"({"junk":[[[[[[[[[[1]]]]]]]]]]})");
  EXPECT_FALSE(from_json_text<Nest>(skipped, limit));
  auto free = from_json_text<Nest>(skipped, TextReadOptions{.max_depth = 9, .limit_skipped = false});
  EXPECT_TRUE(free) << free.error().to_string();
  // Far past the tree parser's own limit: a skipped value costs no stack.
  const std::string huge = R"({"junk":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
  EXPECT_TRUE(from_json_text<Nest>(huge, TextReadOptions{.max_depth = 2, .limit_skipped = false}));
  EXPECT_EQ(from_json_text<Nest>(huge, TextReadOptions{}).error().kind, Kind::TooDeep);
}

TEST(OnePassRead, FailuresLeaveNoPartialValueAndSyntaxHasItsOffset) {
  auto r = from_json_text<Sample>(R"({"id":"a","extra":0,"tags":["x",]})", TextReadOptions{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Kind::Syntax);
  ASSERT_TRUE(r.error().offset);
  EXPECT_EQ(*r.error().offset, 32u);
  EXPECT_EQ(r.error().path, "$.tags");
  auto trailing = from_json_text<Item>("{\"name\":\"n\"} \t\r\n", TextReadOptions{});
  EXPECT_TRUE(trailing);
  EXPECT_FALSE(from_json_text<Item>(R"({"name":"n"}{})", TextReadOptions{}));
}

TEST(OnePassRead, MessagesCanEndWithWhereReadingStopped) {
  struct Case {
    std::string text;
    const char* message;
  };
  const TextReadOptions placed{.position_in_message = true};
  for (const auto& tc : {
           Case{"{\"id\":\"a\",\n\"extra\":0,\n \"id\":\"b\"}", "duplicate field `id` at line 3 column 5"},
           Case{R"({"id":"a"})", "missing field `extra` at line 1 column 10"},
           Case{"{\"id\":\"a\",\"extra\":0,\r\n\"items\":[{\"name\":7}]}",
                "invalid type: integer `7`, expected a string at line 2 column 18"},
           Case{"{\"id\":\"a\",\"extra\":0}\n x",
                "expected end of input at line 2 column 2"},
           // A refused number ends where its last digit is, whatever byte
           // the parser read past it to find that end, or at the end of the text.
           Case{R"({"id":7})", "expected a string at line 1 column 7"},
           Case{R"({"id":7-})", "expected a string at line 1 column 7"},
           Case{R"({"id":7+})", "expected a string at line 1 column 7"},
           Case{R"({"id":7.5.})", "expected a string at line 1 column 9"},
           Case{R"({"id":7e1e})", "expected a string at line 1 column 9"},
           Case{R"({"id":"a","extra":0,"items":[{"name":17)", "expected a string at line 1 column 39"},
       }) {
    auto r = from_json_text<Sample>(tc.text, placed);
    ASSERT_FALSE(r) << tc.text;
    EXPECT_TRUE(r.error().message.ends_with(tc.message)) << tc.text << ": " << r.error().message;
    EXPECT_FALSE(r.error().message.starts_with("parse error at")) << r.error().message;
  }
  // Without the option the message is the reader's alone.
  EXPECT_EQ(from_json_text<Sample>(R"({"id":"a"})", TextReadOptions{}).error().message, "missing field `extra`");
}

}  // namespace
}  // namespace kalvex::fixtures
