#pragma once
// Values of statements assembled at run time (a partial update, a filtered
// list): each placeholder's value in order, bound one after the other.
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "kalvexcore-db/connection.hpp"

namespace kalvex::db::conversation_binds {

using BindValue =
    std::variant<std::string, std::optional<std::string>, bool, std::int64_t, std::optional<std::int64_t>>;

// A statement text with its values; the text is only ever made of fixed
// fragments, never of caller input.
struct AssembledStatement {
  std::vector<std::string> parts;
  std::vector<BindValue> values;

  void add(std::string part, std::initializer_list<BindValue> part_values) {
    parts.push_back(std::move(part));
    values.insert(values.end(), part_values);
  }
  std::string joined(std::string_view separator) const {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
      if (i) out += separator;
      out += parts[i];
    }
    return out;
  }
};

// Binds `values` to parameters first, first + 1, ...; returns the next free index.
inline int bind_values(Statement& st, const std::vector<BindValue>& values, int first = 1) {
  int i = first;
  for (const auto& v : values) {
    std::visit([&](const auto& x) { st.bind(i, x); }, v);
    ++i;
  }
  return i;
}

}  // namespace kalvex::db::conversation_binds
