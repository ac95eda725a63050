#include <gtest/gtest.h>

#include "kalvex-compact/compact.hpp"

namespace {

using namespace kalvex_compact;
using kalvex::json;

struct Case {
  const char* name;
  std::string input;
  std::string want;
};

TEST(CompactOutputTest, SafeLevel) {
  const std::vector<Case> cases = {
      {"empty", "", ""},
      {"carriage-return redraws", "progress 1\rprogress 2\rprogress 3\nnext", "progress 3\nnext"},
      {"colours, blanks, blank runs", "\x1b[32mok\x1b[0m  \r\nline\n\n\n\nend\n", "ok\nline\n\nend"},
      {"leading empty lines vanish", "\n\nabc", "abc"},
      {"whitespace-only first line stays one empty line", "  \nabc", "\nabc"},
      {"an unfinished escape stays", "a\x1b[12", "a\x1b[12"},
      {"unicode trailing space", "a\xE3\x80\x80\nb", "a\nb"},
  };
  for (const auto& c : cases) EXPECT_EQ(compact_output(c.input, CompactLevel::Safe), c.want) << c.name;
  const std::string raw = "\x1b[1mA\x1b[0m  \r\n\n\n";
  EXPECT_EQ(compact_output(raw, CompactLevel::Off), raw);
}

TEST(CompactOutputTest, FullLevelFoldsAndCompactsJson) {
  const std::vector<Case> cases = {
      {"identical", "x\nx\nx\nx\nx", "x\n[... 3 identical lines]\nx"},
      {"similar", "Downloading 10%\nDownloading 20%\nDownloading 30%\nDownloading 40%\ndone",
       "Downloading 10%\n[... 2 similar lines]\nDownloading 40%\ndone"},
      {"short prefix counts", "ab\nabc\nabd", "ab\n[... 1 similar lines]\nabd"},
      {"empty lines never group", "a\n\na\n\na\n\na", "a\n\na\n\na\n\na"},
      {"two lines stay", "x\nx", "x\nx"},
      {"json on two lines", "{\"b\": 1,\n \"a\": [1, 2, 3]}", "{\"a\":[1,2,3],\"b\":1}"},
      {"already compact", "{\"a\":1}", "{\"a\":1}"},
      {"json after a prefix", "Result: { \"z\" : 1 , \"y\" : 2 }", "Result: {\"y\":2,\"z\":1}"},
      {"not json", "Result: {broken", "Result: {broken"},
      {"duplicate keys keep the last", "{ \"a\" : 1 , \"a\" : 2 }", "{\"a\":2}"},
  };
  for (const auto& c : cases) EXPECT_EQ(compact_output(c.input, CompactLevel::Full), c.want) << c.name;

  // Indented JSON folds first and then no longer reads as JSON.
  const std::string indented = "[\n  {\n    \"name\": \"alpha\"\n  },\n  {\n    \"name\": \"beta\"\n  },\n"
                               "  {\n    \"name\": \"gamma\"\n  }\n]";
  const auto folded = compact_output(indented, CompactLevel::Full);
  EXPECT_NE(folded.find("similar lines]"), std::string::npos) << folded;

  json big = json::array();
  for (int i = 0; i < 12; ++i) big.push_back(json{{"id", i}, {"v", "value"}});
  auto multi = format_value(big, 0);
  EXPECT_TRUE(multi.starts_with("[\n  {\"id\":0,\"v\":\"value\"},\n  {\"id\":1")) << multi;
  EXPECT_TRUE(multi.ends_with("}\n]"));
  json wide = {{"k", std::string(90, 'x')}};
  EXPECT_EQ(format_value(wide, 1), "{\n    \"k\": \"" + std::string(90, 'x') + "\"\n  }");
}

TEST(CompactOutputTest, ToonTables) {
  const std::vector<Case> cases = {
      {"whole array", R"([{"name":"x,y","id":1},{"name":"z","id":2}])", "[2]{id,name}:\n  1,\"x,y\"\n  2,z"},
      {"inside text", R"(Result: [{"name":"x,y","id":1},{"name":"z","id":2}] (2 rows))",
       "Result: [2]{id,name}:\n  1,\"x,y\"\n  2,z (2 rows)"},
      {"empty string and quotes", R"([{"a":"","b":"say \"hi\"","c":null,"d":true,"e":1.5}])",
       "[1]{a,b,c,d,e}:\n  ,\"say \\\"hi\\\"\",null,true,1.5"},
      {"different members", R"([{"a":1},{"b":2}])", R"([{"a":1},{"b":2}])"},
      {"empty array", "[]", "[]"},
      {"numbers", "[1,2,3]", "[1,2,3]"},
      {"nested", R"([{"a":[1]}])", R"([{"a":[1]}])"},
      {"bracket in a string ends the scan", R"(see [{"a":"]"}] end)", R"(see [{"a":"]"}] end)"},
      {"unclosed", "x [ {", "x [ {"},
      {"no array", "plain", "plain"},
  };
  for (const auto& c : cases) EXPECT_EQ(compact_output_toon(c.input), c.want) << c.name;
}

}  // namespace
