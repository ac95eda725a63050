#pragma once
// Turning one LlmRequest into a vendor's JSON body: the checks and tool
// shapes the three wire families share, and the chat completions and
// Anthropic Messages projectors. Objects keep their keys in byte order, so
// equal requests give byte-identical bodies. Pure code apart from the clock
// (made-up tool-call ids) and warnings in the log.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kalvex-config/compat.hpp"
#include "kalvex-providers/llm.hpp"

namespace kalvex_providers {

using kalvex_config::ProviderCompat;

enum class ProviderFamily { OpenAi, Anthropic, Bedrock, Vertex };
std::string_view family_name(ProviderFamily f);

struct ProjectionError {
  enum class Kind { TooManyTools, BodyTooLarge, InvalidToolSchema };
  Kind kind = Kind::TooManyTools;
  ProviderFamily family = ProviderFamily::OpenAi;
  std::uint64_t count = 0;  // tools, or body bytes
  std::uint64_t limit = 0;
  std::string tool_name;
  std::string detail;

  std::string display() const;
};

ProviderError projection_to_provider_error(ProjectionError e);

// Compact JSON as sent (invalid UTF-8 in strings replaced).
std::string compact(const json& v);

std::pair<std::string, json> tool_description_and_schema(const ToolDef& tool);
json project_tool(const ToolDef& tool, bool anthropic_form);
std::optional<ProjectionError> preflight_projected_body(const json& body, ProviderFamily family,
                                                        std::uint64_t tool_count, const ProviderCompat& compat);
std::optional<std::string> classify_tools_wire_shape_mismatch(std::uint16_t status, std::string_view body,
                                                              bool configured_anthropic_form);

// "[tool call skipped: malformed (...). arguments=... ...]"
enum class DropReason { EmptyName, EmptyId };
std::string format_dropped_tool_call(DropReason reason, const json& input);
std::string strip_patterns_from_text(std::string text, const ProviderCompat& compat);

// --- OpenAI chat completions --------------------------------------------------------

json build_openai_messages(const std::vector<Message>& messages, const std::string& system,
                           const ProviderCompat& compat);
std::expected<json, ProjectionError> project_openai_chat(const LlmRequest& request, const ProviderCompat& compat);

// --- OpenAI Responses -----------------------------------------------------------------

json project_responses_input(const std::vector<Message>& messages, const ProviderCompat& compat);
std::optional<json> flatten_function_tool(const json& tool);
std::expected<json, ProjectionError> project_openai_responses(const LlmRequest& request, const ProviderCompat& compat);

// --- Anthropic Messages (also Bedrock and Vertex AI) -----------------------------------

struct AnthropicProjection {
  std::optional<std::string> version;
  ProviderFamily family = ProviderFamily::Anthropic;
  bool send_model = true;
  bool send_stream = true;
  bool prompt_caching = false;
  bool sanitize_schemas = false;
};

json build_anthropic_messages(const std::vector<Message>& messages, const ProviderCompat& compat);
std::expected<json, ProjectionError> project_anthropic(const LlmRequest& request, const ProviderCompat& compat,
                                                       const AnthropicProjection& settings);

}  // namespace kalvex_providers
