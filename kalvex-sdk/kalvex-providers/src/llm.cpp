#include "kalvex-providers/llm.hpp"

#include <fmt/format.h>

namespace kalvex_providers {

ProviderError ProviderError::http(std::string text, bool connect_failure) {
  ProviderError e;
  e.kind = Kind::Http;
  e.message = std::move(text);
  e.connect_failure = connect_failure;
  return e;
}
ProviderError ProviderError::api(std::uint16_t status, std::string message) {
  ProviderError e;
  e.kind = Kind::Api;
  e.status = status;
  e.message = std::move(message);
  return e;
}
ProviderError ProviderError::parse(std::string text) {
  ProviderError e;
  e.kind = Kind::Parse;
  e.message = std::move(text);
  return e;
}
ProviderError ProviderError::rate_limited(std::uint64_t retry_after_ms, std::optional<std::string> body) {
  ProviderError e;
  e.kind = Kind::RateLimited;
  e.retry_after_ms = retry_after_ms;
  e.body = std::move(body);
  return e;
}
ProviderError ProviderError::prompt_too_long(std::string text) {
  ProviderError e;
  e.kind = Kind::PromptTooLong;
  e.message = std::move(text);
  return e;
}
ProviderError ProviderError::connection(std::string text) {
  ProviderError e;
  e.kind = Kind::Connection;
  e.message = std::move(text);
  return e;
}

std::string ProviderError::display() const {
  switch (kind) {
    case Kind::Http: return "HTTP error: " + message;
    case Kind::Api: return fmt::format("API error {}: {}", status, message);
    case Kind::Parse: return "SSE parse error: " + message;
    case Kind::RateLimited: return fmt::format("Rate limited, retry after {}ms", retry_after_ms);
    case Kind::PromptTooLong: return "Prompt too long: " + message;
    case Kind::Connection: return "Connection error: " + message;
  }
  return message;
}

std::string ProviderError::debug() const {
  switch (kind) {
    case Kind::Http: return "Http(" + message + ")";
    case Kind::Api: return fmt::format("Api {{ status: {}, message: \"{}\" }}", status, message);
    case Kind::Parse: return "Parse(" + message + ")";
    case Kind::RateLimited:
      return fmt::format("RateLimited {{ retry_after_ms: {}, body: {} }}", retry_after_ms,
                         body ? "Some(" + *body + ")" : std::string("None"));
    case Kind::PromptTooLong: return "PromptTooLong(" + message + ")";
    case Kind::Connection: return "Connection(" + message + ")";
  }
  return message;
}

std::string describe(const LlmEvent& event) {
  struct V {
    std::string operator()(const TextDelta& e) const { return "text:" + e.text; }
    std::string operator()(const ToolCall& e) const {
      return "tool:" + e.id + ":" + e.name + ":" + e.input.dump() + (e.extra ? ":" + e.extra->dump() : "");
    }
    std::string operator()(const ThinkingDelta& e) const { return "thinking:" + e.text; }
    std::string operator()(const ThinkingSignature& e) const { return "signature:" + e.signature; }
    std::string operator()(const ProviderItem& e) const { return "item:" + e.provider + ":" + e.item.dump(); }
    std::string operator()(const Done& e) const {
      static constexpr const char* kReasons[] = {"end_turn", "tool_use", "max_tokens", "max_turns"};
      return fmt::format("done:{}:{}/{}/{}/{}", kReasons[static_cast<int>(e.stop_reason)], e.usage.input_tokens,
                         e.usage.output_tokens, e.usage.cache_creation_tokens, e.usage.cache_read_tokens);
    }
    std::string operator()(const Error& e) const { return "error:" + e.message; }
  };
  return std::visit(V{}, event);
}

}  // namespace kalvex_providers
