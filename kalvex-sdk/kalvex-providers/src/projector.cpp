#include "kalvex-providers/projector.hpp"

#include <fmt/format.h>

#include <chrono>
#include <deque>
#include <map>
#include <set>

#include "kalvex-config/schema.hpp"
#include "kalvex-providers/parsers.hpp"
#include "kalvexcore-common/log.hpp"
#include "log_target.hpp"

namespace kalvex_providers {

namespace {

using kalvex_types::ImageBlock;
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

}  // namespace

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

json build_openai_messages(const std::vector<Message>& messages, const std::string& system, const ProviderCompat& compat) {
  json out = json::array();
  std::set<std::string> emitted;
  std::map<std::string, std::deque<int>> downgraded;
  std::map<std::string, std::deque<std::string>> generated;
  ClockIdSource ids;
  const bool sanitize = on(compat.tool.sanitize_malformed_tool_calls);
  const bool auto_id = on(compat.tool.auto_tool_id);
  const bool clean_results = on(compat.message.clean_orphan_tool_results);

  if (!system.empty()) out.push_back(json{{"role", "system"}, {"content", system}});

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

  for (const auto& m : messages) {
    if (m.role == Role::System) continue;
    if (m.role == Role::Tool) {
      for (const auto& b : m.content) {
        if (const auto* r = std::get_if<ToolResultBlock>(&b)) tool_result(*r);
      }
      continue;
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
      continue;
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

std::expected<json, ProjectionError> project_openai_chat(const LlmRequest& request, const ProviderCompat& compat) {
  json body = json::object();
  body["model"] = request.model;
  body["messages"] = build_openai_messages(request.messages, request.system, compat);
  body["stream"] = true;
  if (auto limit = output_limit(request, compat)) body[compat.transport.max_tokens_field.value_or("max_tokens")] = *limit;
  if (compat.transport.include_stream_options.value_or(true)) body["stream_options"] = json{{"include_usage", true}};
  std::uint64_t tool_count = 0;
  if (!request.tools.empty()) {
    if (compat.tool.emit_tools.value_or(true)) {
      const bool anthropic = compat.tool.tool_wire_shape == kalvex_config::ToolWireShape::AnthropicInputSchema;
      json tools = json::array();
      for (const auto& t : request.tools) tools.push_back(project_tool(t, anthropic));
      tool_count = tools.size();
      body["tools"] = std::move(tools);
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
  if (auto e = preflight_projected_body(body, ProviderFamily::OpenAi, tool_count, compat)) return std::unexpected(*e);
  return body;
}

// --- OpenAI Responses -----------------------------------------------------------------

json project_responses_input(const std::vector<Message>& messages, const ProviderCompat& compat) {
  std::set<std::string> known, answered;
  for (const auto& m : messages) {
    for (const auto& b : m.content) {
      if (const auto* c = std::get_if<ToolUseBlock>(&b); c && !c->id.empty()) known.insert(c->id);
      if (const auto* r = std::get_if<ToolResultBlock>(&b)) answered.insert(r->tool_use_id);
    }
  }
  const bool sanitize = on(compat.tool.sanitize_malformed_tool_calls);
  const bool clean_calls = on(compat.tool.clean_orphan_tool_calls);
  const bool clean_results = on(compat.message.clean_orphan_tool_results);
  const bool auto_id = on(compat.tool.auto_tool_id);
  ClockIdSource ids;
  json out = json::array();
  for (const auto& m : messages) {
    for (const auto& b : m.content) {
      if (const auto* pi = std::get_if<ProviderItemBlock>(&b); pi && pi->provider == "openai_responses") out.push_back(pi->item);
    }
    if (m.role == Role::System) continue;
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
      continue;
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

std::expected<json, ProjectionError> project_openai_responses(const LlmRequest& request, const ProviderCompat& compat) {
  json body = json::object();
  body["model"] = request.model;
  body["instructions"] = request.system;
  body["input"] = project_responses_input(request.messages, compat);
  body["stream"] = true;
  body["store"] = false;
  body["include"] = json::array({"reasoning.encrypted_content"});
  if (auto limit = output_limit(request, compat)) body["max_output_tokens"] = *limit;
  std::uint64_t tool_count = 0;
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
  if (auto e = preflight_projected_body(body, ProviderFamily::OpenAi, tool_count, compat)) return std::unexpected(*e);
  return body;
}

// --- Anthropic Messages ------------------------------------------------------------------

json build_anthropic_messages(const std::vector<Message>& messages, const ProviderCompat& compat) {
  json out = json::array();
  std::set<std::string> emitted;
  std::map<std::string, std::deque<DropReason>> dropped;
  std::map<std::string, std::deque<std::string>> generated;
  AnthropicIds ids;
  const bool sanitize = on(compat.tool.sanitize_malformed_tool_calls);
  const bool auto_id = on(compat.tool.auto_tool_id);
  const bool clean_results = on(compat.message.clean_orphan_tool_results);
  const bool merge = on(compat.message.merge_same_role);

  for (const auto& m : messages) {
    if (m.role == Role::System) continue;
    const std::string role = m.role == Role::Assistant ? "assistant" : "user";
    json blocks = json::array();
    std::optional<std::string> note;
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

std::expected<json, ProjectionError> project_anthropic(const LlmRequest& request, const ProviderCompat& compat,
                                                       const AnthropicProjection& settings) {
  json body = json::object();
  if (settings.prompt_caching) {
    body["system"] = json::array(
        {json{{"type", "text"}, {"text", request.system}, {"cache_control", {{"type", "ephemeral"}}}}});
  } else {
    body["system"] = request.system;
  }
  body["messages"] = build_anthropic_messages(request.messages, compat);
  if (auto limit = output_limit(request, compat)) body["max_tokens"] = *limit;
  if (settings.send_model) body["model"] = request.model;
  if (settings.version) body["anthropic_version"] = *settings.version;
  if (settings.send_stream) body["stream"] = true;
  std::uint64_t tool_count = 0;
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
  if (auto e = preflight_projected_body(body, settings.family, tool_count, compat)) return std::unexpected(*e);
  return body;
}

}  // namespace kalvex_providers
