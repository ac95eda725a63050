#include <gtest/gtest.h>

#include <string>

#include "record_fixtures.hpp"

namespace kalvex::fixtures {
namespace {

Sample full_sample() {
  Sample s;
  s.id = "a";
  s.note = "n";
  s.title = "t";
  s.tags = {"x", "y"};
  s.env = {{"B", "2"}, {"A", "1"}};
  s.enabled = false;
  s.args = {"--x"};
  s.items = {{"i", 7}};
  s.color = Color::DarkBlue;
  s.extra = json::parse(R"({"z":1,"a":[null,{"d":1,"c":2}]})");
  s.labels = {"l"};
  return s;
}

TEST(RecordWrite, IndentedTextInPiecesIsTheWholeTextCutUp) {
  std::string long_string = "\"";
  for (int i = 0; i < 3000; ++i) long_string += i % 50 == 0 ? "a\\\"b\\\\\\n\xC3\xA9" : "plain text ";
  long_string += "\"";
  const std::string texts[] = {
      "{}",
      R"({"a":[],"b":{},"c":[1,{"d":"x,y:{z}"}],"e":"q\"uo\\te"})",
      R"([[[{"deep":[true,false,null]}]],"\u001f"])",
      R"({"text":)" + long_string + R"(,"after":[1,2]})",
  };
  EXPECT_EQ(indent_json_text(texts[1]), "{\n  \"a\": [],\n  \"b\": {},\n  \"c\": [\n    1,\n    {\n      \"d\": "
                                        "\"x,y:{z}\"\n    }\n  ],\n  \"e\": \"q\\\"uo\\\\te\"\n}");
  // Strings are copied as they are, escapes and all.
  EXPECT_NE(indent_json_text(texts[3]).find(long_string + ",\n  \"after\""), std::string::npos);
  for (const std::string& compact : texts) {
    const std::string whole = indent_json_text(compact);
    for (const std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{7}, std::size_t{64}, std::size_t{4096},
                                    std::size_t{64 * 1024}}) {
      SCOPED_TRACE(testing::Message() << "piece=" << piece << " text=" << compact.substr(0, 40));
      std::string joined;
      std::size_t calls = 0;
      EXPECT_TRUE(indent_json_text(
          compact,
          [&](std::string_view p) {
            EXPECT_FALSE(p.empty());
            ++calls;
            joined.append(p);
            return true;
          },
          piece));
      EXPECT_EQ(joined, whole);
      // Pieces are about the size asked for, not one per byte of a long run.
      EXPECT_LE(calls, whole.size() / piece + 1);
    }
  }
  // A sink that refuses ends the writing: nothing more is handed to it.
  std::size_t calls = 0;
  EXPECT_FALSE(indent_json_text(texts[3], [&](std::string_view) { return ++calls < 3; }, 64));
  EXPECT_EQ(calls, 3u);
}

TEST(RecordWrite, LayoutOfTextFedInPiecesIsTheLayoutOfTheWhole) {
  // Cut at every place (and at every pair of places in the short ones): an
  // escape, a string, an empty container or a key may be split.
  const std::string texts[] = {
      R"({"a":[],"b":{},"c":[1,{"d":"x,y:{z}"}],"e":"q\"uo\\te","f":"\\"})",
      R"([[[{}]],{"k":[[]]},"\u001f\\\"",[{"":""}]])",
  };
  for (const std::string& compact : texts) {
    const std::string whole = indent_json_text(compact);
    for (std::size_t a = 0; a <= compact.size(); ++a) {
      for (std::size_t b = a; b <= compact.size(); ++b) {
        std::string joined;
        JsonLayout layout([&](std::string_view p) {
          joined.append(p);
          return true;
        }, 3);
        layout.feed(compact.substr(0, a));
        layout.feed(compact.substr(a, b - a));
        layout.feed(compact.substr(b));
        ASSERT_TRUE(layout.finish());
        ASSERT_EQ(joined, whole) << "cut at " << a << " and " << b << " of " << compact;
      }
    }
  }
}

TEST(RecordWrite, ARecordWrittenIndentedInPiecesIsItsIndentedText) {
  // Strings longer than a piece, and more of them than fit one.
  Sample s = full_sample();
  std::string note;
  for (int i = 0; note.size() < 300 * 1024; ++i) note += i % 101 == 0 ? "x\"\\\n\xC3\xA9" : "plain text ";
  s.note = note;
  for (int i = 0; i < 5000; ++i) s.tags.push_back("tag number " + std::to_string(i) + " with some words in it");
  const std::string expected = indent_json_text(to_json_text(s));
  std::string joined;
  std::size_t calls = 0;
  EXPECT_TRUE(write_indented_json(s, [&](std::string_view p) {
    ++calls;
    joined.append(p);
    return true;
  }));
  EXPECT_EQ(joined, expected);
  EXPECT_GT(calls, 4u);
  // One that refuses stops the writing early.
  calls = 0;
  EXPECT_FALSE(write_indented_json(s, [&](std::string_view) { return ++calls < 2; }));
  EXPECT_EQ(calls, 2u);
}

TEST(RecordWrite, TextFollowsDeclarationOrder) {
  EXPECT_EQ(to_json_text(full_sample()),
            R"({"id":"a","note":"n","title":"t","tags":["x","y"],"env":{"A":"1","B":"2"},"enabled":false,)"
            R"("args":["--x"],"items":[{"name":"i","count":7}],"color":"dark-blue",)"
            R"("extra":{"a":[null,{"c":2,"d":1}],"z":1},"labels":["l"]})");
}

TEST(RecordWrite, ValueSortsKeysOfEveryObject) {
  EXPECT_EQ(dump_json(to_json_value(full_sample())),
            R"({"args":["--x"],"color":"dark-blue","enabled":false,"env":{"A":"1","B":"2"},)"
            R"("extra":{"a":[null,{"c":2,"d":1}],"z":1},"id":"a","items":[{"count":7,"name":"i"}],)"
            R"("labels":["l"],"note":"n","tags":["x","y"],"title":"t"})");
}

TEST(RecordWrite, AbsentOptionalsAreLeftOutOrNullAsDeclared) {
  Sample s;
  s.id = "a";
  // note: left out; title: null; lists and maps with defaults: always; labels: left out when empty.
  EXPECT_EQ(to_json_text(s),
            R"({"id":"a","title":null,"tags":[],"env":{},"enabled":true,"args":[],"items":[],"extra":null})");
  EXPECT_EQ(dump_json(to_json_value(s)),
            R"({"args":[],"enabled":true,"env":{},"extra":null,"id":"a","items":[],"tags":[],"title":null})");
}

TEST(RecordWrite, BothWritersRoundTrip) {
  const Sample s = full_sample();
  auto from_text = from_json_text<Sample>(to_json_text(s));
  ASSERT_TRUE(from_text) << from_text.error().to_string();
  EXPECT_EQ(*from_text, s);
  auto from_value = from_json<Sample>(to_json_value(s));
  ASSERT_TRUE(from_value);
  EXPECT_EQ(*from_value, s);
}

TEST(RecordWrite, ThreeStateFieldsWriteOnlyWhatChanges) {
  Change c;
  EXPECT_EQ(to_json_text(c), "{}");
  c.avatar = Patch<std::string>::clear();
  c.limit = Patch<std::uint32_t>::set(3);
  c.name = "n";
  EXPECT_EQ(to_json_text(c), R"({"name":"n","avatar":null,"limit":3})");
  auto back = from_json_text<Change>(to_json_text(c));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, c);
}

TEST(RecordWrite, UnionTagComesFirst) {
  Server s;
  s.id = "s";
  s.transport = Stdio{"ls", {"-l"}};
  s.fallback = Http{"http://x", {{"K", "v"}}};
  EXPECT_EQ(to_json_text(s),
            R"({"id":"s","transport":{"type":"stdio","command":"ls","args":["-l"]},)"
            R"("fallback":{"type":"http","url":"http://x","headers":{"K":"v"}}})");
  EXPECT_EQ(dump_json(to_json_value(s)),
            R"({"fallback":{"headers":{"K":"v"},"type":"http","url":"http://x"},"id":"s",)"
            R"("transport":{"args":["-l"],"command":"ls","type":"stdio"}})");
  EXPECT_EQ(to_json_text(Transport{Nothing{}}), R"({"type":"none"})");
}

TEST(RecordWrite, EnumReadThroughAliasWritesItsText) {
  auto m = from_json_text<Member>(R"({"name":"n","role":"leader"})");
  ASSERT_TRUE(m);
  EXPECT_EQ(to_json_text(*m), R"({"slot_id":"","name":"n","role":"lead"})");
}

TEST(RecordWrite, NumbersKeepWidthAndSign) {
  Numbers n;
  n.u64 = 18446744073709551615ull;
  n.i64 = std::numeric_limits<std::int64_t>::min();
  n.i8 = -5;
  n.u8 = 200;
  n.real = 1.0;
  EXPECT_EQ(to_json_text(n),
            R"({"u8":200,"u64":18446744073709551615,"i8":-5,"i64":-9223372036854775808,"real":1.0})");
  const json v = to_json_value(n);
  EXPECT_TRUE(v["u64"].is_number_unsigned());
  EXPECT_EQ(dump_json(v), R"({"i64":-9223372036854775808,"i8":-5,"real":1.0,"u64":18446744073709551615,"u8":200})");
  n = Numbers{};
  n.real = 0.1;
  EXPECT_EQ(to_json_text(n), R"({"real":0.1})");
}

// The direct text writer and the JSON library must agree on string escapes,
// so that a record reads back the same whichever writer produced it.
TEST(RecordWrite, StringEscapesMatchTheJsonLibrary) {
  std::vector<std::string> samples = {"plain", "quote \" and \\ backslash", "tab\tnew\nline\rcr", "é ü 日本 🙂",
                                      "slash / stays", std::string("nul\0byte", 8), "del\x7f"};
  std::string controls;
  for (char ch = 1; ch < 0x20; ++ch) controls += ch;
  samples.push_back(controls);
  for (const auto& s : samples) {
    std::string out;
    record::write_string(s, out);
    EXPECT_EQ(out, json(s).dump()) << s;
    EXPECT_EQ(parse_json(out)->get<std::string>(), s);
  }
}

// Plain text is passed a block at a time: a byte that needs escaping or
// checking must be seen wherever it falls in a block and in the last bytes.
TEST(RecordWrite, EveryByteOfALongStringIsWrittenWhereverItFalls) {
  struct Insert {
    std::string bytes;
    std::string written;  // between the quotes
  };
  const std::vector<Insert> inserts{
      {"\"", "\\\""}, {"\\", "\\\\"},     {"\n", "\\n"},        {"\x01", "\\u0001"},
      {"\x1f", "\\u001f"}, {"\x7f", "\x7f"},     {"\xc3\xa9", "\xc3\xa9"}, {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
      {"\xff", "\xEF\xBF\xBD"}, {"\xc3", "\xEF\xBF\xBD"},
  };
  for (std::size_t total : {std::size_t{9}, std::size_t{16}, std::size_t{23}, std::size_t{33}, std::size_t{47}}) {
    for (std::size_t at = 0; at <= total; ++at) {
      for (const auto& insert : inserts) {
        const std::string before(at, 'a');
        const std::string after(total - at, 'b');
        std::string out;
        record::write_string(before + insert.bytes + after, out);
        EXPECT_EQ(out, "\"" + before + insert.written + after + "\"") << "at " << at << " of " << total;
      }
    }
  }
}

TEST(RecordWrite, BytesThatAreNotUtf8BecomeReplacementCharacters) {
  Item item{"bad\xff\xfe end \xc3", 1};
  const std::string text = to_json_text(item);
  EXPECT_EQ(text, "{\"name\":\"bad\xEF\xBF\xBD\xEF\xBF\xBD end \xEF\xBF\xBD\",\"count\":1}");
  EXPECT_TRUE(parse_json(text).has_value());
  // Overlong forms and surrogates are not UTF-8 either.
  std::string out;
  record::write_string("\xc0\xaf\xed\xa0\x80", out);
  EXPECT_TRUE(parse_json(out).has_value()) << out;
}

TEST(RecordWrite, AppendsToExistingText) {
  std::string out = "[";
  append_json_text(Item{"a", 1}, out);
  out += ",";
  append_json_text(std::vector<Item>{}, out);
  out += "]";
  EXPECT_EQ(out, R"([{"name":"a","count":1},[]])");
}

}  // namespace
}  // namespace kalvex::fixtures
