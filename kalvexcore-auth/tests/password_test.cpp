// bcrypt through libxcrypt, the timed check, the generator and the rules.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <regex>

#include "auth_test_support.hpp"
#include "kalvexcore-auth/password.hpp"

namespace kalvex::auth {
namespace {

TEST(Passwords, HashesAreFreshlySaltedBcrypt2bAtCost12) {
  auto a = hash_password("correct-horse");
  auto b = hash_password("correct-horse");
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(std::regex_match(*a, std::regex(R"(\$2b\$12\$[./A-Za-z0-9]{53})"))) << *a;
  EXPECT_NE(*a, *b);
  EXPECT_EQ(verify_password("correct-horse", *a), true);
  EXPECT_EQ(verify_password("correct-horse", *b), true);
  EXPECT_EQ(verify_password("wrong-horse", *a), false);
}

TEST(Passwords, ReadHashesOfOtherImplementations) {
  // crypt_blowfish's published vector and a $2y$ hash of the same scheme.
  EXPECT_EQ(verify_password("U*U", "$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW"), true);
  EXPECT_EQ(verify_password("U*U*", "$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW"), false);
}

TEST(Passwords, OnlyTheFirstSeventyTwoBytesCount) {
  const std::string base(72, 'x');
  const std::string hash = testing::quick_hash(base + "first-tail");
  EXPECT_EQ(verify_password(base + "other-tail", hash), true);
  EXPECT_EQ(verify_password(base.substr(0, 71), hash), false);
}

TEST(Passwords, AStoredValueThatIsNotBcryptIsAnErrorNotAMismatch) {
  for (const char* bad : {"", "plaintext", "ab", "$2b$12$short", "$2b$99$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW",
                          "$1$abcdefgh$abcdefghijklmnopqrstuv"}) {
    auto r = verify_password("password", bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().kind(), AuthError::Kind::PasswordHash);
  }
  // A NUL byte would silently cut the password short: refused to hash, never matches.
  EXPECT_FALSE(hash_password(std::string("abcdefgh\0tail", 13)));
  EXPECT_EQ(verify_password(std::string("U*U\0x", 5), "$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW"), false);
}

TEST(Passwords, TimedCheckTakesAtLeastFiftyMillisecondsAndKeepsItsAnswer) {
  const std::string hash = testing::quick_hash("correct-horse");  // far quicker than 50 ms
  struct Case {
    std::string password;
    std::string hash;
    std::expected<bool, AuthError::Kind> expected;
  };
  const Case cases[] = {{"correct-horse", hash, true}, {"wrong", hash, false},
                        {"x", "not-bcrypt", std::unexpected(AuthError::Kind::PasswordHash)}};
  for (const auto& c : cases) {
    const auto start = std::chrono::steady_clock::now();
    auto r = kalvex::testkit::run_coroutine(verify_password_timed(c.password, c.hash));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
    if (c.expected) {
      EXPECT_EQ(r, *c.expected);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), c.expected.error());
    }
  }
}

TEST(Passwords, DummyHashIsComputedOnceAndVerifiesNothingUseful) {
  const std::string& a = dummy_hash();
  EXPECT_EQ(&a, &dummy_hash());
  EXPECT_TRUE(std::regex_match(a, std::regex(R"(\$2b\$12\$[./A-Za-z0-9]{53})")));
  EXPECT_EQ(verify_password("", a), false);
}

TEST(Passwords, GeneratedPasswordsHoldEveryCharacterClass) {
  const std::string all = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789!@#$%^&*";
  for (int i = 0; i < 50; ++i) {
    auto p = generate_strong_password(16);
    ASSERT_TRUE(p);
    ASSERT_EQ(p->size(), 16u);
    EXPECT_EQ(p->find_first_not_of(all), std::string::npos);
    EXPECT_NE(p->find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ"), std::string::npos) << *p;
    EXPECT_NE(p->find_first_of("abcdefghijklmnopqrstuvwxyz"), std::string::npos) << *p;
    EXPECT_NE(p->find_first_of("0123456789"), std::string::npos) << *p;
    EXPECT_NE(p->find_first_of("!@#$%^&*"), std::string::npos) << *p;
  }
  EXPECT_EQ(generate_strong_password(2)->size(), 4u);
}

TEST(Validation, PasswordRules) {
  struct Case {
    std::string password;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {"abcdefg", "Password must be at least 8 characters"},
      {"abcdefgx", ""},
      {std::string(128, 'a'), ""},
      {std::string(129, 'a'), "Password must not exceed 128 characters"},
      {"PASSWORD", "Password is too common"},
      {"PassWord", "Password is too common"},
      {"123456789", "Password is too common"},
      {"password1", ""},
      {"0123456789", ""},
      {"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", ""},  // eight 2-byte characters
      {"\xc3\xa9\xc3\xa9\xc3\xa9", "Password must be at least 8 characters"},
  };
  for (const auto& c : cases) {
    auto r = validate_password(c.password);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.password;
    } else {
      EXPECT_EQ(r, std::unexpected(AuthError::password_validation(c.error))) << c.password;
    }
  }
}

TEST(Validation, UsernameRules) {
  struct Case {
    std::string name;
    std::string error;
  };
  const std::string chars = "Username may only contain letters, digits, underscores, and hyphens";
  const std::string edges = "Username must not start or end with a hyphen or underscore";
  const Case cases[] = {
      {"ab", "Username must be at least 3 characters"},
      {std::string(33, 'a'), "Username must not exceed 32 characters"},
      {"a b", chars},
      {"jos\xc3\xa9", chars},
      {"-abc", edges},
      {"abc-", edges},
      {"abc_", edges},
      {"a-b", ""},
      {"A_1", ""},
      {"abc", ""},
  };
  for (const auto& c : cases) {
    auto r = validate_username(c.name);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.name;
    } else {
      EXPECT_EQ(r, std::unexpected(AuthError::username_validation(c.error))) << c.name;
    }
  }
}

}  // namespace
}  // namespace kalvex::auth
