#include "kalvex-providers/projector.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <deque>
#include <map>
#include <set>

#include "kalvex-config/schema.hpp"
#include "kalvex-providers/parsers.hpp"
#include "kalvexcore-common/log.hpp"
#include "log_target.hpp"

namespace kalvex_providers {

namespace {

using kalvex_types::ContentBlock;
using kalvex_types::ImageBlock;
using kalvex_types::ImageInputCapability;
using kalvex_types::ProviderItemBlock;
using kalvex_types::Role;
using kalvex_types::TextBlock;
using kalvex_types::ThinkingBlock;
using kalvex_types::ToolResultBlock;
using kalvex_types::ToolUseBlock;

bool on(const std::optional<bool>& v) { return v.value_or(false); }

void warn_downgrade(const std::string& id, std::string_view reason) {
  kalvex::log::warn(kTarget, "downgraded malformed tool_call to text in outgoing request",
                    {{"tool_call_id", id}, {"reason", reason}});
}
void warn_orphan(const std::string& id) {
  kalvex::log::warn(kTarget, "dropped orphan tool_result in outgoing request",
                    {{"tool_call_id", id}, {"reason", "orphan_result"}});
}

std::optional<std::uint32_t> output_limit(const LlmRequest& r, const ProviderCompat& c) {
  if (r.max_tokens) return r.max_tokens;
  return c.default_max_tokens_for_model(r.model);
}

}  // namespace

// The states of the three projections (named, so that the history cache can hold them).
namespace wire {

// "toolu_<ms hex>_<hash hex>"; a clash within one projection takes the next millisecond.
class AnthropicIds {
 public:
  std::string next() {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    std::uint64_t ms = now.count() < 0 ? 0 : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
    if (any_ && ms <= last_) ms = last_ + 1;
    any_ = true;
    last_ = ms;
    const std::uint32_t h = static_cast<std::uint32_t>(ms) * 2654435761u;
    return fmt::format("toolu_{:x}_{:x}", ms, h);
  }

 private:
  std::uint64_t last_ = 0;
  bool any_ = false;
};

// What the projection of a message leaves for those after it, in each form.
struct ChatPass {
  std::set<std::string> emitted;
  std::map<std::string, std::deque<int>> downgraded;
  std::map<std::string, std::deque<std::string>> generated;
  ClockIdSource ids;
};

struct AnthropicPass {
  std::set<std::string> emitted;
  std::map<std::string, std::deque<DropReason>> dropped;
  std::map<std::string, std::deque<std::string>> generated;
  AnthropicIds ids;
};

// Responses look at the whole history first: the calls it makes and answers.
struct ResponsesPass {
  std::set<std::string> known;
  std::set<std::string> answered;
  bool clean_calls = false;
  bool clean_results = false;
  ClockIdSource ids;
};

}  // namespace wire

using namespace wire;

namespace {

bool holds_image(const Message& m) {
  return std::any_of(m.content.begin(), m.content.end(),
                     [](const ContentBlock& b) { return std::holds_alternative<ImageBlock>(b); });
}

// The images of one message as `project_image_input` leaves them.
void project_message_images(Message& message, ImageInputCapability cap, std::string_view model) {
  bool removed = false;
  std::erase_if(message.content, [&](const ContentBlock& block) {
    const auto* image = std::get_if<ImageBlock>(&block);
    if (!image) return false;
    if (cap != ImageInputCapability::Supported) {
      removed = true;
      return true;
    }
    auto valid = image->image_url.validate();
    if (valid) return false;
    kalvex::log::warn(kTarget, "omitting invalid historical image from provider request",
                      {{"model", std::string(model)}, {"error", valid.error().message()}});
    removed = true;
    return true;
  });
  if (!removed) return;
  std::string_view placeholder;
  switch (cap) {
    case ImageInputCapability::Supported:
      placeholder = "[Image unavailable: the stored image payload is invalid.]";
      break;
    case ImageInputCapability::Unsupported:
      placeholder = "[Image omitted: the selected model does not support vision.]";
      break;
    case ImageInputCapability::Unknown:
      placeholder = "[Image omitted: image-input support is unknown for the selected model.]";
      break;
  }
  message.content.emplace_back(TextBlock{std::string(placeholder)});
}

// The request's messages as they are sent: `scratch` holds them when images go.
const std::vector<Message>& sent_messages(const LlmRequest& request, std::vector<Message>& scratch) {
  if (!request.image_input || std::none_of(request.messages.begin(), request.messages.end(), holds_image)) {
    return request.messages;
  }
  scratch = request.messages;
  project_image_input(scratch, request.image_input, request.model);
  return scratch;
}

}  // namespace

void project_image_input(std::vector<Message>& messages, std::optional<ImageInputCapability> capability,
                         std::string_view model) {
  const ImageInputCapability cap = capability.value_or(ImageInputCapability::Unknown);
  for (auto& message : messages) project_message_images(message, cap, model);
}

std::string_view family_name(ProviderFamily f) {
  switch (f) {
    case ProviderFamily::OpenAi: return "openai";
    case ProviderFamily::Anthropic: return "anthropic";
    case ProviderFamily::Bedrock: return "bedrock";
    case ProviderFamily::Vertex: return "vertex";
  }
  return "openai";
}

std::string ProjectionError::display() const {
  switch (kind) {
    case Kind::TooManyTools: return fmt::format("{} tools count {} exceeds configured limit {}", family_name(family), count, limit);
    case Kind::BodyTooLarge:
      return fmt::format("{} request body is {} bytes, exceeding configured limit {} bytes", family_name(family), count, limit);
    case Kind::InvalidToolSchema: return fmt::format("{} tool schema for {} is invalid: {}", family_name(family), tool_name, detail);
  }
  return detail;
}

ProviderError projection_to_provider_error(ProjectionError e) { return ProviderError::prompt_too_long(e.display()); }

std::string compact(const json& v) { return v.dump(-1, ' ', false, json::error_handler_t::replace); }

namespace {
// A body projected whole, as text: where a cached form cannot serve.
std::expected<std::string, ProjectionError> text_of(std::expected<json, ProjectionError> body) {
  if (!body) return std::unexpected(std::move(body.error()));
  return compact(*body);
}
}  // namespace

std::pair<std::string, json> tool_description_and_schema(const ToolDef& tool) {
  if (!tool.deferred) return {tool.description, kalvex_config::legalize_json_schema(tool.parameters)};
  std::string d = "(Deferred) " + kalvex_types::truncate_deferred_description(tool.description) +
                  " \xE2\x80\x94 Use ToolSearch to load full schema before calling.";
  return {std::move(d), kalvex_config::legalize_json_schema(json{{"type", "object"}, {"properties", json::object()}})};
}

json project_tool(const ToolDef& tool, bool anthropic_form) {
  auto [description, schema] = tool_description_and_schema(tool);
  if (anthropic_form) return json{{"name", tool.name}, {"description", std::move(description)}, {"input_schema", std::move(schema)}};
  return json{{"type", "function"},
              {"function", {{"name", tool.name}, {"description", std::move(description)}, {"parameters", std::move(schema)}}}};
}

std::optional<ProjectionError> preflight_projected_body(const json& body, ProviderFamily family,
                                                        std::uint64_t tool_count, const ProviderCompat& compat) {
  if (compat.tool.max_tool_count && tool_count > *compat.tool.max_tool_count) {
    ProjectionError e;
    e.kind = ProjectionError::Kind::TooManyTools;
    e.family = family;
    e.count = tool_count;
    e.limit = *compat.tool.max_tool_count;
    return e;
  }
  if (!compat.transport.max_request_body_bytes) return std::nullopt;
  std::string text;
  try {
    text = body.dump();
  } catch (const std::exception& ex) {
    ProjectionError e;
    e.kind = ProjectionError::Kind::InvalidToolSchema;
    e.family = family;
    e.tool_name = "<request-body>";
    e.detail = ex.what();
    return e;
  }
  if (text.size() > *compat.transport.max_request_body_bytes) {
    ProjectionError e;
    e.kind = ProjectionError::Kind::BodyTooLarge;
    e.family = family;
    e.count = text.size();
    e.limit = *compat.transport.max_request_body_bytes;
    return e;
  }
  return std::nullopt;
}

std::optional<std::string> classify_tools_wire_shape_mismatch(std::uint16_t status, std::string_view body,
                                                              bool configured_anthropic_form) {
  if (status != 400) return std::nullopt;
  std::string lower(body);
  for (auto& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  std::string_view expected;
  if (lower.find("body.tools[0].function") != std::string::npos &&
      (lower.find("missing") != std::string::npos || lower.find("required") != std::string::npos)) {
    expected = "openai_function";
  } else if (lower.find("input tag function does not match expected custom") != std::string::npos) {
    expected = "anthropic_input_schema";
  } else {
    return std::nullopt;
  }
  return fmt::format(
      "tools wire shape mismatch: configured tool_wire_shape resolved to {}; upstream appears to expect {}; upstream error: {}",
      configured_anthropic_form ? "anthropic_input_schema" : "openai_function", expected, body);
}

std::string format_dropped_tool_call(DropReason reason, const json& input) {
  std::string text;
  try {
    text = input.dump();
  } catch (const std::exception&) {
    text.clear();
  }
  // Cut after 100 characters (scalar values), not bytes.
  std::size_t chars = 0, i = 0;
  while (i < text.size() && chars < 100) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    i += c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    ++chars;
  }
  if (i < text.size()) text = text.substr(0, i) + "\xE2\x80\xA6";
  const bool name = reason == DropReason::EmptyName;
  return fmt::format(
      "[tool call skipped: malformed ({}). arguments={}. This call was not executed; re-issue with a valid {} if still needed.]",
      name ? "empty function name" : "empty tool call id", text, name ? "name" : "id");
}

std::string strip_patterns_from_text(std::string text, const ProviderCompat& compat) {
  if (!compat.message.strip_patterns) return text;
  for (const auto& p : *compat.message.strip_patterns) {
    if (p.empty()) continue;
    std::string out;
    std::size_t pos = 0;
    for (;;) {
      const std::size_t hit = text.find(p, pos);
      if (hit == std::string::npos) break;
      out.append(text, pos, hit - pos);
      pos = hit + p.size();
    }
    out.append(text, pos, std::string::npos);
    text = std::move(out);
  }
  return text;
}

// --- OpenAI chat completions ----------------------------------------------------------

namespace {

void chat_items(const Message& m, ChatPass& st, const ProviderCompat& compat, json& out) {
  const bool sanitize = on(compat.tool.sanitize_malformed_tool_calls);
  const bool auto_id = on(compat.tool.auto_tool_id);
  const bool clean_results = on(compat.message.clean_orphan_tool_results);
  auto& emitted = st.emitted;
  auto& downgraded = st.downgraded;
  auto& generated = st.generated;
  auto& ids = st.ids;

  const auto tool_result = [&](const ToolResultBlock& b) {
    if (auto it = downgraded.find(b.tool_use_id); it != downgraded.end() && !it->second.empty()) {
      it->second.pop_front();
      return;
    }
    std::string id = b.tool_use_id;
    if (auto it = generated.find(b.tool_use_id); it != generated.end() && !it->second.empty()) {
      id = std::move(it->second.front());
      it->second.pop_front();
    }
    if (clean_results && !emitted.contains(id)) {
      warn_orphan(b.tool_use_id);
      return;
    }
    out.push_back(json{{"role", "tool"}, {"tool_call_id", id}, {"content", b.content}});
  };

  if (m.role == Role::System) return;
  if (m.role == Role::Tool) {
    for (const auto& b : m.content) {
      if (const auto* r = std::get_if<ToolResultBlock>(&b)) tool_result(*r);
    }
    return;
  }
  if (m.role == Role::User) {
    bool has_result = false, has_image = false;
    for (const auto& b : m.content) {
      has_result |= std::holds_alternative<ToolResultBlock>(b);
      has_image |= std::holds_alternative<ImageBlock>(b);
    }
    if (has_result) {
      for (const auto& b : m.content) {
        if (const auto* r = std::get_if<ToolResultBlock>(&b)) tool_result(*r);
      }
    } else if (has_image) {
      json parts = json::array();
      for (const auto& b : m.content) {
        if (const auto* t = std::get_if<TextBlock>(&b)) {
          std::string s = strip_patterns_from_text(t->text, compat);
          if (!s.empty()) parts.push_back(json{{"type", "text"}, {"text", std::move(s)}});
        } else if (const auto* img = std::get_if<ImageBlock>(&b)) {
          if (auto v = img->image_url.validate(); !v) {
            kalvex::log::warn(kTarget, "skipping invalid image block in OpenAI projection", {{"error", v.error().message()}});
          } else {
            parts.push_back(json{{"type", "image_url"}, {"image_url", {{"url", img->image_url.url}}}});
          }
        }
      }
      out.push_back(json{{"role", "user"}, {"content", std::move(parts)}});
    } else {
      std::string text;
      bool first = true;
      for (const auto& b : m.content) {
        if (const auto* t = std::get_if<TextBlock>(&b)) {
          if (!first) text += "\n";
          text += t->text;
          first = false;
        }
      }
      out.push_back(json{{"role", "user"}, {"content", strip_patterns_from_text(std::move(text), compat)}});
    }
    return;
  }
  // Assistant.
  std::string reasoning, text;
  json calls = json::array();
  std::vector<std::string> dropped_texts;
  for (const auto& b : m.content) {
    if (const auto* th = std::get_if<ThinkingBlock>(&b)) reasoning += th->thinking;
    if (const auto* t = std::get_if<TextBlock>(&b)) text += t->text;
  }
  text = strip_patterns_from_text(std::move(text), compat);
  for (const auto& b : m.content) {
    const auto* call = std::get_if<ToolUseBlock>(&b);
    if (!call) continue;
    if (sanitize && call->name.empty()) {
      warn_downgrade(call->id, "empty_name");
      downgraded[call->id].push_back(0);
      dropped_texts.push_back(format_dropped_tool_call(DropReason::EmptyName, call->input));
      continue;
    }
    if (sanitize && call->id.empty() && !auto_id) {
      warn_downgrade(call->id, "empty_id");
      downgraded[call->id].push_back(1);
      dropped_texts.push_back(format_dropped_tool_call(DropReason::EmptyId, call->input));
      continue;
    }
    std::string id = call->id;
    if (auto_id && id.empty()) {
      id = ids.next("call_");
      generated[call->id].push_back(id);
    }
    emitted.insert(id);
    std::string args;
    try {
      args = call->input.dump();
    } catch (const std::exception&) {
      args.clear();
    }
    json obj{{"id", id}, {"type", "function"}, {"function", {{"name", call->name}, {"arguments", std::move(args)}}}};
    if (call->extra) obj["extra_content"] = *call->extra;
    calls.push_back(std::move(obj));
  }
  std::string content;
  if (!text.empty()) content = text;
  for (const auto& d : dropped_texts) content += (content.empty() ? "" : "\n\n") + d;
  json msg{{"role", "assistant"}};
  if (!content.empty() || calls.empty()) msg["content"] = content;
  if (!reasoning.empty()) msg["reasoning_content"] = reasoning;
  if (!calls.empty()) msg["tool_calls"] = std::move(calls);
  out.push_back(std::move(msg));
}

}  // namespace

json build_openai_messages(const std::vector<Message>& messages, const std::string& system, const ProviderCompat& compat) {
  json out = json::array();
  ChatPass st;
  const bool sanitize = on(compat.tool.sanitize_malformed_tool_calls);
  if (!system.empty()) out.push_back(json{{"role", "system"}, {"content", system}});
  for (const auto& m : messages) chat_items(m, st, compat, out);
  if (on(compat.message.dedup_tool_results)) {
    std::map<std::string, std::size_t> last;
    for (std::size_t i = 0; i < out.size(); ++i) {
      if (out[i]["role"] == "tool") last[out[i]["tool_call_id"].get<std::string>()] = i;
    }
    json kept = json::array();
    for (std::size_t i = 0; i < out.size(); ++i) {
      if (out[i]["role"] == "tool" && last[out[i]["tool_call_id"].get<std::string>()] != i) continue;
      kept.push_back(std::move(out[i]));
    }
    out = std::move(kept);
  }
  if (on(compat.tool.clean_orphan_tool_calls)) {
    std::set<std::string> answered;
    for (const auto& m : out) {
      if (m["role"] == "tool") answered.insert(m["tool_call_id"].get<std::string>());
    }
    for (auto& m : out) {
      if (m["role"] != "assistant" || !m.contains("tool_calls")) continue;
      json kept = json::array();
      for (auto& c : m["tool_calls"]) {
        const bool keep = !c["id"].is_string() || answered.contains(c["id"].get<std::string>()) ||
                          (!sanitize && c["function"]["name"] == "");
        if (keep) kept.push_back(std::move(c));
      }
      if (kept.empty()) {
        m.erase("tool_calls");
        if (!m.contains("content")) m["content"] = "";
      } else {
        m["tool_calls"] = std::move(kept);
      }
    }
  }
  if (on(compat.message.merge_assistant_messages)) {
    json merged = json::array();
    for (auto& m : out) {
      if (!merged.empty() && merged.back()["role"] == "assistant" && m["role"] == "assistant") {
        auto& prev = merged.back();
        const auto text_of = [](const json& o, const char* k) {
          auto it = o.find(k);
          return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
        };
        const std::string content = text_of(prev, "content") + text_of(m, "content");
        if (!content.empty()) prev["content"] = content;
        const std::string reasoning = text_of(prev, "reasoning_content") + text_of(m, "reasoning_content");
        if (reasoning.empty()) {
          prev.erase("reasoning_content");
        } else {
          prev["reasoning_content"] = reasoning;
        }
        if (m.contains("tool_calls")) {
          if (!prev.contains("tool_calls")) prev["tool_calls"] = json::array();
          for (auto& c : m["tool_calls"]) prev["tool_calls"].push_back(std::move(c));
        }
        continue;
      }
      merged.push_back(std::move(m));
    }
    out = std::move(merged);
  }
  return out;
}

namespace {

json chat_tools(const LlmRequest& request, const ProviderCompat& compat) {
  const bool anthropic = compat.tool.tool_wire_shape == kalvex_config::ToolWireShape::AnthropicInputSchema;
  json tools = json::array();
  for (const auto& t : request.tools) tools.push_back(project_tool(t, anthropic));
  return tools;
}

// With `tools_apart` the frame holds a null in the tools' place: the caller
// writes their text there (see cached_tools_text).
json chat_frame(const LlmRequest& request, const ProviderCompat& compat, std::uint64_t& tool_count,
                bool tools_apart = false) {
  json body = json::object();
  body["model"] = request.model;
  body["stream"] = true;
  if (auto limit = output_limit(request, compat)) body[compat.transport.max_tokens_field.value_or("max_tokens")] = *limit;
  if (compat.transport.include_stream_options.value_or(true)) body["stream_options"] = json{{"include_usage", true}};
  tool_count = 0;
  if (!request.tools.empty()) {
    if (compat.tool.emit_tools.value_or(true)) {
      tool_count = request.tools.size();
      body["tools"] = tools_apart ? json(nullptr) : chat_tools(request, compat);
    } else {
      kalvex::log::warn(kTarget, "OpenAI-compatible outgoing tools omitted because compat.emit_tools is disabled");
    }
  }
  if (request.reasoning_effort) {
    if (on(compat.reasoning.supports_effort)) {
      body["reasoning_effort"] = *request.reasoning_effort;
    } else {
      kalvex::log::warn(kTarget, "OpenAI-compatible reasoning_effort omitted because compat.supports_effort is disabled");
    }
  }
  if (request.thinking) {
    body["thinking"] = json{{"type", request.thinking->kind == ThinkingSetting::Kind::Enabled ? "enabled" : "disabled"}};
  }
  return body;
}

}  // namespace

std::expected<json, ProjectionError> project_openai_chat(const LlmRequest& request, const ProviderCompat& compat) {
  std::vector<Message> scratch;
  std::uint64_t tool_count = 0;
  json body = chat_frame(request, compat, tool_count);
  body["messages"] = build_openai_messages(sent_messages(request, scratch), request.system, compat);
  if (auto e = preflight_projected_body(body, ProviderFamily::OpenAi, tool_count, compat)) return std::unexpected(*e);
  return body;
}

// --- OpenAI Responses -----------------------------------------------------------------

namespace {

void responses_items(const Message& m, ResponsesPass& st, const ProviderCompat& compat, json& out) {
  const std::set<std::string>& known = st.known;
  const std::set<std::string>& answered = st.answered;
  const bool sanitize = on(compat.tool.sanitize_malformed_tool_calls);
  const bool clean_calls = st.clean_calls;
  const bool clean_results = st.clean_results;
  const bool auto_id = on(compat.tool.auto_tool_id);
  ClockIdSource& ids = st.ids;
  for (const auto& b : m.content) {
    if (const auto* pi = std::get_if<ProviderItemBlock>(&b); pi && pi->provider == "openai_responses") out.push_back(pi->item);
  }
  if (m.role == Role::System) return;
  if (m.role == Role::Assistant) {
    std::string text;
    for (const auto& b : m.content) {
      if (const auto* t = std::get_if<TextBlock>(&b)) text += t->text;
    }
    text = strip_patterns_from_text(std::move(text), compat);
    if (!text.empty()) out.push_back(json{{"role", "assistant"}, {"content", text}});
    for (const auto& b : m.content) {
      const auto* call = std::get_if<ToolUseBlock>(&b);
      if (!call) continue;
      if (sanitize && call->name.empty()) {
        kalvex::log::warn(kTarget, "dropped malformed function_call in OpenAI Responses request",
                          {{"tool_call_id", call->id}, {"reason", "empty_name"}});
        continue;
      }
      if (clean_calls && !answered.contains(call->id)) {
        kalvex::log::warn(kTarget, "dropped orphan function_call in OpenAI Responses request",
                          {{"tool_call_id", call->id}, {"reason", "orphan_call"}});
        continue;
      }
      if (call->extra && call->extra->is_object()) {
        const json& e = *call->extra;
        auto o = e.find("openai_responses");
        if (o != e.end() && o->is_object()) {
          auto fc = o->find("function_call");
          if (fc != o->end() && fc->is_object() && fc->value("type", json()) == "function_call") {
            out.push_back(*fc);
            continue;
          }
        }
      }
      std::string args;
      try {
        args = call->input.dump();
      } catch (const std::exception&) {
        args.clear();
      }
      out.push_back(json{{"type", "function_call"},
                         {"call_id", auto_id && call->id.empty() ? ids.next("call_") : call->id},
                         {"name", call->name},
                         {"arguments", std::move(args)}});
    }
    return;
  }
  json parts = json::array();
  for (const auto& b : m.content) {
    if (const auto* t = std::get_if<TextBlock>(&b)) {
      std::string s = strip_patterns_from_text(t->text, compat);
      if (!s.empty()) parts.push_back(json{{"type", "input_text"}, {"text", std::move(s)}});
    } else if (const auto* img = std::get_if<ImageBlock>(&b)) {
      if (auto v = img->image_url.validate(); !v) {
        kalvex::log::warn(kTarget, "skipping invalid image block in OpenAI Responses projection", {{"error", v.error().message()}});
      } else {
        parts.push_back(json{{"type", "input_image"}, {"image_url", img->image_url.url}});
      }
    } else if (const auto* r = std::get_if<ToolResultBlock>(&b)) {
      if (clean_results && !known.contains(r->tool_use_id)) {
        kalvex::log::warn(kTarget, "dropped orphan function_call_output in OpenAI Responses request",
                          {{"tool_call_id", r->tool_use_id}, {"reason", "orphan_result"}});
        continue;
      }
      out.push_back(json{{"type", "function_call_output"}, {"call_id", r->tool_use_id}, {"output", r->content}});
    }
  }
  if (!parts.empty()) out.push_back(json{{"role", "user"}, {"content", std::move(parts)}});
}

}  // namespace

json project_responses_input(const std::vector<Message>& messages, const ProviderCompat& compat) {
  ResponsesPass st;
  for (const auto& m : messages) {
    for (const auto& b : m.content) {
      if (const auto* c = std::get_if<ToolUseBlock>(&b); c && !c->id.empty()) st.known.insert(c->id);
      if (const auto* r = std::get_if<ToolResultBlock>(&b)) st.answered.insert(r->tool_use_id);
    }
  }
  st.clean_calls = on(compat.tool.clean_orphan_tool_calls);
  st.clean_results = on(compat.message.clean_orphan_tool_results);
  json out = json::array();
  for (const auto& m : messages) responses_items(m, st, compat, out);
  return out;
}

std::optional<json> flatten_function_tool(const json& tool) {
  auto fn = tool.find("function");
  if (fn == tool.end() || !fn->is_object()) return std::nullopt;
  json flat = *fn;
  flat["type"] = "function";
  flat["strict"] = false;
  return flat;
}

namespace {

json responses_frame(const LlmRequest& request, const ProviderCompat& compat, std::uint64_t& tool_count) {
  json body = json::object();
  body["model"] = request.model;
  body["instructions"] = request.system;
  body["stream"] = true;
  body["store"] = false;
  body["include"] = json::array({"reasoning.encrypted_content"});
  if (auto limit = output_limit(request, compat)) body["max_output_tokens"] = *limit;
  tool_count = 0;
  if (!request.tools.empty()) {
    if (compat.tool.emit_tools.value_or(true)) {
      json tools = json::array();
      for (const auto& t : request.tools) {
        if (auto flat = flatten_function_tool(project_tool(t, false))) tools.push_back(std::move(*flat));
      }
      tool_count = tools.size();
      body["tools"] = std::move(tools);
    } else {
      kalvex::log::warn(kTarget, "OpenAI Responses outgoing tools omitted because compat.emit_tools is disabled");
    }
  }
  if (request.reasoning_effort) {
    if (on(compat.reasoning.supports_effort)) {
      body["reasoning"] = json{{"effort", *request.reasoning_effort}};
    } else {
      kalvex::log::warn(kTarget, "OpenAI Responses reasoning effort omitted because compat.supports_effort is disabled");
    }
  }
  return body;
}

}  // namespace

std::expected<json, ProjectionError> project_openai_responses(const LlmRequest& request, const ProviderCompat& compat) {
  std::vector<Message> scratch;
  std::uint64_t tool_count = 0;
  json body = responses_frame(request, compat, tool_count);
  body["input"] = project_responses_input(sent_messages(request, scratch), compat);
  if (auto e = preflight_projected_body(body, ProviderFamily::OpenAi, tool_count, compat)) return std::unexpected(*e);
  return body;
}

// --- Anthropic Messages ------------------------------------------------------------------

namespace {

void anthropic_blocks(const Message& m, AnthropicPass& st, const ProviderCompat& compat, json& blocks,
                      std::optional<std::string>& note) {
  auto& emitted = st.emitted;
  auto& dropped = st.dropped;
  auto& generated = st.generated;
  auto& ids = st.ids;
  const bool sanitize = on(compat.tool.sanitize_malformed_tool_calls);
  const bool auto_id = on(compat.tool.auto_tool_id);
  const bool clean_results = on(compat.message.clean_orphan_tool_results);
  for (const auto& b : m.content) {
    if (const auto* t = std::get_if<TextBlock>(&b)) {
      blocks.push_back(json{{"type", "text"}, {"text", strip_patterns_from_text(t->text, compat)}});
    } else if (const auto* img = std::get_if<ImageBlock>(&b)) {
      if (auto v = img->image_url.validate(); !v) {
        kalvex::log::warn(kTarget, "skipping invalid image block in Anthropic projection", {{"error", v.error().message()}});
        continue;
      }
      const std::string& url = img->image_url.url;
      std::string media = "application/octet-stream";
      if (url.starts_with("data:")) {
        if (auto semi = url.find(';'); semi != std::string::npos) media = url.substr(5, semi - 5);
      }
      const auto comma = url.find(',');
      std::string data = comma == std::string::npos ? url : url.substr(comma + 1);
      blocks.push_back(json{{"type", "image"}, {"source", {{"type", "base64"}, {"media_type", media}, {"data", data}}}});
    } else if (const auto* call = std::get_if<ToolUseBlock>(&b)) {
      std::optional<DropReason> reason;
      if (sanitize && call->name.empty()) reason = DropReason::EmptyName;
      else if (sanitize && call->id.empty() && !auto_id) reason = DropReason::EmptyId;
      if (reason) {
        dropped[call->id].push_back(*reason);
        blocks.push_back(json{{"type", "text"}, {"text", format_dropped_tool_call(*reason, call->input)}});
        warn_downgrade(call->id, *reason == DropReason::EmptyName ? "empty_name" : "empty_id");
        continue;
      }
      std::string id = call->id;
      if (id.empty() && auto_id) {
        id = ids.next();
        generated[call->id].push_back(id);
      }
      emitted.insert(id);
      blocks.push_back(json{{"type", "tool_use"}, {"id", id}, {"name", call->name}, {"input", call->input}});
    } else if (const auto* r = std::get_if<ToolResultBlock>(&b)) {
      if (auto it = dropped.find(r->tool_use_id); it != dropped.end() && !it->second.empty()) {
        const DropReason why = it->second.front();
        it->second.pop_front();
        if (!note) {
          note = why == DropReason::EmptyName ? "[tool call skipped: malformed (empty function name).]"
                                              : "[tool call skipped: malformed (empty tool call id).]";
        }
        continue;
      }
      std::string id = r->tool_use_id;
      if (auto it = generated.find(r->tool_use_id); it != generated.end() && !it->second.empty()) {
        id = std::move(it->second.front());
        it->second.pop_front();
      }
      if (clean_results && !emitted.contains(id)) {
        if (!note) note = "[tool call skipped: malformed (orphan tool result).]";
        warn_orphan(r->tool_use_id);
        continue;
      }
      blocks.push_back(json{{"type", "tool_result"}, {"tool_use_id", id}, {"content", r->content}, {"is_error", r->is_error}});
    } else if (const auto* th = std::get_if<ThinkingBlock>(&b)) {
      json o{{"type", "thinking"}, {"thinking", th->thinking}};
      if (th->signature) o["signature"] = *th->signature;
      blocks.push_back(std::move(o));
    }
  }
}

}  // namespace

json build_anthropic_messages(const std::vector<Message>& messages, const ProviderCompat& compat) {
  json out = json::array();
  AnthropicPass st;
  const bool merge = on(compat.message.merge_same_role);

  for (const auto& m : messages) {
    if (m.role == Role::System) continue;
    const std::string role = m.role == Role::Assistant ? "assistant" : "user";
    json blocks = json::array();
    std::optional<std::string> note;
    anthropic_blocks(m, st, compat, blocks, note);
    if (blocks.empty() && note) blocks.push_back(json{{"type", "text"}, {"text", *note}});
    if (merge && !out.empty() && out.back()["role"] == role && out.back()["content"].is_array()) {
      for (auto& blk : blocks) out.back()["content"].push_back(std::move(blk));
      continue;
    }
    out.push_back(json{{"role", role}, {"content", std::move(blocks)}});
  }
  if (on(compat.message.ensure_alternation) && !out.empty()) {
    const auto filler = [](const char* role) {
      return json{{"role", role}, {"content", json::array({json{{"type", "text"}, {"text", "."}}})}};
    };
    if (out[0]["role"] == "assistant") out.insert(out.begin(), filler("user"));
    json alternated = json::array();
    for (auto& m : out) {
      if (!alternated.empty() && alternated.back()["role"] == m["role"]) {
        alternated.push_back(filler(m["role"] == "user" ? "assistant" : "user"));
      }
      alternated.push_back(std::move(m));
    }
    out = std::move(alternated);
  }
  return out;
}

namespace {

json anthropic_frame(const LlmRequest& request, const ProviderCompat& compat, const AnthropicProjection& settings, std::uint64_t& tool_count) {
  json body = json::object();
  if (settings.prompt_caching) {
    body["system"] = json::array(
        {json{{"type", "text"}, {"text", request.system}, {"cache_control", {{"type", "ephemeral"}}}}});
  } else {
    body["system"] = request.system;
  }
  if (auto limit = output_limit(request, compat)) body["max_tokens"] = *limit;
  if (settings.send_model) body["model"] = request.model;
  if (settings.version) body["anthropic_version"] = *settings.version;
  if (settings.send_stream) body["stream"] = true;
  tool_count = 0;
  if (!request.tools.empty()) {
    const bool function_shape = compat.tool.tool_wire_shape == kalvex_config::ToolWireShape::OpenAiFunction;
    json tools = json::array();
    for (const auto& t : request.tools) {
      json obj = project_tool(t, !function_shape);
      if (settings.sanitize_schemas) {
        if (!function_shape && obj.contains("input_schema")) {
          obj["input_schema"] = kalvex_config::sanitize_json_schema(obj["input_schema"]);
        } else if (function_shape && obj["function"].contains("parameters")) {
          obj["function"]["parameters"] = kalvex_config::sanitize_json_schema(obj["function"]["parameters"]);
        }
      }
      tools.push_back(std::move(obj));
    }
    if (settings.prompt_caching && !function_shape) tools.back()["cache_control"] = json{{"type", "ephemeral"}};
    tool_count = tools.size();
    body["tools"] = std::move(tools);
  }
  if (request.thinking && request.thinking->kind == ThinkingSetting::Kind::Enabled) {
    body["thinking"] = json{{"type", "enabled"}, {"budget_tokens", request.thinking->budget_tokens}};
  }
  return body;
}

}  // namespace

std::expected<json, ProjectionError> project_anthropic(const LlmRequest& request, const ProviderCompat& compat,
                                                       const AnthropicProjection& settings) {
  std::vector<Message> scratch;
  std::uint64_t tool_count = 0;
  json body = anthropic_frame(request, compat, settings, tool_count);
  body["messages"] = build_anthropic_messages(sent_messages(request, scratch), compat);
  if (auto e = preflight_projected_body(body, settings.family, tool_count, compat)) return std::unexpected(*e);
  return body;
}

// --- Bodies from the history cache ----------------------------------------------------

struct HistoryCache::Form {
  std::string key;
  // What the key was made of: a request made of the same takes the key as it
  // is, without writing the compat table out again.
  std::string form_name;
  ProviderCompat compat;
  std::optional<kalvex_types::ImageInputCapability> image_input;
  // The tools of the last request and their compact text: a request with the
  // same tools (the compat table, and so their shape, is the form's) takes it.
  std::vector<ToolDef> tools;
  std::string tools_text;
  bool tools_held = false;
  std::size_t count = 0;   // history messages taken in
  bool whole = false;      // projected whole from now on
  std::string text;        // their items (Anthropic: those closed), comma-separated
  // OpenAI chat.
  ChatPass chat;
  std::set<std::string> results;  // ids of the tool items
  std::set<std::string> pending;  // calls no tool item answers
  bool last_assistant = false;
  // Anthropic: the last item, still open to messages of its role.
  AnthropicPass anthropic;
  bool run_any = false;
  bool run_user = false;
  std::string run_blocks;
  // Responses.
  std::set<std::string> known;       // call ids anywhere
  std::set<std::string> answered;    // result ids anywhere
  std::set<std::string> unanswered;  // assistant calls no result answers
  std::set<std::string> unknown;     // results of calls nowhere made
};

HistoryCache::HistoryCache() = default;
HistoryCache::~HistoryCache() = default;

void HistoryCache::forget_from(std::size_t index) {
  if (form_ && form_->count > index) form_.reset();
}

std::size_t HistoryCache::size() const { return form_ ? form_->count : 0; }

HistoryCache::Form& HistoryCache::form(const std::string& key, std::size_t size) {
  if (!form_ || form_->key != key || form_->count > size) {
    form_ = std::make_unique<Form>();
    form_->key = key;
  }
  return *form_;
}

namespace {

void add_item(std::string& list, std::string_view item) {
  if (!list.empty()) list += ',';
  list += item;
}

// Compact text of `frame` with `key` added, its value written by `value`:
// members in key order, as the JSON library writes an object. A "tools"
// member is written as `tools_text` when one is given.
std::string object_text_with(const json& frame, std::string_view key, const std::function<void(std::string&)>& value,
                             std::size_t size_hint, const std::string* tools_text = nullptr) {
  std::string out;
  out.reserve(size_hint + 4096);
  out += '{';
  bool first = true;
  const auto name = [&](const std::string& k) {
    if (!first) out += ',';
    first = false;
    out += compact(json(k));
    out += ':';
  };
  bool placed = false;
  const std::string own(key);
  for (auto it = frame.begin(); it != frame.end(); ++it) {
    if (!placed && own < it.key()) {
      name(own);
      value(out);
      placed = true;
    }
    name(it.key());
    if (tools_text && it.key() == "tools") {
      out += *tools_text;
    } else {
      out += compact(it.value());
    }
  }
  if (!placed) {
    name(own);
    value(out);
  }
  out += '}';
  return out;
}

// The compact text of the request's tools as `project` makes their array,
// kept by the form while the tools stay the same.
const std::string& cached_tools_text(HistoryCache::Form& f, const std::vector<ToolDef>& tools,
                                     const std::function<json()>& project) {
  if (!f.tools_held || f.tools != tools) {
    f.tools_text = compact(project());
    f.tools = tools;
    f.tools_held = true;
  }
  return f.tools_text;
}

bool has_tool_blocks(const Message& m) {
  return std::any_of(m.content.begin(), m.content.end(), [](const ContentBlock& b) {
    return std::holds_alternative<ToolUseBlock>(b) || std::holds_alternative<ToolResultBlock>(b);
  });
}

// The form a request's history is cached in, its messages taken in up to the
// history's end; nothing when the request has no cache or is made whole.
template <class Take>
HistoryCache::Form* cached_form(const LlmRequest& request, std::string_view form_name, const ProviderCompat& compat,
                                Take take) {
  if (!request.history_cache || request.history_size > request.messages.size()) return nullptr;
  // The limit's check writes the whole body strictly (an invalid text fails it).
  if (compat.transport.max_request_body_bytes) return nullptr;
  const HistoryCache::Form* held = request.history_cache->current();
  std::string key;
  if (held && held->form_name == form_name && held->image_input == request.image_input && held->compat == compat) {
    key = held->key;
  } else {
    key = form_name;
    key += '\n';
    key += kalvex::to_json_text(compat);
    key += '\n';
    key += request.image_input ? std::to_string(static_cast<int>(*request.image_input)) : std::string("-");
  }
  auto& f = request.history_cache->form(key, request.history_size);
  if (f.form_name.empty()) {
    f.form_name = form_name;
    f.compat = compat;
    f.image_input = request.image_input;
  }
  std::optional<Message> scratch;
  while (!f.whole && f.count < request.history_size) {
    const Message* m = &request.messages[f.count];
    if (request.image_input && holds_image(*m)) {
      scratch = *m;
      project_message_images(*scratch, *request.image_input, request.model);
      m = &*scratch;
    }
    if (!take(f, *m)) {
      f.whole = true;
      break;
    }
    ++f.count;
  }
  return f.whole ? nullptr : &f;
}

// The messages after the history, as sent; nothing when one holds tool calls
// or results (their projection would depend on the history's state).
std::optional<std::vector<Message>> extra_messages(const LlmRequest& request) {
  std::vector<Message> extra(request.messages.begin() + static_cast<std::ptrdiff_t>(request.history_size),
                             request.messages.end());
  if (std::any_of(extra.begin(), extra.end(), has_tool_blocks)) return std::nullopt;
  if (request.image_input) project_image_input(extra, request.image_input, request.model);
  return extra;
}

bool chat_take(HistoryCache::Form& f, const Message& m, const ProviderCompat& compat) {
  if (m.role == Role::System) return true;
  const bool clean_results = on(compat.message.clean_orphan_tool_results);
  const bool dedup = on(compat.message.dedup_tool_results);
  const bool merge = on(compat.message.merge_assistant_messages);
  std::vector<std::string> calls, results;
  bool has_result = false;
  for (const auto& b : m.content) has_result |= std::holds_alternative<ToolResultBlock>(b);
  for (const auto& b : m.content) {
    if (const auto* c = std::get_if<ToolUseBlock>(&b); c && m.role == Role::Assistant) {
      if (c->id.empty() || c->name.empty()) return false;
      calls.push_back(c->id);
    }
    if (const auto* r = std::get_if<ToolResultBlock>(&b);
        r && (m.role == Role::Tool || (m.role == Role::User && has_result))) {
      if (clean_results && !f.chat.emitted.contains(r->tool_use_id)) return false;
      if (dedup && (f.results.contains(r->tool_use_id) ||
                    std::find(results.begin(), results.end(), r->tool_use_id) != results.end())) {
        return false;
      }
      results.push_back(r->tool_use_id);
    }
  }
  json items = json::array();
  chat_items(m, f.chat, compat, items);
  for (const auto& item : items) {
    const bool assistant = item["role"] == "assistant";
    if (merge && assistant && f.last_assistant) return false;
    f.last_assistant = assistant;
    add_item(f.text, compact(item));
  }
  for (auto& id : calls) {
    if (!f.results.contains(id)) f.pending.insert(id);
  }
  for (auto& id : results) {
    f.pending.erase(id);
    f.results.insert(std::move(id));
  }
  return true;
}

}  // namespace

std::expected<std::string, ProjectionError> project_openai_chat_text(const LlmRequest& request,
                                                                    const ProviderCompat& compat) {
  const auto whole = [&] { return text_of(project_openai_chat(request, compat)); };
  auto* f = cached_form(request, "chat", compat,
                        [&](HistoryCache::Form& form, const Message& m) { return chat_take(form, m, compat); });
  if (!f || (on(compat.tool.clean_orphan_tool_calls) && !f->pending.empty())) return whole();
  auto extra = extra_messages(request);
  if (!extra) return whole();
  std::string tail;
  ChatPass scratch;
  json items = json::array();
  for (const auto& m : *extra) chat_items(m, scratch, compat, items);
  bool last_assistant = f->last_assistant;
  for (const auto& item : items) {
    const bool assistant = item["role"] == "assistant";
    if (on(compat.message.merge_assistant_messages) && assistant && last_assistant) return whole();
    last_assistant = assistant;
    add_item(tail, compact(item));
  }
  std::uint64_t tool_count = 0;
  json frame = chat_frame(request, compat, tool_count, true);
  if (auto e = preflight_projected_body(frame, ProviderFamily::OpenAi, tool_count, compat)) return std::unexpected(*e);
  const std::string* tools_text = nullptr;
  if (frame.contains("tools")) {
    tools_text = &cached_tools_text(*f, request.tools, [&] { return chat_tools(request, compat); });
  }
  return object_text_with(
      frame, "messages",
      [&](std::string& out) {
        std::string head;
        if (!request.system.empty()) head = compact(json{{"role", "system"}, {"content", request.system}});
        out += '[';
        bool any = false;
        for (const std::string* part : {&head, &f->text, &tail}) {
          if (part->empty()) continue;
          if (any) out += ',';
          out += *part;
          any = true;
        }
        out += ']';
      },
      f->text.size() + request.system.size() + (tools_text ? tools_text->size() : 0), tools_text);
}

namespace {

bool responses_take(HistoryCache::Form& f, const Message& m, const ProviderCompat& compat) {
  const bool auto_id = on(compat.tool.auto_tool_id);
  const bool sanitize = on(compat.tool.sanitize_malformed_tool_calls);
  for (const auto& b : m.content) {
    if (const auto* c = std::get_if<ToolUseBlock>(&b)) {
      if (m.role == Role::Assistant && auto_id && c->id.empty()) return false;
      if (!c->id.empty()) {
        f.known.insert(c->id);
        f.unknown.erase(c->id);
      }
      if (m.role == Role::Assistant && !(sanitize && c->name.empty()) && !f.answered.contains(c->id)) {
        f.unanswered.insert(c->id);
      }
    }
    if (const auto* r = std::get_if<ToolResultBlock>(&b)) {
      f.answered.insert(r->tool_use_id);
      f.unanswered.erase(r->tool_use_id);
      if (m.role != Role::Assistant && m.role != Role::System && !f.known.contains(r->tool_use_id)) {
        f.unknown.insert(r->tool_use_id);
      }
    }
  }
  // Whether an item stays is settled by the whole history (the sets above),
  // so the items are made without those checks.
  ResponsesPass pass;
  json items = json::array();
  responses_items(m, pass, compat, items);
  for (const auto& item : items) add_item(f.text, compact(item));
  return true;
}

}  // namespace

std::expected<std::string, ProjectionError> project_openai_responses_text(const LlmRequest& request,
                                                                         const ProviderCompat& compat) {
  const auto whole = [&] { return text_of(project_openai_responses(request, compat)); };
  auto* f = cached_form(request, "responses", compat,
                        [&](HistoryCache::Form& form, const Message& m) { return responses_take(form, m, compat); });
  if (!f || (on(compat.tool.clean_orphan_tool_calls) && !f->unanswered.empty()) ||
      (on(compat.message.clean_orphan_tool_results) && !f->unknown.empty())) {
    return whole();
  }
  auto extra = extra_messages(request);
  if (!extra) return whole();
  std::string tail;
  ResponsesPass pass;
  json items = json::array();
  for (const auto& m : *extra) responses_items(m, pass, compat, items);
  for (const auto& item : items) add_item(tail, compact(item));
  std::uint64_t tool_count = 0;
  json frame = responses_frame(request, compat, tool_count);
  if (auto e = preflight_projected_body(frame, ProviderFamily::OpenAi, tool_count, compat)) return std::unexpected(*e);
  return object_text_with(
      frame, "input",
      [&](std::string& out) {
        out += '[';
        out += f->text;
        if (!f->text.empty() && !tail.empty()) out += ',';
        out += tail;
        out += ']';
      },
      f->text.size());
}

namespace {

struct AnthropicRun {
  bool any = false;
  bool user = false;
  std::string blocks;
};

std::string anthropic_item_text(bool user, std::string_view blocks) {
  std::string out = "{\"content\":[";
  out += blocks;
  out += user ? "],\"role\":\"user\"}" : "],\"role\":\"assistant\"}";
  return out;
}

std::string anthropic_filler_text(bool user) {
  return compact(json{{"role", user ? "user" : "assistant"},
                      {"content", json::array({json{{"type", "text"}, {"text", "."}}})}});
}

// One message's blocks after the items before it: merged into the last item
// of its role, or a new item (after a filler where roles must alternate).
void anthropic_add(std::string& closed, AnthropicRun& run, bool user, std::string_view blocks,
                   const ProviderCompat& compat) {
  const bool merge = on(compat.message.merge_same_role);
  const bool alternate = on(compat.message.ensure_alternation);
  if (merge && run.any && run.user == user) {
    if (!blocks.empty()) {
      if (!run.blocks.empty()) run.blocks += ',';
      run.blocks += blocks;
    }
    return;
  }
  if (run.any) {
    add_item(closed, anthropic_item_text(run.user, run.blocks));
    if (alternate && run.user == user) add_item(closed, anthropic_filler_text(!user));
  } else if (alternate && !user) {
    add_item(closed, anthropic_filler_text(true));
  }
  run.any = true;
  run.user = user;
  run.blocks = blocks;
}

std::string anthropic_blocks_text(const Message& m, AnthropicPass& pass, const ProviderCompat& compat,
                                  std::optional<std::string>& note) {
  json blocks = json::array();
  anthropic_blocks(m, pass, compat, blocks, note);
  std::string text;
  for (const auto& b : blocks) add_item(text, compact(b));
  return text;
}

bool anthropic_take(HistoryCache::Form& f, const Message& m, const ProviderCompat& compat) {
  if (m.role == Role::System) return true;
  std::optional<std::string> note;
  for (const auto& b : m.content) {
    if (const auto* c = std::get_if<ToolUseBlock>(&b); c && c->id.empty()) return false;
  }
  std::string blocks = anthropic_blocks_text(m, f.anthropic, compat, note);
  // Calls left out and answers without a call change the messages after them.
  if (note || !f.anthropic.dropped.empty() || !f.anthropic.generated.empty()) return false;
  AnthropicRun run{f.run_any, f.run_user, std::move(f.run_blocks)};
  anthropic_add(f.text, run, m.role != Role::Assistant, blocks, compat);
  f.run_any = run.any;
  f.run_user = run.user;
  f.run_blocks = std::move(run.blocks);
  return true;
}

}  // namespace

std::expected<std::string, ProjectionError> project_anthropic_text(const LlmRequest& request,
                                                                  const ProviderCompat& compat,
                                                                  const AnthropicProjection& settings) {
  const auto whole = [&] { return text_of(project_anthropic(request, compat, settings)); };
  auto* f = cached_form(request, "anthropic", compat,
                        [&](HistoryCache::Form& form, const Message& m) { return anthropic_take(form, m, compat); });
  if (!f) return whole();
  auto extra = extra_messages(request);
  if (!extra) return whole();
  std::string tail;
  AnthropicRun run{f->run_any, f->run_user, f->run_blocks};
  AnthropicPass pass;
  for (const auto& m : *extra) {
    if (m.role == Role::System) continue;
    std::optional<std::string> note;
    const std::string blocks = anthropic_blocks_text(m, pass, compat, note);
    anthropic_add(tail, run, m.role != Role::Assistant, blocks, compat);
  }
  std::uint64_t tool_count = 0;
  json frame = anthropic_frame(request, compat, settings, tool_count);
  if (auto e = preflight_projected_body(frame, settings.family, tool_count, compat)) return std::unexpected(*e);
  return object_text_with(
      frame, "messages",
      [&](std::string& out) {
        out += '[';
        bool any = false;
        for (const std::string* part : {&f->text, &tail}) {
          if (part->empty()) continue;
          if (any) out += ',';
          out += *part;
          any = true;
        }
        if (run.any) {
          if (any) out += ',';
          out += anthropic_item_text(run.user, run.blocks);
        }
        out += ']';
      },
      f->text.size() + run.blocks.size());
}

}  // namespace kalvex_providers
