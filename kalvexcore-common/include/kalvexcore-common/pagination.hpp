#pragma once
// One page of a list answer, generic over its item record.
#include <cstdint>
#include <vector>

#include "kalvexcore-common/record.hpp"

namespace kalvex {

template <class T>
struct PaginatedResult {
  std::vector<T> items;  // in the order the route gives
  std::uint64_t total = 0;
  bool has_more = false;
  friend bool operator==(const PaginatedResult&, const PaginatedResult&) = default;
};

template <class T>
const record::RecordInfo& kalvex_record_info(record::Tag<PaginatedResult<T>>) {
  return record::describe_once<PaginatedResult<T>>("PaginatedResult", [](record::Builder<PaginatedResult<T>>& f) {
    using R = PaginatedResult<T>;
    f.field(&R::items, "items");
    f.field(&R::total, "total");
    f.field(&R::has_more, "has_more");
  });
}

}  // namespace kalvex
