#include "kalvexcore-common/secret_mask.hpp"

#include <algorithm>
#include <vector>

#include "kalvexcore-common/base64.hpp"

namespace kalvex::secrets {
namespace {

constexpr std::size_t kMinBearerLength = 8;

bool is_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// The characters of an RFC 6750 b64token.
bool is_token_char(char c) {
  return is_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '+' || c == '/' || c == '=';
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool word_at(std::string_view text, std::size_t at, std::string_view word, bool any_case) {
  if (at + word.size() > text.size()) return false;
  if (at > 0 && is_alnum(text[at - 1])) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    const char c = text[at + i];
    if (any_case ? lower(c) != word[i] : c != word[i]) return false;
  }
  return true;
}

bool is_basic_credential(std::string_view token) {
  const auto bytes = base64::decode(token);
  return bytes && std::find(bytes->begin(), bytes->end(), static_cast<std::uint8_t>(':')) != bytes->end();
}

// Masks the token after each "Bearer" / "Basic" scheme word.
bool mask_schemes(std::string& text) {
  bool changed = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool bearer = word_at(text, i, "bearer", true);
    const bool basic = !bearer && word_at(text, i, "Basic", false);
    if (!bearer && !basic) continue;
    std::size_t at = i + (bearer ? 6 : 5);
    const std::size_t gap = at;
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
    if (at == gap) continue;
    std::size_t end = at;
    while (end < text.size() && is_token_char(text[end])) ++end;
    const std::string_view token = std::string_view(text).substr(at, end - at);
    const bool secret = bearer ? token.size() >= kMinBearerLength : is_basic_credential(token);
    if (!secret) continue;
    text.replace(at, end - at, kMask);
    i = at + kMask.size() - 1;
    changed = true;
  }
  return changed;
}

// Masks the user information of every "scheme://user:password@host".
bool mask_user_info(std::string& text) {
  bool changed = false;
  for (std::size_t from = 0;;) {
    const auto sep = text.find("://", from);
    if (sep == std::string::npos) break;
    const std::size_t start = sep + 3;
    std::size_t end = start;
    while (end < text.size() && std::string_view("/?#\"' \t\r\n<>").find(text[end]) == std::string_view::npos) ++end;
    const auto at = std::string_view(text).substr(start, end - start).rfind('@');
    if (at == std::string_view::npos || at == 0) {
      from = start;
      continue;
    }
    const std::string_view user_info = std::string_view(text).substr(start, at);
    const auto colon = user_info.find(':');
    const std::size_t masked_from = colon == std::string_view::npos ? start : start + colon + 1;
    const std::size_t masked_len = start + at - masked_from;
    if (masked_len > 0 && std::string_view(text).substr(masked_from, masked_len) != kMask) {
      text.replace(masked_from, masked_len, kMask);
      changed = true;
    }
    from = masked_from + kMask.size();
  }
  return changed;
}

}  // namespace

bool mask_in_place(std::string& text, std::span<const std::string> known) {
  bool changed = false;
  std::vector<std::string_view> values;
  for (const auto& k : known) {
    if (k.size() >= kMinKnownLength) values.emplace_back(k);
  }
  // A secret that holds another is masked whole.
  std::sort(values.begin(), values.end(), [](std::string_view a, std::string_view b) { return a.size() > b.size(); });
  for (const std::string_view value : values) {
    for (auto at = text.find(value); at != std::string::npos; at = text.find(value, at + kMask.size())) {
      text.replace(at, value.size(), kMask);
      changed = true;
    }
  }
  changed |= mask_schemes(text);
  changed |= mask_user_info(text);
  return changed;
}

std::string mask(std::string_view text, std::span<const std::string> known) {
  std::string out(text);
  mask_in_place(out, known);
  return out;
}

}  // namespace kalvex::secrets
