#pragma once
// Turning one LlmRequest into a vendor's JSON body: the checks and tool
// shapes the three wire families share, and the chat completions and
// Anthropic Messages projectors. Objects keep their keys in byte order, so
// equal requests give byte-identical bodies. Pure code apart from the clock
// (made-up tool-call ids) and warnings in the log.
#include <cstdint>
#include <memory>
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

// Removes the images the model cannot take, leaving one placeholder text per
// message (a request does it where its `image_input` is set).
void project_image_input(std::vector<Message>& messages,
                         std::optional<kalvex_types::ImageInputCapability> capability, std::string_view model);

// What the requests of one conversation serialized of its history, so that
// the next one serializes only the messages that are new. The history's
// keeper makes one, names it in each request (LlmRequest::history_cache) and
// calls forget_from when messages it already sent changed or went. It keeps
// the texts of one vendor form, and starts again when the form (or a setting
// it depends on) changes. A history whose projection depends on later
// messages in ways it does not follow (tool calls without id or name, answers
// repeated or dropped, assistant messages to merge in chat form) is projected
// whole, as without a cache. Not thread-safe: one request at a time.
class HistoryCache {
 public:
  HistoryCache();
  ~HistoryCache();
  HistoryCache(const HistoryCache&) = delete;
  HistoryCache& operator=(const HistoryCache&) = delete;

  void forget_from(std::size_t index);
  // Messages serialized so far (0 after forget_from of what it held).
  std::size_t size() const;

  struct Form;
  // The form named `key` for a history of `size` messages (a new one when the key differs).
  Form& form(const std::string& key, std::size_t size);
  // The form in use, if any.
  const Form* current() const { return form_.get(); }

 private:
  std::unique_ptr<Form> form_;
};

// The compact text of the body (the value of the project_* function below, as
// `compact` writes it), from the request's history cache where it has one.
std::expected<std::string, ProjectionError> project_openai_chat_text(const LlmRequest& request,
                                                                    const ProviderCompat& compat);
std::expected<std::string, ProjectionError> project_openai_responses_text(const LlmRequest& request,
                                                                         const ProviderCompat& compat);
struct AnthropicProjection;
std::expected<std::string, ProjectionError> project_anthropic_text(const LlmRequest& request,
                                                                  const ProviderCompat& compat,
                                                                  const AnthropicProjection& settings);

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
