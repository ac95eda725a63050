#include <gtest/gtest.h>

#include "kalvex-skills/substitution.hpp"

namespace {

using namespace kalvex_skills;
using Words = std::vector<std::string>;

TEST(ParseArguments, Table) {
  struct Case {
    std::string text;
    Words words;
  };
  const Case cases[] = {
      {"", {}},
      {"   ", {}},
      {"a b\tc", {"a", "b", "c"}},
      {"\"two words\" x", {"two words", "x"}},
      {"'say \"hi\"'", {"say \"hi\""}},
      {"\"it's\"", {"it's"}},
      {"x\ny", {"x\ny"}},
      {"ab\"c d\"e", {"abc de"}},
      {"\"\" ''", {}},
      {"'open quote runs", {"open quote runs"}},
      {"back\\slash", {"back\\slash"}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_arguments(c.text), c.words) << c.text;
}

TEST(SubstituteArguments, Table) {
  struct Case {
    std::string content;
    std::optional<std::string> args;
    Words names;
    std::string out;
  };
  const Case cases[] = {
      {"Open $file in $mode.", "main.rs fast", {"file", "mode"}, "Open main.rs in fast."},
      {"$file_name $file[0] $file", "main.rs", {"file"}, "$file_name $file[0] main.rs"},
      {"$0-$1", "a b", {}, "a-b"},
      {"$0$1", "a b", {}, "a$1"},
      {"$ARGUMENTS[1]|$ARGUMENTS[5]|", "a b", {}, "b||"},
      {"$5.", "a b", {}, "."},
      {"$2x", "a b c", {}, "$2x\n\nARGUMENTS: a b c"},
      {"$99999999999999999999999 end", "a", {}, " end"},
      {"$\u0663 end", "a b c d", {}, " end"},        // an Arabic-Indic digit: matched, never a number
      {"$file\u00e9 $file", "v", {"file"}, "$file\u00e9 v"},  // é is a word character
      {"all: $ARGUMENTS", " x  y ", {}, "all:  x  y "},
      {"no placeholder", "  x  ", {}, "no placeholder\n\nARGUMENTS:   x  "},
      {"$0 $ARGUMENTS", "", {}, " "},
      {"$ARGUMENTS $0", std::nullopt, {}, "$ARGUMENTS $0"},
      {"$1", "a b", {"1"}, "b"},  // a digit name is left to the positional step
      {"$a", "$b x", {"a", "b"}, "x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(substitute_arguments(c.content, c.args, c.names, std::nullopt, std::nullopt), c.out) << c.content;
  }
}

TEST(SubstituteArguments, FolderAndSessionAreReplacedWithoutArguments) {
  EXPECT_EQ(substitute_arguments("${KALVEX_SKILL_DIR}/x ${KALVEX_SESSION_ID} $0", std::nullopt, {}, "/s", "id1"),
            "/s/x id1 $0");
  EXPECT_EQ(substitute_arguments("${KALVEX_SKILL_DIR}", std::nullopt, {}, std::nullopt, std::nullopt),
            "${KALVEX_SKILL_DIR}");
}

}  // namespace
