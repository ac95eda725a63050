#pragma once
// The reading mode of documents whose records may also be written as JSON
// arrays of their fields in declaration order: extension manifests, the
// builtin assistant catalogue, stored documents of older writers.
//
//   auto extra = kalvex::from_json_object_or_sequence<AcpBuildExtra>(value);
//
// A record reads from an object as usual, or from an array that gives its
// elements to the fields in declaration order, at any depth: fewer elements
// leave the rest at their defaults (a required field left over fails with
// "invalid length <n>, expected struct <Name> with <k> elements"), more
// elements than fields fail with "invalid length <n>, expected fewer
// elements in array". A record given as any other value fails with "invalid
// type: <found>, expected struct <Name>". A named value (an enumeration)
// also reads from an object whose one key is the name and whose value is
// null. The texts name lists "a sequence" and maps "a map", and an offending
// array or object "sequence" or "map"; a field given under two of its
// spellings fails with plain "duplicate field `<key>`".
//
// A value is read as it is: to keep the last of a key repeated in JSON text,
// parse with from_json_text<json> first; from_json_text_object_or_sequence
// refuses it instead.
#include <expected>

#include "kalvexcore-common/record.hpp"

namespace kalvex {

namespace record {
bool read_record_or_sequence(const RecordInfo& info, const json& value, void* object, ReadCtx& c);
}  // namespace record

template <class T>
  requires record::CodecReads<T>
std::expected<T, JsonReadError> from_json_object_or_sequence(const json& value) {
  record::ReadCtx c(false);
  c.set_sequences(true);
  T out{};
  if (!record::Codec<T>::read(value, out, c)) return std::unexpected(c.take_error());
  return out;
}

// The same from a value the caller gives up: strings are moved, not copied.
template <class T>
  requires record::CodecReads<T>
std::expected<T, JsonReadError> from_json_object_or_sequence(json&& value) {
  record::ReadCtx c(true);
  c.set_sequences(true);
  T out{};
  if (!record::Codec<T>::read(value, out, c)) return std::unexpected(c.take_error());
  return out;
}

// From JSON text in the same mode: a key given twice fails as with
// from_json_text (inside fields declared last_key_wins() the last one stays).
template <class T>
  requires record::CodecReads<T>
std::expected<T, JsonReadError> from_json_text_object_or_sequence(std::string_view text) {
  record::DuplicateKeys duplicates;
  auto value = record::parse_json_listing_duplicates(text, duplicates);
  if (!value) return std::unexpected(std::move(value.error()));
  record::ReadCtx c(true);
  c.set_sequences(true);
  if (!duplicates.empty()) c.set_duplicates(&duplicates);
  T out{};
  const bool ok = record::Codec<T>::read(*value, out, c);
  if (!duplicates.empty()) return std::unexpected(record::duplicate_key_error(duplicates.front()));
  if (!ok) return std::unexpected(c.take_error());
  return out;
}

}  // namespace kalvex
