#pragma once
// Keeping the history inside the model's window: the local token estimate,
// the thresholds, the summary compaction (`autocompact`, one model call that
// replaces the history with two messages), its texts, and micro-compaction,
// which clears old tool results without a model call.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "kalvex-agent/error.hpp"
#include "kalvex-config/tables.hpp"
#include "kalvex-providers/provider.hpp"
#include "kalvex-types/message.hpp"
#include "kalvexcore-common/channel.hpp"
#include "kalvexcore-common/record.hpp"

namespace kalvex_agent {

using kalvex_config::CompactConfig;
using kalvex_providers::LlmProvider;
using kalvex_types::Message;

// ---- estimate and thresholds ----

// Text, reasoning and tool-result bytes / 4 plus tool-call names and inputs
// and provider items as compact JSON / 3; images by their decoded size.
std::uint64_t estimate_tokens_from_messages(const std::vector<Message>& messages);
// The sums behind that estimate, message by message: the estimate of a
// history that only grows is kept and added to.
struct TokenTally {
  std::uint64_t prose = 0;       // bytes of text, thinking and results, and 4 per image token
  std::uint64_t structured = 0;  // bytes of tool names and compact inputs and provider items
  void add(const Message& message);
  std::uint64_t tokens() const { return prose / 4 + structured / 3; }
};
// Decoded bytes / 750 within [85, 2048] for a data URL; 85 for any other.
std::uint64_t image_tokens(std::string_view url);

// The automatic threshold: pct% of the window when set, else window - reserve - buffer.
std::uint64_t autocompact_threshold(const CompactConfig& config);
// window - emergency buffer: no request at or above it.
std::uint64_t emergency_limit(const CompactConfig& config);

// ---- the compaction record and counters ----

enum class CompactTrigger { Auto, Manual };
KALVEX_ENUM(CompactTrigger, "auto", "manual");

struct CompactMetadata {
  CompactTrigger trigger = CompactTrigger::Auto;
  std::uint64_t pre_compact_tokens = 0;
  std::uint64_t messages_summarized = 0;
};
KALVEX_RECORD(CompactMetadata);

inline constexpr std::string_view kCompactedMarker = "[Conversation compacted]";
// "[Conversation compacted]\n{metadata as compact JSON}"
std::string compact_marker_text(const CompactMetadata& metadata);

// Kept on the engine across turns and runs; lent to slash commands.
struct CompactCounters {
  std::uint64_t last_input_tokens = 0;
  std::uint32_t compact_failures = 0;
};

// ---- texts ----

inline constexpr std::string_view kCompactSystemPrompt =
    "You are a helpful AI assistant tasked with summarizing conversations.";
inline constexpr std::uint32_t kCompactMaxTokens = 20000;

// The fixed summary instruction (four blocks, 2227 bytes).
std::string_view build_compact_prompt();
// Drops the <analysis> part and keeps the <summary> body as "Summary:\n...".
std::string format_compact_summary(std::string_view answer);
// Runs of blank lines become one; a CR before a LF is dropped.
std::string collapse_blank_lines(std::string_view text);
// The fixed opening, the summary and (when asked) the fixed closing.
std::string build_summary_content(std::string_view summary, bool continue_instruction);

// ---- summary compaction ----

// A cancelled wait means the caller abandoned the run: it unwinds with
// operation_aborted instead of taking the cut stream for an answer (no
// usage, no message, no failure count).
void throw_if_abandoned(kalvex::ChannelErrc code);

// The answer text of one summary stream; Done ends it, an Error or an early
// end fails it.
boost::asio::awaitable<std::expected<std::string, CompactError>> collect_stream_text(
    kalvex_providers::EventReceiver& events);

// Summarises `history` into [marker message, content message] (trigger "auto").
// Two retries with a shorter history on PromptTooLong; every failure but the
// circuit breaker adds 1 to `counters.compact_failures`, success resets it.
boost::asio::awaitable<std::expected<std::vector<Message>, CompactError>> autocompact(
    const LlmProvider& provider, std::string model, const std::vector<Message>& history,
    std::uint64_t last_input_tokens, CompactCounters& counters, const CompactConfig& config);

// None for at most one message; otherwise the list without its oldest fifth
// (at least one message), behind a marker user message when the first kept
// message is not from the user.
std::optional<std::vector<Message>> truncate_for_retry(const std::vector<Message>& messages);

// ---- micro-compaction ----

inline constexpr std::string_view kToolResultCleared = "[Tool result cleared]";

std::unordered_map<std::string, std::string> build_tool_name_map(const std::vector<Message>& messages);
// Due after a pause of `micro_gap_seconds` since the last stamped assistant
// message, or when live compactable results exceed twice `micro_keep_recent`.
bool should_microcompact(const std::vector<Message>& messages, const CompactConfig& config,
                         kalvex_types::Timestamp now);
bool should_microcompact(const std::vector<Message>& messages, const CompactConfig& config);
// The count behind that second test, message by message: a history that only
// grows is added to, not walked again each turn. A result counts while it is
// not cleared and the last call of its id anywhere names a compactable tool,
// as with the whole walk.
class MicrocompactTally {
 public:
  explicit MicrocompactTally(const CompactConfig& config);
  void add(const Message& message);
  std::uint64_t live() const { return live_; }

 private:
  struct Id {
    bool called = false;       // a call of this id was seen
    bool compactable = false;  // its last call names a compactable tool
    std::uint64_t results = 0;  // results of this id not cleared
  };
  std::unordered_set<std::string> tools_;
  std::unordered_map<std::string, Id> ids_;
  std::uint64_t live_ = 0;
};
// should_microcompact over the messages `tally` has taken in (all of them).
bool should_microcompact(const std::vector<Message>& messages, const CompactConfig& config,
                         const MicrocompactTally& tally, kalvex_types::Timestamp now);

struct MicrocompactStats {
  std::uint64_t cleared = 0;
  std::uint64_t tokens_freed = 0;
};
// Clears all live compactable results but the newest `micro_keep_recent` (at least 1).
MicrocompactStats microcompact(std::vector<Message>& messages, const CompactConfig& config);

}  // namespace kalvex_agent
