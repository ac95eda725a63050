#pragma once
// Masking of credentials in outside texts (a vendor's error body, a client's
// error text) before they are logged, shown or stored. The log facade writes
// fields as given, so every caller that hands such a text on masks it here
// first, with the secrets it used for the call.
//
//   std::vector<std::string> used{api_key};
//   log::error(target, "provider call failed", {{"error", secrets::mask(body, used)}});
#include <span>
#include <string>
#include <string_view>

namespace kalvex::secrets {

inline constexpr std::string_view kMask = "[redacted]";
// A known value shorter than this is not looked for: it would mask ordinary
// words, and no real key is that short.
inline constexpr std::size_t kMinKnownLength = 6;

// `text` with kMask in place of
//  - every occurrence of each value in `known` (the key, secret access key,
//    session token or access token used for the call), the longest first;
//  - the credentials after "Bearer " (any case; a token of 8 or more token
//    characters) and after "Basic " (Base64 of "user:password");
//  - the password (or the whole user part, when it has no password) of a URL's
//    user information ("https://user:secret@host").
std::string mask(std::string_view text, std::span<const std::string> known = {});

// The same in place; true when anything was masked.
bool mask_in_place(std::string& text, std::span<const std::string> known = {});

}  // namespace kalvex::secrets
