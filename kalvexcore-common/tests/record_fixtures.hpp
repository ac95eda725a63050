#pragma once
// Small records that exercise every reading and writing rule of the record
// layer; the tests read and write them instead of real API records so that a
// rule is tested once, in isolation.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "kalvexcore-common/record.hpp"

namespace kalvex::fixtures {

enum class Color { Red, DarkBlue };
KALVEX_ENUM(Color, "red", "dark-blue");

// Reads "leader" as Lead too, writes "lead".
enum class Role { Lead, Teammate };
KALVEX_ENUM(Role, "lead", "teammate");
KALVEX_ENUM_READ_ALIASES(Role, {"leader", Role::Lead});

struct Item {
  std::string name;
  std::uint32_t count = 0;
  friend bool operator==(const Item&, const Item&) = default;
};
KALVEX_RECORD(Item);

// One field per reading rule.
struct Sample {
  std::string id;                           // required
  std::optional<std::string> note;          // optional, left out when absent
  std::optional<std::string> title;         // optional, written as null when absent
  std::vector<std::string> tags;            // default: empty; null fails
  std::map<std::string, std::string> env;   // default: empty; null fails
  bool enabled = true;                      // default: true; null fails
  std::vector<std::string> args;            // optional: missing or null read as empty
  std::vector<Item> items;                  // default: empty
  std::optional<Color> color;               // optional enum, left out when absent
  json extra;                               // any JSON value, required, null allowed
  std::vector<std::string> labels;          // left out when empty
  friend bool operator==(const Sample&, const Sample&) = default;
};
KALVEX_RECORD(Sample);

// A record whose "data" keeps the last of a key given twice; everywhere else
// such a key fails.
struct Tolerant {
  std::string id;
  json data;    // any JSON value, last key wins inside it
  json strict;  // any JSON value, optional, keys given twice fail
  std::vector<Item> items;
  friend bool operator==(const Tolerant&, const Tolerant&) = default;
};
KALVEX_RECORD(Tolerant);

// Integer widths and signs, every field optional.
struct Numbers {
  std::optional<std::uint8_t> u8;
  std::optional<std::uint16_t> u16;
  std::optional<std::uint32_t> u32;
  std::optional<std::uint64_t> u64;
  std::optional<std::int8_t> i8;
  std::optional<std::int16_t> i16;
  std::optional<std::int32_t> i32;
  std::optional<std::int64_t> i64;
  std::optional<double> real;
  friend bool operator==(const Numbers&, const Numbers&) = default;
};
KALVEX_RECORD(Numbers);

// Several spellings of one field.
struct Member {
  std::string slot_id;                       // "slot_id" or "slotId"; empty when missing
  std::string name;                          // "name" or "agentName"; required
  Role role = Role::Teammate;                // required
  std::optional<std::string> assistant_id;   // four spellings
  friend bool operator==(const Member&, const Member&) = default;
};
KALVEX_RECORD(Member);

// Refuses keys it does not know.
struct Strict {
  std::string name;
  std::optional<std::string> model;
  friend bool operator==(const Strict&, const Strict&) = default;
};
KALVEX_RECORD(Strict);

// Three-state fields of a change request.
struct Change {
  std::optional<std::string> name;  // absent or null: no change
  Patch<std::string> avatar;        // absent keeps, null clears, text sets
  Patch<std::uint32_t> limit;
  friend bool operator==(const Change&, const Change&) = default;
};
KALVEX_RECORD(Change);

// A tagged union with the tag "type"; Stdio refuses unknown keys.
struct Stdio {
  std::string command;
  std::vector<std::string> args;
  friend bool operator==(const Stdio&, const Stdio&) = default;
};
KALVEX_RECORD(Stdio);
struct Http {
  std::string url;
  std::map<std::string, std::string> headers;
  friend bool operator==(const Http&, const Http&) = default;
};
KALVEX_RECORD(Http);
struct Nothing {
  friend bool operator==(const Nothing&, const Nothing&) = default;
};
KALVEX_RECORD(Nothing);
using Transport = std::variant<Stdio, Http, Nothing>;
KALVEX_UNION(Transport, "type", "stdio", "http", "none");

struct Server {
  std::string id;
  Transport transport;
  std::optional<Transport> fallback;
  friend bool operator==(const Server&, const Server&) = default;
};
KALVEX_RECORD(Server);

// Nests itself, for depth limits.
struct Nest {
  std::optional<std::string> name;
  std::vector<Nest> kids;
  friend bool operator==(const Nest&, const Nest&) = default;
};
KALVEX_RECORD(Nest);

// Read from query strings.
struct ListQuery {
  std::string keyword;               // required
  std::optional<std::uint32_t> limit;
  std::optional<std::int64_t> since;
  std::optional<std::string> cursor;
  std::optional<bool> pinned;
  std::optional<Color> color;
  bool archived = false;             // default false
  friend bool operator==(const ListQuery&, const ListQuery&) = default;
};
KALVEX_RECORD(ListQuery);

}  // namespace kalvex::fixtures
