#pragma once
// Every unit includes JSON through this header so that the one explicit
// instantiation in json.cpp is reused instead of re-instantiated per unit.
#include <nlohmann/json.hpp>

extern template class nlohmann::basic_json<>;

namespace kalvex {
using json = nlohmann::json;
}
