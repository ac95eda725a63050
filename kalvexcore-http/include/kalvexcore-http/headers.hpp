#pragma once
// Header lists of requests and responses. Names compare without regard to
// case; order and repeated names are kept as they were written, because some
// readers take only the first occurrence and some writers append.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kalvex::http {

// ASCII case-insensitive equality, as header names and tokens compare.
bool iequals(std::string_view a, std::string_view b) noexcept;

// True when every byte is a tab or lies in 32..126 (a value that can be read
// as plain text).
bool is_visible_text(std::string_view value) noexcept;

// The entries of a comma-separated header value, trimmed of spaces and tabs;
// empty entries are left out.
std::vector<std::string_view> split_list(std::string_view value);

class Headers {
 public:
  using Entry = std::pair<std::string, std::string>;
  using const_iterator = std::vector<Entry>::const_iterator;

  // The first value of the header, whatever its bytes.
  std::optional<std::string_view> first(std::string_view name) const;
  // The first value, only when it is visible text; a value with any other
  // byte counts as absent.
  std::optional<std::string_view> first_text(std::string_view name) const;
  std::vector<std::string_view> all(std::string_view name) const;
  bool contains(std::string_view name) const;
  // True when any value of the header lists the token (comma-separated,
  // compared without regard to case), as in "Connection: keep-alive, Upgrade".
  bool has_token(std::string_view name, std::string_view token) const;

  // Replaces every value of the header with this one (kept at the place of
  // the first old value, else added at the end).
  void set(std::string_view name, std::string value);
  void append(std::string name, std::string value);
  std::size_t erase(std::string_view name);

  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  void reserve(std::size_t n) { entries_.reserve(n); }
  void clear() { entries_.clear(); }

 private:
  std::vector<Entry> entries_;
};

}  // namespace kalvex::http
