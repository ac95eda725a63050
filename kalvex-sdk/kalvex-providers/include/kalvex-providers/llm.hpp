#pragma once
// One model call and its streamed answer, and how a provider call fails.
//
//   auto rx = co_await provider->stream(request);      // std::expected<EventReceiver, ProviderError>
//   while (auto ev = co_await rx->async_recv()) { if (auto* t = std::get_if<TextDelta>(&*ev)) ... }
//
// Neither the request nor the events have a serialised form.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "kalvex-types/message.hpp"
#include "kalvex-types/tool.hpp"
#include "kalvexcore-common/json.hpp"
#include "kalvexcore-common/mpsc.hpp"
#include "kalvexcore-common/record.hpp"

namespace kalvex_providers {

using kalvex::json;
using kalvex_types::Message;
using kalvex_types::TokenUsage;
using kalvex_types::ToolDef;

struct ThinkingSetting {
  enum class Kind { Disabled, Enabled };
  Kind kind = Kind::Disabled;
  std::uint32_t budget_tokens = 0;  // Enabled only

  static ThinkingSetting enabled(std::uint32_t budget) { return {Kind::Enabled, budget}; }
  static ThinkingSetting disabled() { return {Kind::Disabled, 0}; }
  friend bool operator==(const ThinkingSetting&, const ThinkingSetting&) = default;
};

class HistoryCache;

struct LlmRequest {
  std::string model;
  std::string system;
  std::vector<Message> messages;
  std::vector<ToolDef> tools;
  std::optional<std::string> reasoning_effort;
  std::optional<std::uint32_t> max_tokens;
  std::optional<ThinkingSetting> thinking;
  // When set, the images of `messages` are sent as `project_image_input`
  // (projector.hpp) leaves them for this capability.
  std::optional<kalvex_types::ImageInputCapability> image_input;
  // When set, messages[0, history_size) are the history this cache has seen
  // grow (its keeper says when messages it held changed): the body is made
  // from the texts earlier requests left there, with only the new messages
  // serialized. The body is the same either way.
  std::shared_ptr<HistoryCache> history_cache;
  std::size_t history_size = 0;
};

enum class StopReason { EndTurn, ToolUse, MaxTokens, MaxTurns };

struct TextDelta {
  std::string text;
  friend bool operator==(const TextDelta&, const TextDelta&) = default;
};
struct ToolCall {
  std::string id;
  std::string name;
  json input = json::object();
  std::optional<json> extra;
  friend bool operator==(const ToolCall&, const ToolCall&) = default;
};
struct ThinkingDelta {
  std::string text;
  friend bool operator==(const ThinkingDelta&, const ThinkingDelta&) = default;
};
struct ThinkingSignature {
  std::string signature;
  friend bool operator==(const ThinkingSignature&, const ThinkingSignature&) = default;
};
struct ProviderItem {
  std::string provider;
  json item;
  friend bool operator==(const ProviderItem&, const ProviderItem&) = default;
};
struct Done {
  TokenUsage usage;
  StopReason stop_reason = StopReason::EndTurn;
  friend bool operator==(const Done&, const Done&) = default;
};
struct Error {
  std::string message;
  friend bool operator==(const Error&, const Error&) = default;
};

using LlmEvent = std::variant<TextDelta, ToolCall, ThinkingDelta, ThinkingSignature, ProviderItem, Done, Error>;

// The queue between a stream's producer task and its consumer.
inline constexpr std::size_t kEventQueueCapacity = 64;
using EventSender = kalvex::MpscSender<LlmEvent>;
using EventReceiver = kalvex::MpscReceiver<LlmEvent>;

// A readable one-line form of an event, for tests and debug logs.
std::string describe(const LlmEvent& event);

// How deep a vendor's JSON may nest: half the record layer's limit
// (kalvex::kMaxJsonDepth), so that a value the model gave (a call's input, a
// provider item) is still read back under that limit with the levels that a
// session file, a message row or an event puts around it.
inline constexpr std::size_t kMaxVendorJsonDepth = kalvex::kMaxJsonDepth / 2;

// A vendor's JSON text as a value: a discarded value when the text is not one
// JSON value or nests deeper than kMaxVendorJsonDepth levels (deep enough, it
// could not be copied, written or compared without running out of stack). A
// key given twice keeps its last value. Every body, frame and argument text
// of a vendor is read through it.
json parse_vendor_json(std::string_view text);

// Why a provider call failed. `display()` is the text shown to users.
struct ProviderError {
  enum class Kind { Http, Api, Parse, RateLimited, PromptTooLong, Connection };
  Kind kind = Kind::Connection;
  std::uint16_t status = 0;           // Api
  std::string message;                // Http: the client's error; Api, Parse, PromptTooLong, Connection: the text
  std::uint64_t retry_after_ms = 0;   // RateLimited
  std::optional<std::string> body;    // RateLimited
  bool connect_failure = false;       // Http: the connection could not be made

  static ProviderError http(std::string text, bool connect_failure);
  static ProviderError api(std::uint16_t status, std::string message);
  static ProviderError parse(std::string text);
  static ProviderError rate_limited(std::uint64_t retry_after_ms, std::optional<std::string> body);
  static ProviderError prompt_too_long(std::string text);
  static ProviderError connection(std::string text);

  std::string display() const;
  // The variant and, for Api and RateLimited, the fields by name.
  std::string debug() const;
  friend bool operator==(const ProviderError&, const ProviderError&) = default;
};

}  // namespace kalvex_providers
