#pragma once
// Identifiers. Full ids are UUID version 7 in canonical lowercase form, so
// they sort by creation time; within one process they also sort when made in
// the same millisecond (a counter in the random bits, see id.cpp).
#include <cstddef>
#include <string>
#include <string_view>

namespace kalvex::id {

// A new UUID v7, 36 characters ("0190e5c8-7a1b-7c3d-8e4f-0123456789ab").
std::string generate_id();

// 8 random lowercase hex digits.
std::string generate_short_id();

// prefix + "_" + a new UUID v7 ("cron_0190e5c8-...").
std::string generate_prefixed_id(std::string_view prefix);

// `length` random lowercase hex digits when `short_id` is set and length < 36;
// otherwise a UUID v7 (the length is then ignored).
std::string generate_id_with_length(bool short_id, std::size_t length);

}  // namespace kalvex::id
