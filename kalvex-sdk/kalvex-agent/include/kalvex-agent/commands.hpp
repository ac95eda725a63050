#pragma once
// Slash commands: user input that begins with "/" and names a registered
// command acts on the engine without a model call (except /compact, which
// asks the model for a summary).
#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kalvex-agent/compact.hpp"
#include "kalvex-agent/output.hpp"

namespace kalvex_agent {

enum class CommandResult { Continue, Exit };

class CommandRegistry;

// Lent to one command call; every reference lives only for the call.
struct CommandContext {
  std::vector<Message>& messages;
  CompactCounters& counters;
  const CompactConfig& compact_config;
  std::shared_ptr<const LlmProvider> provider;
  const std::string& model;
  const std::shared_ptr<OutputSink>& output;
  const CommandRegistry& registry;
};

class SlashCommand {
 public:
  virtual ~SlashCommand() = default;
  virtual std::string_view name() const = 0;
  virtual std::vector<std::string_view> aliases() const { return {}; }
  virtual std::string_view description() const = 0;
  // The error text ends the run as an API error.
  virtual boost::asio::awaitable<std::expected<CommandResult, std::string>> execute(CommandContext& context,
                                                                                   std::string args) const = 0;
};

class CommandRegistry {
 public:
  void add(std::shared_ptr<const SlashCommand> command) { commands_.push_back(std::move(command)); }
  // By name, then aliases, in registry order; exact bytes, no slash.
  const SlashCommand* find(std::string_view word) const;
  const std::vector<std::shared_ptr<const SlashCommand>>& commands() const { return commands_; }

 private:
  std::vector<std::shared_ptr<const SlashCommand>> commands_;
};

// compact, clear, help, quit (alias exit).
CommandRegistry default_registry();

// "Available commands:" and one "  /name — description" line per command, by name.
std::string help_text(const CommandRegistry& registry);

class CompactCommand final : public SlashCommand {
 public:
  std::string_view name() const override { return "compact"; }
  std::string_view description() const override { return "Compress conversation context"; }
  boost::asio::awaitable<std::expected<CommandResult, std::string>> execute(CommandContext& context,
                                                                           std::string args) const override;
};

class ClearCommand final : public SlashCommand {
 public:
  std::string_view name() const override { return "clear"; }
  std::string_view description() const override { return "Clear conversation history"; }
  boost::asio::awaitable<std::expected<CommandResult, std::string>> execute(CommandContext& context,
                                                                           std::string args) const override;
};

class HelpCommand final : public SlashCommand {
 public:
  std::string_view name() const override { return "help"; }
  std::string_view description() const override { return "List available commands"; }
  boost::asio::awaitable<std::expected<CommandResult, std::string>> execute(CommandContext& context,
                                                                           std::string args) const override;
};

class QuitCommand final : public SlashCommand {
 public:
  std::string_view name() const override { return "quit"; }
  std::vector<std::string_view> aliases() const override { return {"exit"}; }
  std::string_view description() const override { return "Exit the REPL"; }
  boost::asio::awaitable<std::expected<CommandResult, std::string>> execute(CommandContext& context,
                                                                           std::string args) const override;
};

}  // namespace kalvex_agent
