#include "kalvex-agent/compact.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <unordered_set>

#include "kalvex-agent/prompt_texts.hpp"
#include "kalvexcore-common/log.hpp"
#include "kalvexcore-common/text.hpp"

namespace kalvex_agent {

KALVEX_RECORD_FIELDS(CompactMetadata) {
  f.field(&R::trigger, "trigger");
  f.field(&R::pre_compact_tokens, "pre_compact_tokens");
  f.field(&R::messages_summarized, "messages_summarized");
}

using kalvex_types::ImageBlock;
using kalvex_types::ProviderItemBlock;
using kalvex_types::TextBlock;
using kalvex_types::ThinkingBlock;
using kalvex_types::ToolResultBlock;
using kalvex_types::ToolUseBlock;

namespace {

std::string compact_json(const kalvex::json& value) { return kalvex::dump_json(value); }

Message instruction_message() { return Message{kalvex_types::Role::User, {TextBlock{compact_prompt_text()}}, {}}; }

}  // namespace

// ---- estimate ----

std::uint64_t image_tokens(std::string_view url) {
  if (!url.starts_with("data:")) return 85;
  const auto comma = url.find(',', 5);
  if (comma == std::string_view::npos) return 85;
  const std::uint64_t payload = url.size() - comma - 1;
  const std::uint64_t decoded = (payload + 3) / 4 * 3;
  return std::clamp<std::uint64_t>(decoded / 750, 85, 2048);
}

void TokenTally::add(const Message& message) {
  for (const auto& block : message.content) {
    std::visit(
        [&](const auto& b) {
          using B = std::decay_t<decltype(b)>;
          if constexpr (std::is_same_v<B, TextBlock>) {
            prose += b.text.size();
          } else if constexpr (std::is_same_v<B, ThinkingBlock>) {
            prose += b.thinking.size();
          } else if constexpr (std::is_same_v<B, ToolResultBlock>) {
            prose += b.content.size();
          } else if constexpr (std::is_same_v<B, ImageBlock>) {
            prose += 4 * image_tokens(b.image_url.url);
          } else if constexpr (std::is_same_v<B, ToolUseBlock>) {
            structured += b.name.size() + compact_json(b.input).size();
          } else if constexpr (std::is_same_v<B, ProviderItemBlock>) {
            structured += compact_json(b.item).size();
          }
        },
        block);
  }
}

std::uint64_t estimate_tokens_from_messages(const std::vector<Message>& messages) {
  TokenTally tally;
  for (const auto& message : messages) tally.add(message);
  return tally.tokens();
}

std::uint64_t autocompact_threshold(const CompactConfig& config) {
  if (config.autocompact_threshold_pct) return *config.autocompact_threshold_pct * config.context_window / 100;
  const auto sub = [](std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; };
  return sub(sub(config.context_window, config.output_reserve), config.autocompact_buffer);
}

std::uint64_t emergency_limit(const CompactConfig& config) {
  return config.context_window > config.emergency_buffer ? config.context_window - config.emergency_buffer : 0;
}

void throw_if_abandoned(kalvex::ChannelErrc code) {
  if (code == kalvex::ChannelErrc::cancelled) {
    throw boost::system::system_error(boost::asio::error::operation_aborted);
  }
}

std::string compact_marker_text(const CompactMetadata& metadata) {
  return std::string(kCompactedMarker) + "\n" + kalvex::to_json_text(metadata);
}

// ---- texts ----

std::string_view build_compact_prompt() { return compact_prompt_text(); }

std::string collapse_blank_lines(std::string_view text) {
  std::string out;
  bool previous_blank = false;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    const bool last = end == std::string_view::npos;
    std::string_view line = text.substr(start, last ? std::string_view::npos : end - start);
    if (!last && line.ends_with('\r')) line.remove_suffix(1);
    const bool blank = kalvex::text::is_blank(line);
    if (!(blank && previous_blank)) {
      if (!out.empty()) out += '\n';
      out += line;
    }
    previous_blank = blank;
    if (last) break;
    start = end + 1;
  }
  return out;
}

std::string format_compact_summary(std::string_view answer) {
  std::string text(answer);
  const auto open = answer.find("<analysis>");
  const auto close = answer.find("</analysis>");
  if (open != std::string_view::npos && close != std::string_view::npos && close >= open) {
    std::string joined(answer.substr(0, open));
    joined += answer.substr(close + std::string_view("</analysis>").size());
    text = collapse_blank_lines(joined);
  }
  constexpr std::string_view kOpen = "<summary>";
  constexpr std::string_view kClose = "</summary>";
  const auto s_open = text.find(kOpen);
  const auto s_close = text.find(kClose);
  if (s_open != std::string::npos && s_close != std::string::npos && s_close >= s_open + kOpen.size()) {
    const std::string_view inner =
        kalvex::text::trim(std::string_view(text).substr(s_open + kOpen.size(), s_close - s_open - kOpen.size()));
    if (!inner.empty()) return "Summary:\n" + std::string(inner);
  }
  return std::string(kalvex::text::trim(collapse_blank_lines(text)));
}

std::string build_summary_content(std::string_view summary, bool continue_instruction) {
  std::string out(kSummaryOpening);
  out += summary;
  if (continue_instruction) out += kSummaryClosing;
  return out;
}

// ---- summary compaction ----

boost::asio::awaitable<std::expected<std::string, CompactError>> collect_stream_text(
    kalvex_providers::EventReceiver& events) {
  std::string answer;
  for (;;) {
    auto event = co_await events.async_recv();
    if (!event) {
      throw_if_abandoned(event.error().code);
      co_return std::unexpected(CompactError::empty_response());
    }
    if (auto* delta = std::get_if<kalvex_providers::TextDelta>(&*event)) {
      answer += delta->text;
    } else if (std::holds_alternative<kalvex_providers::Done>(*event)) {
      co_return answer;
    } else if (auto* error = std::get_if<kalvex_providers::Error>(&*event)) {
      co_return std::unexpected(CompactError::stream(error->message));
    }
  }
}

boost::asio::awaitable<std::expected<std::vector<Message>, CompactError>> autocompact(
    const LlmProvider& provider, std::string model, const std::vector<Message>& history,
    std::uint64_t last_input_tokens, CompactCounters& counters, const CompactConfig& config) {
  if (counters.compact_failures >= config.max_failures) {
    co_return std::unexpected(CompactError::circuit_breaker(counters.compact_failures));
  }
  const CompactMetadata metadata{CompactTrigger::Auto, last_input_tokens, history.size()};
  std::vector<Message> request_history = history;
  request_history.push_back(instruction_message());
  std::uint32_t retries = 0;
  for (;;) {
    kalvex_providers::LlmRequest request;
    request.model = model;
    request.system = std::string(kCompactSystemPrompt);
    request.messages = request_history;
    request.max_tokens = kCompactMaxTokens;
    request.thinking = kalvex_providers::ThinkingSetting::disabled();
    auto stream = co_await provider.stream(request);
    if (!stream) {
      if (stream.error().kind != ProviderError::Kind::PromptTooLong) {
        ++counters.compact_failures;
        co_return std::unexpected(CompactError::from_provider(std::move(stream.error())));
      }
      if (retries == 2) {
        ++counters.compact_failures;
        co_return std::unexpected(CompactError::prompt_too_long(2));
      }
      ++retries;
      request_history.pop_back();
      auto truncated = truncate_for_retry(request_history);
      if (!truncated) {
        ++counters.compact_failures;
        co_return std::unexpected(CompactError::prompt_too_long(retries));
      }
      request_history = std::move(*truncated);
      request_history.push_back(instruction_message());
      continue;
    }
    auto answer = co_await collect_stream_text(*stream);
    if (!answer) {
      ++counters.compact_failures;
      co_return std::unexpected(std::move(answer.error()));
    }
    if (kalvex::text::is_blank(*answer)) {
      ++counters.compact_failures;
      co_return std::unexpected(CompactError::empty_response());
    }
    const std::string summary = format_compact_summary(*answer);
    std::vector<Message> compacted;
    compacted.push_back(Message{kalvex_types::Role::User, {TextBlock{compact_marker_text(metadata)}}, {}});
    compacted.push_back(Message{kalvex_types::Role::User, {TextBlock{build_summary_content(summary, true)}}, {}});
    counters.compact_failures = 0;
    co_return compacted;
  }
}

std::optional<std::vector<Message>> truncate_for_retry(const std::vector<Message>& messages) {
  if (messages.size() < 2) return std::nullopt;
  const std::size_t drop = std::max<std::size_t>(1, messages.size() / 5);
  std::vector<Message> out;
  out.reserve(messages.size() - drop + 1);
  if (messages[drop].role != kalvex_types::Role::User) {
    out.push_back(Message{kalvex_types::Role::User,
                          {TextBlock{"[earlier conversation truncated for compaction retry]"}}, {}});
  }
  out.insert(out.end(), messages.begin() + static_cast<std::ptrdiff_t>(drop), messages.end());
  return out;
}

// ---- micro-compaction ----

std::unordered_map<std::string, std::string> build_tool_name_map(const std::vector<Message>& messages) {
  std::unordered_map<std::string, std::string> map;
  for (const auto& message : messages) {
    for (const auto& block : message.content) {
      if (const auto* use = std::get_if<ToolUseBlock>(&block)) map[use->id] = use->name;
    }
  }
  return map;
}

namespace {

struct Compactable {
  std::unordered_map<std::string, std::string> names;
  std::unordered_set<std::string> tools;

  Compactable(const std::vector<Message>& messages, const CompactConfig& config)
      : names(build_tool_name_map(messages)), tools(config.compactable_tools.begin(), config.compactable_tools.end()) {}

  bool live(const kalvex_types::ContentBlock& block) const {
    const auto* result = std::get_if<ToolResultBlock>(&block);
    if (!result || result->content == kToolResultCleared || tools.empty()) return false;
    const auto it = names.find(result->tool_use_id);
    return it != names.end() && tools.contains(it->second);
  }
};

}  // namespace

namespace {

// The pause test: due once the last stamped assistant message is old enough.
bool microcompact_pause_passed(const std::vector<Message>& messages, const CompactConfig& config,
                               kalvex_types::Timestamp now) {
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (it->role != kalvex_types::Role::Assistant || !it->timestamp) continue;
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - *it->timestamp).count();
    return elapsed >= 0 && static_cast<std::uint64_t>(elapsed) >= config.micro_gap_seconds;
  }
  return false;
}

}  // namespace

MicrocompactTally::MicrocompactTally(const CompactConfig& config)
    : tools_(config.compactable_tools.begin(), config.compactable_tools.end()) {}

void MicrocompactTally::add(const Message& message) {
  for (const auto& block : message.content) {
    if (const auto* use = std::get_if<ToolUseBlock>(&block)) {
      Id& id = ids_[use->id];
      const bool was = id.called && id.compactable;
      id.called = true;
      id.compactable = tools_.contains(use->name);
      if (was != id.compactable) {
        if (id.compactable) {
          live_ += id.results;
        } else {
          live_ -= id.results;
        }
      }
    } else if (const auto* result = std::get_if<ToolResultBlock>(&block)) {
      if (result->content == kToolResultCleared) continue;
      Id& id = ids_[result->tool_use_id];
      ++id.results;
      if (id.called && id.compactable) ++live_;
    }
  }
}

bool should_microcompact(const std::vector<Message>& messages, const CompactConfig& config,
                         const MicrocompactTally& tally, kalvex_types::Timestamp now) {
  if (!config.enabled) return false;
  if (microcompact_pause_passed(messages, config, now)) return true;
  return tally.live() > 2 * config.micro_keep_recent;
}

bool should_microcompact(const std::vector<Message>& messages, const CompactConfig& config,
                         kalvex_types::Timestamp now) {
  if (!config.enabled) return false;
  MicrocompactTally tally(config);
  for (const auto& message : messages) tally.add(message);
  return should_microcompact(messages, config, tally, now);
}

bool should_microcompact(const std::vector<Message>& messages, const CompactConfig& config) {
  return should_microcompact(
      messages, config, std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
}

MicrocompactStats microcompact(std::vector<Message>& messages, const CompactConfig& config) {
  const Compactable compactable(messages, config);
  std::vector<ToolResultBlock*> live;
  for (auto& message : messages) {
    for (auto& block : message.content) {
      if (compactable.live(block)) live.push_back(&std::get<ToolResultBlock>(block));
    }
  }
  const std::uint64_t keep = std::max<std::uint64_t>(config.micro_keep_recent, 1);
  MicrocompactStats stats;
  if (live.size() <= keep) return stats;
  const std::size_t clear = live.size() - static_cast<std::size_t>(keep);
  for (std::size_t i = 0; i < clear; ++i) {
    stats.tokens_freed += live[i]->content.size() / 4;
    live[i]->content = std::string(kToolResultCleared);
    ++stats.cleared;
  }
  return stats;
}

}  // namespace kalvex_agent
