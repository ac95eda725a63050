#pragma once
// Platform replies read whole or not at all: one JSON value and white space;
// a key that a platform's records declare, given twice, fails the whole
// reply, while undeclared members are skipped whatever they hold and however
// often they come.
#include <expected>
#include <functional>
#include <initializer_list>
#include <set>
#include <string>
#include <string_view>

#include "kalvexcore-common/record.hpp"

namespace kalvex::channel::plugins {

using DeclaredKeys = std::set<std::string, std::less<>>;

// The keys of the records, and `more` (an envelope's own keys, say).
template <class... T>
DeclaredKeys declared_keys_of(std::initializer_list<std::string_view> more = {}) {
  DeclaredKeys keys;
  (
      [&] {
        for (const auto& f : record::info_of<T>().fields) keys.emplace(f.key);
      }(),
      ...);
  for (auto k : more) keys.emplace(k);
  return keys;
}

// Drops the duplicates at or under a key that is not declared: a path
// ("$.result[0].message.from") counts only when every key on it is.
void keep_declared_duplicates(record::DuplicateKeys& duplicates, const DeclaredKeys& keys);

template <class T>
std::expected<T, JsonReadError> read_declared_reply(std::string_view body, const DeclaredKeys& keys) {
  record::DuplicateKeys duplicates;
  auto value = record::parse_json_listing_duplicates(body, duplicates);
  if (!value) return std::unexpected(std::move(value.error()));
  keep_declared_duplicates(duplicates, keys);
  if (!duplicates.empty()) return std::unexpected(record::duplicate_key_error(duplicates.front()));
  record::ReadCtx c(true);
  T out{};
  if (!record::Codec<T>::read(*value, out, c)) return std::unexpected(c.take_error());
  return out;
}

}  // namespace kalvex::channel::plugins
