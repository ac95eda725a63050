#pragma once
// The agent-facing capability documents: the top-level index that
// `kalvexcore capabilities` prints, and the contracts of the config, diagnose
// and team command lines. Each is a constant built anew from literals on every
// call: no environment, standard input, file or server is read, so an agent
// gets the same bytes with or without a runtime context.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "api-types/team_tools.hpp"
#include "kalvexcore-common/json.hpp"

namespace kalvex::app {

// What the contracts' command records share.
namespace capability_records {

// The words as a JSON array of strings, in order.
json words(const std::vector<std::string_view>& words);
// `family` ("config", "diagnose") and the path words, one blank between each.
std::string label(std::string_view family, const std::vector<std::string_view>& path);
// {"commands": [the records, in order], "name": name}.
json domain(std::string_view name, std::vector<json> commands);

}  // namespace capability_records

namespace cmd_capabilities {

// The capability index (the "data" of the printed envelope).
json data();

// Prints {"data": index, "meta": {"schema_version": 1}, "success": true} on
// standard output. 0 when the document and its newline were written; else the
// one CAPABILITIES_STDOUT_WRITE_FAILED line on standard error and 1.
// Synchronous: needs nothing of the async runtime.
std::uint8_t run_capabilities();

}  // namespace cmd_capabilities

namespace config_capabilities {

// One config command as the contract describes it. Every field is set by
// every row: there are no defaults to forget.
struct CommandRecord {
  std::vector<std::string_view> path;  // the words after `config`
  std::string_view description;
  std::string_view input;  // "none" or "stdin_json"
  std::vector<std::string_view> stdin_fields;
  std::vector<std::string_view> selectors;
  std::vector<std::string_view> redacted_fields;
  bool readback;
  bool destructive;
};

json command(const CommandRecord& record);
json domain(std::string_view name, std::vector<json> commands);
json data();

}  // namespace config_capabilities

namespace diagnose_capabilities {

// One diagnose command; every diagnose command is read-only, so there is no
// readback or destructive flag, and the context it needs is given per row.
struct CommandRecord {
  std::vector<std::string_view> path;  // the words after `diagnose`
  std::string_view description;
  std::string_view input;  // "none", "stdin_json" or "optional_stdin_json"
  std::vector<std::string_view> stdin_fields;
  std::vector<std::string_view> selectors;
  std::vector<std::string_view> requires_context;
  std::vector<std::string_view> redacted_fields;
  bool escape_hatch;
};

json command(const CommandRecord& record);
json domain(std::string_view name, std::vector<json> commands);
json data();

}  // namespace diagnose_capabilities

namespace team_capabilities {

// Built from the given descriptors, in their order; the forms without an
// argument take the team tool catalogue.
json data_from(const std::vector<api::TeamToolDescriptor>& descriptors);
std::string help_markdown_from(const std::vector<api::TeamToolDescriptor>& descriptors);

json data();
std::string help_markdown();

}  // namespace team_capabilities

}  // namespace kalvex::app
