#pragma once
// Checks shared by the API record tests.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "kalvexcore-common/record.hpp"

namespace kalvex::api::record_checks {

// The failure of reading `text` as a T; the test fails if the read succeeds.
template <class T>
JsonReadError read_failure(std::string_view text) {
  auto r = from_json_text<T>(text);
  EXPECT_FALSE(r) << text;
  return r ? JsonReadError{} : r.error();
}

// Every enumerator, in declaration order, is written as its text and read
// back from it, both as a JSON string and as bare text (database columns).
template <class E>
void expect_enum_texts(const std::vector<std::string_view>& texts) {
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const auto value = static_cast<E>(i);
    const std::string quoted = "\"" + std::string(texts[i]) + "\"";
    EXPECT_EQ(to_json_text(value), quoted);
    EXPECT_EQ(enum_text(value), texts[i]);
    auto back = from_json_text<E>(quoted);
    ASSERT_TRUE(back) << texts[i];
    EXPECT_EQ(*back, value);
    EXPECT_EQ(enum_from_text<E>(texts[i]), value) << texts[i];
  }
}

}  // namespace kalvex::api::record_checks
