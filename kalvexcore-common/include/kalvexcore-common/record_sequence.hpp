#pragma once
// The positional form of a record, for stored documents that older writers
// saved as a JSON array of the fields in declaration order. Opt-in per call:
// the readers of record.hpp read objects only.
//
//   auto extra = kalvex::from_json_object_or_sequence<AcpBuildExtra>(value);
//
// An object reads as usual. An array gives its elements to the fields in
// declaration order: fewer elements leave the rest at their defaults (a
// required field left over fails), more elements than fields fail with
// "invalid length <n>, expected fewer elements in array". Any other value
// fails with "invalid type: <found>, expected struct <Name>".
#include <expected>

#include "kalvexcore-common/record.hpp"

namespace kalvex {

namespace record {
bool read_record_or_sequence(const RecordInfo& info, const json& value, void* object, ReadCtx& c);
}  // namespace record

template <record::DeclaredRecord T>
std::expected<T, JsonReadError> from_json_object_or_sequence(const json& value) {
  record::ReadCtx c(false);
  T out{};
  if (!record::read_record_or_sequence(record::info_of<T>(), value, &out, c)) return std::unexpected(c.take_error());
  return out;
}

}  // namespace kalvex
