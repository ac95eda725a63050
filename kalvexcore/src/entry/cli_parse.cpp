// The command-line grammar. This is the only unit that includes the parser
// library; everything else sees the plain records of kalvexcore/cli.hpp.
#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>

#include "kalvexcore-common/version.hpp"
#include "kalvexcore/cli.hpp"
#include "kalvexcore-common/text.hpp"

namespace kalvex::app::cli {
namespace {

constexpr const char* kHelpFlag = "-h,--help";
constexpr const char* kHelpFlagText = "Print help";

// Strict unsigned decimal: optional "+", digits only, at most max.
std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > max) return std::nullopt;
  }
  return value;
}

// An option's value never starts with a hyphen: "--host --local" is a
// missing value, not a host called "--local".
const CLI::Validator kNotAnOption(
    [](std::string& value) -> std::string {
      if (value.size() > 1 && value.front() == '-') return "a value is required but none was supplied";
      return {};
    },
    "", "not an option");

const CLI::Validator kUtf8Text(
    [](std::string& value) -> std::string {
      if (!text::is_utf8(value)) return "invalid UTF-8 was detected in the value";
      return {};
    },
    "", "UTF-8 text");

CLI::Validator unsigned_range(std::uint64_t max) {
  return CLI::Validator(
      [max](std::string& value) -> std::string {
        if (!parse_unsigned(value, max)) {
          return "invalid value '" + value + "': expected a decimal integer from 0 to " + std::to_string(max);
        }
        return {};
      },
      "", "unsigned integer");
}

struct NodeApp {
  CLI::App* app = nullptr;
  const CommandNode* node = nullptr;  // null for the root
  bool accepts_external = false;      // `team` and `team task`
  std::vector<std::string>* help_words = nullptr;
  CLI::App* help_app = nullptr;
};

class Grammar {
 public:
  Grammar() : root_("Kalvex Backend Server", "kalvexcore") {
    declare_options();
    nodes_.push_back(NodeApp{&root_, nullptr, false, nullptr, nullptr});
    root_.require_subcommand(0, 1);
    for (const CommandNode& node : command_tree()) add_node(&root_, node, false);
    add_help_subcommand(nodes_.front());
  }

  std::variant<Cli, ParseExit> parse(const std::vector<std::string>& args) {
    std::vector<std::string> reversed(args.rbegin(), args.rend());
    try {
      root_.parse(reversed);
    } catch (const CLI::CallForHelp&) {
      return ParseExit{0, root_.help(), {}};
    } catch (const CLI::CallForVersion& v) {
      return ParseExit{0, std::string(v.what()) + "\n", {}};
    } catch (const CLI::ParseError& e) {
      return usage_error(e.what());
    }
    return finish(args);
  }

 private:
  void declare_options() {
    auto text = [&](const char* name, std::string& target, const char* value_name, const char* help) {
      return root_.add_option(name, target, help)
          ->type_name(value_name)
          ->multi_option_policy(CLI::MultiOptionPolicy::Throw)
          ->check(kNotAnOption)
          ->check(kUtf8Text);
    };
    auto path = [&](const char* name, std::string& target, const char* value_name, const char* help) {
      return root_.add_option(name, target, help)
          ->type_name(value_name)
          ->multi_option_policy(CLI::MultiOptionPolicy::Throw)
          ->check(kNotAnOption);
    };
    auto flag = [&](const char* name, bool& target, const char* help) {
      return root_.add_flag(name, target, help)->multi_option_policy(CLI::MultiOptionPolicy::Throw)->disable_flag_override();
    };
    host_ = text("--host", host_text_, "HOST", "Host address to listen on")->default_str("127.0.0.1");
    port_ = root_.add_option("--port", port_text_, "Port number to listen on")
                ->type_name("PORT")
                ->multi_option_policy(CLI::MultiOptionPolicy::Throw)
                ->check(unsigned_range(65535))
                ->default_str("25808");
    data_dir_ = path("--data-dir", data_dir_text_, "DATA_DIR", "Data directory for database and file storage")
                    ->default_str("data");
    parent_pid_ = root_.add_option("--parent-pid", parent_pid_text_,
                                   "Parent process ID used to terminate the backend when the desktop app dies")
                      ->type_name("PARENT_PID")
                      ->multi_option_policy(CLI::MultiOptionPolicy::Throw)
                      ->check(unsigned_range(4294967295ULL));
    work_dir_ = path("--work-dir", work_dir_text_, "WORK_DIR",
                     "Working directory for conversation workspaces. Falls back to KALVEX_WORK_DIR env, then to "
                     "data-dir");
    app_version_ = text("--app-version", app_version_text_, "APP_VERSION",
                        "Host application version used for extension engine compatibility")
                       ->default_str(std::string(kalvex::kVersion));
    flag("--local", local_, "Run in local embedded mode (skip authentication, use system_default_user)");
    log_dir_ = path("--log-dir", log_dir_text_, "LOG_DIR", "Directory for log files. Defaults to {data-dir}/logs/");
    log_level_ = text("--log-level", log_level_text_, "LOG_LEVEL",
                      "Log level filter (e.g. \"info\", \"debug\", \"info,kalvexcore_mcp=trace\")");
    flag("--dump-prompts", dump_prompts_, "Dump prompt diagnostics to {data-dir}/prompt-dumps");
    flag("--recover-corrupted-database", recover_,
         "Explicitly back up a corruption-like local database and create a fresh database during startup");
    mode_ = root_.add_option("--managed-resources-mode", mode_text_, "Managed runtime resource source selection")
                ->type_name("MANAGED_RESOURCES_MODE")
                ->multi_option_policy(CLI::MultiOptionPolicy::Throw)
                ->check(CLI::IsMember({"bundled", "download"}))
                ->default_str("download");
    // Help and version come after the twelve options in the listing.
    root_.set_help_flag(kHelpFlag, kHelpFlagText);
    root_.set_version_flag("-V,--version", "kalvexcore " + std::string(kalvex::kVersion), "Print version");
  }

  void add_node(CLI::App* parent, const CommandNode& node, bool under_team) {
    CLI::App* app = parent->add_subcommand(std::string(node.word), std::string(node.about));
    app->require_subcommand(0, 1);
    const bool is_team = !under_team && parent == &root_ && node.word == "team";
    const bool team_scope = under_team || is_team;
    if (node.word == "prepare-managed-resources" && parent == &root_) {
      bundle_out_ = app->add_option("--bundle-out", bundle_out_text_,
                                    "Bundle output root. Kalvexcore writes the managed resources under "
                                    "`<bundle-out>/{node,acp}/...` for packaging")
                        ->type_name("BUNDLE_OUT")
                        ->required()
                        ->multi_option_policy(CLI::MultiOptionPolicy::Throw)
                        ->check(kNotAnOption);
      app->set_help_flag(kHelpFlag, kHelpFlagText);
    }
    nodes_.push_back(NodeApp{app, &node, false, nullptr, nullptr});
    const std::size_t index = nodes_.size() - 1;
    for (const CommandNode& child : node.children) add_node(app, child, team_scope);
    if (is_team || (under_team && node.word == "task")) {
      // Undeclared words (and everything after them) stay raw. Set after the
      // children exist, which would otherwise inherit it.
      app->prefix_command(true);
      nodes_[index].accepts_external = true;
    }
    if (!node.children.empty() && !team_scope) add_help_subcommand(nodes_[index]);
  }

  void add_help_subcommand(NodeApp& owner) {
    auto words = std::make_unique<std::vector<std::string>>();
    CLI::App* help = owner.app->add_subcommand("help", "Print this message or the help of the given subcommand(s)");
    help->add_option("COMMAND", *words, "The subcommand whose help to print");
    owner.help_words = words.get();
    owner.help_app = help;
    help_words_.push_back(std::move(words));
  }

  const NodeApp* info_for(const CLI::App* app) const {
    for (const auto& n : nodes_) {
      if (n.app == app) return &n;
    }
    return nullptr;
  }

  static CLI::App* find_child(CLI::App* app, const std::string& word) {
    for (CLI::App* sub : app->get_subcommands([](CLI::App*) { return true; })) {
      if (sub->get_name() == word) return sub;
    }
    return nullptr;
  }

  ParseExit usage_error(const std::string& message) const {
    return ParseExit{2, {}, "error: " + message + "\nRun with --help for more information.\n"};
  }

  std::variant<Cli, ParseExit> finish(const std::vector<std::string>& args) {
    std::vector<std::string> words;
    std::vector<std::string> external;
    std::string prefix = "kalvexcore";
    CLI::App* app = &root_;
    while (true) {
      const NodeApp* info = info_for(app);
      const auto parsed = app->get_subcommands();
      if (info && info->help_app && !parsed.empty() && parsed.front() == info->help_app) {
        return help_for(words, *info->help_words);
      }
      if (info && info->accepts_external) {
        const auto raw = app->remaining();
        if (parsed.empty() && !raw.empty()) {
          if (raw.front().size() > 1 && raw.front().front() == '-') {
            return usage_error("unexpected argument '" + raw.front() + "' found");
          }
          if (!text::is_utf8(raw.front())) return usage_error("invalid UTF-8 was detected in '" + raw.front() + "'");
          external = raw;
          break;
        }
      }
      if (parsed.empty()) {
        if (info && info->node && !info->node->children.empty()) {
          // A command that needs a further word shows its help instead.
          return ParseExit{2, {}, app->help(prefix.substr(0, prefix.rfind(' ')))};
        }
        break;
      }
      app = parsed.front();
      words.push_back(app->get_name());
      prefix += " " + app->get_name();
    }

    // "--" and "++" mean something to the parser library but nothing in this
    // grammar; wherever they were not taken as a value or a raw word they
    // would have let a later word escape its command.
    for (const char* marker : {"--", "++"}) {
      auto given = std::count(args.begin(), args.end(), marker);
      given -= std::count(external.begin(), external.end(), marker);
      for (const std::string* v : {&host_text_, &port_text_, &data_dir_text_, &parent_pid_text_, &work_dir_text_,
                                   &app_version_text_, &log_dir_text_, &log_level_text_, &mode_text_,
                                   &bundle_out_text_}) {
        if (*v == marker) --given;
      }
      if (given > 0) return usage_error(std::string("unexpected argument '") + marker + "' found");
    }

    // A flag takes no value, also not through "=" (the parser library would
    // accept "--local=true").
    for (const char* flag_name : {"--local=", "--dump-prompts=", "--recover-corrupted-database="}) {
      const std::string_view prefix(flag_name);
      auto with_value = [&](const std::string& a) { return a.starts_with(prefix); };
      auto given = std::count_if(args.begin(), args.end(), with_value);
      given -= std::count_if(external.begin(), external.end(), with_value);
      if (given > 0) {
        return usage_error("unexpected value for '" + std::string(prefix.substr(0, prefix.size() - 1)) +
                           "' (a flag takes no value)");
      }
    }

    Cli cli;
    if (host_->count() > 0) cli.host = host_text_;
    if (port_->count() > 0) cli.port = static_cast<std::uint16_t>(*parse_unsigned(port_text_, 65535));
    if (data_dir_->count() > 0) cli.data_dir = data_dir_text_;
    if (parent_pid_->count() > 0) {
      cli.parent_pid = static_cast<std::uint32_t>(*parse_unsigned(parent_pid_text_, 4294967295ULL));
    }
    if (work_dir_->count() > 0) cli.work_dir = work_dir_text_;
    if (app_version_->count() > 0) cli.app_version = app_version_text_;
    cli.local = local_;
    if (log_dir_->count() > 0) cli.log_dir = log_dir_text_;
    if (log_level_->count() > 0) cli.log_level = log_level_text_;
    cli.dump_prompts = dump_prompts_;
    cli.recover_corrupted_database = recover_;
    if (mode_->count() > 0 && mode_text_ == "bundled") cli.managed_resources_mode = ManagedResourcesMode::bundled;
    if (!words.empty()) {
      std::optional<std::filesystem::path> bundle_out;
      if (bundle_out_ && bundle_out_->count() > 0) bundle_out = std::filesystem::path(bundle_out_text_);
      auto command = command_from_words(words, external, std::move(bundle_out));
      if (!command) return usage_error(command.error());
      cli.command = std::move(*command);
    }
    return cli;
  }

  // The help of the command named by the owner's path and the words given
  // after its `help` word. Read from an unparsed grammar, since a parsed
  // command hands its help over to the subcommand that was chosen.
  static ParseExit help_for(const std::vector<std::string>& owner_words, const std::vector<std::string>& words) {
    Grammar fresh;
    CLI::App* target = &fresh.root_;
    std::string parent_path;
    std::vector<std::string> path = owner_words;
    path.insert(path.end(), words.begin(), words.end());
    for (std::size_t i = 0; i < path.size(); ++i) {
      CLI::App* next = find_child(target, path[i]);
      if (next == nullptr || next->get_name() == "help") {
        return ParseExit{2, {}, "error: unrecognized subcommand '" + path[i] + "'\nRun with --help for more information.\n"};
      }
      parent_path = parent_path.empty() ? "kalvexcore" : parent_path + " " + target->get_name();
      target = next;
    }
    return ParseExit{0, target->help(parent_path), {}};
  }

  CLI::App root_;
  std::vector<NodeApp> nodes_;
  std::vector<std::unique_ptr<std::vector<std::string>>> help_words_;

  std::string host_text_, port_text_, data_dir_text_, parent_pid_text_, work_dir_text_, app_version_text_,
      log_dir_text_, log_level_text_, mode_text_, bundle_out_text_;
  bool local_ = false, dump_prompts_ = false, recover_ = false;
  CLI::Option *host_ = nullptr, *port_ = nullptr, *data_dir_ = nullptr, *parent_pid_ = nullptr,
              *work_dir_ = nullptr, *app_version_ = nullptr, *log_dir_ = nullptr, *log_level_ = nullptr,
              *mode_ = nullptr, *bundle_out_ = nullptr;
};

}  // namespace

std::variant<Cli, ParseExit> parse_command_line(const std::vector<std::string>& args) {
  Grammar grammar;
  return grammar.parse(args);
}

Cli Cli::parse(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  auto result = parse_command_line(args);
  if (auto* cli = std::get_if<Cli>(&result)) return std::move(*cli);
  const auto& exit = std::get<ParseExit>(result);
  if (!exit.out.empty()) std::fwrite(exit.out.data(), 1, exit.out.size(), stdout);
  if (!exit.err.empty()) std::fwrite(exit.err.data(), 1, exit.err.size(), stderr);
  std::fflush(stdout);
  std::fflush(stderr);
  std::exit(exit.status);
}

}  // namespace kalvex::app::cli
