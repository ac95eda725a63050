// Credentials in outside texts: the values a call used, Bearer and Basic
// credentials, and URL user information are masked; ordinary words are not.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kalvexcore-common/secret_mask.hpp"

namespace kalvex::secrets {
namespace {

TEST(SecretMask, MasksKnownValuesAndCredentialForms) {
  const std::vector<std::string> known{"k-123456789", "aws/SECRET+key", "FwoGZXIvYXdzEJr//session=", "abc"};
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      // The vendor's echo of the key, in any surrounding.
      {"Incorrect API key provided: Bearer k-123456789", "Incorrect API key provided: Bearer [redacted]"},
      {R"({"error":{"message":"key k-123456789 is invalid","key":"k-123456789"}})",
       R"({"error":{"message":"key [redacted] is invalid","key":"[redacted]"}})"},
      {"prefixk-123456789suffix", "prefix[redacted]suffix"},
      {"secret aws/SECRET+key token FwoGZXIvYXdzEJr//session=", "secret [redacted] token [redacted]"},
      // Bearer credentials not given as known, any case.
      {"authorization: bearer eyJhbGciOi.eyJzdWIi.c2lnbmF0dXJl", "authorization: bearer [redacted]"},
      {"BEARER\tsk-ant-api03-abcdef", "BEARER\t[redacted]"},
      // Basic credentials: Base64 of user:password.
      {"Authorization: Basic dXNlcjpwYXNzd29yZA==", "Authorization: Basic [redacted]"},
      {"https://alice:hunter2@proxy.example:8080/v1 refused", "https://alice:[redacted]@proxy.example:8080/v1 refused"},
      {"fetch http://ghp_token123@git.example/x", "fetch http://[redacted]@git.example/x"},
      // Left alone: ordinary words, short tokens, '@' outside the authority,
      // short known values.
      {"invalid bearer token", "invalid bearer token"},
      {"Basic authentication failed", "Basic authentication failed"},
      {"Basic dXNlcg==", "Basic dXNlcg=="},
      {"https://api.example/v1?user=a@b.example", "https://api.example/v1?user=a@b.example"},
      {"abc is not masked", "abc is not masked"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(mask(c.in, known), c.out);
  }
}

TEST(SecretMask, ALongerSecretHoldingAShorterOneIsMaskedWholeAndInPlaceReportsAChange) {
  const std::vector<std::string> known{"secret", "secret-and-more"};
  EXPECT_EQ(mask("x secret-and-more y secret", known), "x [redacted] y [redacted]");
  std::string text = "nothing to see";
  EXPECT_FALSE(mask_in_place(text, known));
  EXPECT_EQ(text, "nothing to see");
  text = "a secret here";
  EXPECT_TRUE(mask_in_place(text, known));
  EXPECT_EQ(text, "a [redacted] here");
  // A key that is itself the mask's text does not loop.
  const std::vector<std::string> odd{"[redacted]x"};
  EXPECT_EQ(mask("[redacted]x[redacted]x", odd), "[redacted][redacted]");
}

}  // namespace
}  // namespace kalvex::secrets
