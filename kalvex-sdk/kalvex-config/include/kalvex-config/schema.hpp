#pragma once
// Tool input schemas cleaned for LLM vendors. `legalize_json_schema` runs on
// every wire and guarantees a top-level object schema; `sanitize_json_schema`
// runs in addition where a provider's `sanitize_schema` switch asks for it
// (the Bedrock default). None of them fails.
//
//   json wire = legalize_json_schema(tool.parameters);
//   if (compat.schema.sanitize_schema.value_or(false)) wire = sanitize_json_schema(wire);
#include "kalvexcore-common/json.hpp"

namespace kalvex_config {

using kalvex::json;

// The JSON Schema 2020-12 meta-schema identifier written as "$schema".
inline constexpr const char* kJsonSchemaDraft202012 = "https://json-schema.org/draft/2020-12/schema";

// {"$schema": <2020-12>, "properties": {}, "type": "object"}
json empty_object_schema();

// A non-empty object without "type" or with "type" "object" gains "type",
// "properties" and "$schema" at the top level; anything else becomes the
// empty object schema (the given schema is dropped).
json legalize_json_schema(const json& schema);

// Wraps a schema that is not an object schema under properties/value, then
// removes "additionalProperties" and collapses nullable type arrays at any depth.
json sanitize_json_schema(const json& schema);

// Removes every "additionalProperties" key of every object at any depth.
void strip_additional_properties(json& value);

// A "type" array that holds exactly one element besides the string "null"
// becomes that element, at any depth.
void normalize_array_types(json& value);

}  // namespace kalvex_config
