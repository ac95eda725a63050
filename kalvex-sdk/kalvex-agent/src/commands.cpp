#include "kalvex-agent/commands.hpp"

#include <algorithm>

#include "kalvexcore-common/text.hpp"

namespace kalvex_agent {

const SlashCommand* CommandRegistry::find(std::string_view word) const {
  for (const auto& command : commands_) {
    if (command->name() == word) return command.get();
    for (const auto alias : command->aliases()) {
      if (alias == word) return command.get();
    }
  }
  return nullptr;
}

CommandRegistry default_registry() {
  CommandRegistry registry;
  registry.add(std::make_shared<CompactCommand>());
  registry.add(std::make_shared<ClearCommand>());
  registry.add(std::make_shared<HelpCommand>());
  registry.add(std::make_shared<QuitCommand>());
  return registry;
}

std::string help_text(const CommandRegistry& registry) {
  std::vector<std::pair<std::string_view, std::string_view>> entries;
  for (const auto& command : registry.commands()) entries.emplace_back(command->name(), command->description());
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string text = "Available commands:\n";
  for (const auto& [name, description] : entries) {
    text += "  /";
    text += name;
    text += " \u2014 ";
    text += description;
    text += '\n';
  }
  const auto kept = text.find_last_not_of(" \t\r\n");
  text.resize(kept == std::string::npos ? 0 : kept + 1);
  return text;
}

boost::asio::awaitable<std::expected<CommandResult, std::string>> CompactCommand::execute(CommandContext& context,
                                                                                         std::string) const {
  const std::uint64_t tokens = context.counters.last_input_tokens;
  const std::uint64_t count = context.messages.size();
  if (count <= 2) {
    context.output->emit_info("Context is already compact");
    co_return CommandResult::Continue;
  }
  context.counters.compact_failures = 0;
  auto compacted = co_await autocompact(*context.provider, context.model, context.messages, tokens, context.counters,
                                        context.compact_config);
  if (!compacted) {
    context.output->emit_error("Compact failed: " + compacted.error().display());
    co_return CommandResult::Continue;
  }
  context.messages = std::move(*compacted);
  const CompactMetadata manual{CompactTrigger::Manual, tokens, count};
  for (auto& block : context.messages.front().content) {
    auto* text = std::get_if<kalvex_types::TextBlock>(&block);
    if (text && text->text.starts_with(kCompactedMarker)) text->text = compact_marker_text(manual);
  }
  context.output->emit_info("Context compacted: " + std::to_string(tokens / 1000) + "k \u2192 compact (" +
                            std::to_string(count) + " messages summarized)");
  co_return CommandResult::Continue;
}

boost::asio::awaitable<std::expected<CommandResult, std::string>> ClearCommand::execute(CommandContext& context,
                                                                                       std::string) const {
  context.messages.clear();
  context.counters.last_input_tokens = 0;
  context.counters.compact_failures = 0;
  context.output->emit_info("Conversation cleared");
  co_return CommandResult::Continue;
}

boost::asio::awaitable<std::expected<CommandResult, std::string>> HelpCommand::execute(CommandContext& context,
                                                                                      std::string) const {
  context.output->emit_info(help_text(context.registry));
  co_return CommandResult::Continue;
}

boost::asio::awaitable<std::expected<CommandResult, std::string>> QuitCommand::execute(CommandContext&,
                                                                                      std::string) const {
  co_return CommandResult::Exit;
}

}  // namespace kalvex_agent
