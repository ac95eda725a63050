// Local engines: a user's own ACP command wrapped as a hub extension, the
// probe that checks such a command (its "--version" and a scripted ACP
// session), and the pieces they are made of.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <cstdio>
#include <fstream>
#include <span>
#include <variant>

#include "kalvexcore-ai-agent/registry/cli_probe.hpp"
#include "kalvexcore-common/blocking.hpp"
#include "kalvexcore-common/fs.hpp"
#include "kalvexcore-common/log.hpp"
#include "kalvexcore-common/record.hpp"
#include "kalvexcore-common/record_sequence.hpp"
#include "kalvexcore-common/serialized.hpp"
#include "kalvexcore-common/text.hpp"
#include "kalvexcore-extension/hub_installer.hpp"
#include "kalvexcore-extension/manifest.hpp"
#include "kalvexcore-runtime/line_reader.hpp"
#include "kalvexcore-runtime/resolver.hpp"
#include "kalvexcore-runtime/spawn.hpp"

namespace kalvexcore_extension {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace sp = kalvexcore_runtime::spawn;
using kalvex::json;
using kalvex::api::LocalCliProbeResponse;
using kalvex::api::LocalCliProbeStep;

namespace {

constexpr std::string_view kEngineTarget = "kalvexcore_extension::hub";

std::string engine_path_text(const fs::path& p) { return kalvex::text::lossy_utf8(p.native()); }

bool has_white_space(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto step = kalvex::text::decode_utf8(s, i);
    if (step.valid && kalvex::text::is_white_space(step.value)) return true;
    i += step.length;
  }
  return false;
}

// "5.0" for five seconds: one digit after the point.
std::string seconds_one_digit(std::chrono::milliseconds limit) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", static_cast<double>(limit.count()) / 1000.0);
  return buf;
}

// One stage's exchange: the request line written, lines read until the
// reply with the request's id (session updates skipped).
asio::awaitable<std::expected<json, std::string>> stage_exchange(std::string method, std::string line, std::uint64_t id,
                                                                 asio::posix::stream_descriptor& in,
                                                                 kalvexcore_runtime::LineReader& reader) {
  auto [wec, written] = co_await asio::async_write(in, asio::buffer(line), asio::as_tuple(asio::use_awaitable));
  (void)written;
  if (wec) co_return std::unexpected("write " + method + " request failed: " + wec.message());
  for (;;) {
    auto next = co_await reader.next();
    if (!next) co_return std::unexpected("read reply failed: " + next.error().message());
    if (!*next) co_return std::unexpected("CLI exited before replying to " + method);
    auto value = kalvex::from_json_text<json>(**next);
    if (!value) {
      co_return std::unexpected("non-JSON line on stdout (log lines must go to stderr): " + value.error().message);
    }
    const json& v = *value;
    if (v.is_object()) {
      const auto m = v.find("method");
      if (m != v.end() && m->is_string()) {
        if (m->get_ref<const std::string&>() == "session/update") continue;
        co_return std::unexpected("unexpected notification method " + m->dump());
      }
      const auto got = v.find("id");
      if (got != v.end() && got->is_number_unsigned()) {
        const auto read_id = got->get<std::uint64_t>();
        if (read_id == id) co_return std::move(*value);
        co_return std::unexpected("unexpected reply id " + std::to_string(read_id) + ", expected " + std::to_string(id));
      }
    }
    co_return std::unexpected(std::string("reply line without an id"));
  }
}

}  // namespace

namespace local_engines {

LocalCliProbeStep ok_step(std::string id) { return LocalCliProbeStep{std::move(id), true, std::nullopt}; }
LocalCliProbeStep fail_step(std::string id, std::string message) {
  return LocalCliProbeStep{std::move(id), false, std::move(message)};
}

// The request with its id, under the stage's limit; the whole reply or why
// there is none.
asio::awaitable<std::expected<json, std::string>> request_stage(std::string method, json params, std::uint64_t id,
                                                                std::chrono::milliseconds limit,
                                                                asio::posix::stream_descriptor& in,
                                                                kalvexcore_runtime::LineReader& reader) {
  using namespace asio::experimental::awaitable_operators;
  std::string line;
  try {
    json request = json::object();
    request["id"] = id;
    request["jsonrpc"] = "2.0";
    request["method"] = method;
    request["params"] = std::move(params);
    line = request.dump() + "\n";
  } catch (const std::exception& e) {
    co_return std::unexpected("encode " + method + " request: " + e.what());
  }
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto first = co_await kalvex::serialized(stage_exchange(method, std::move(line), id, in, reader) ||
                                           timer.async_wait(asio::use_awaitable));
  if (first.index() == 0) co_return std::move(std::get<0>(first));
  co_return std::unexpected(method + " timed out after " + seconds_one_digit(limit) + "s");
}

asio::awaitable<std::vector<LocalCliProbeStep>> acp_walk(fs::path program, std::vector<std::string> args) {
  co_return co_await acp_walk_with_timeouts(std::move(program), std::move(args), AcpWalkTimeouts{});
}

asio::awaitable<std::vector<LocalCliProbeStep>> acp_walk_with_timeouts(fs::path program, std::vector<std::string> args,
                                                                       AcpWalkTimeouts timeouts) {
  std::vector<LocalCliProbeStep> steps;
  steps.reserve(4);
  auto builder = sp::Builder::clean_cli(program.string());
  builder.args(std::span<const std::string>(args));
  builder.stdin_mode(sp::Stdio::Piped).stdout_mode(sp::Stdio::Piped).stderr_mode(sp::Stdio::Null);
  auto child = std::move(builder).spawn(co_await asio::this_coro::executor);
  if (!child) {
    steps.push_back(fail_step("initialize", "spawn failed: " + child.error().message()));
    co_return steps;
  }
  {
    auto in = child->take_stdin();
    auto out = child->take_stdout();
    if (!in || !out) {
      steps.push_back(fail_step("initialize", "child stdin/stdout unavailable"));
    } else {
      kalvexcore_runtime::LineReader reader(*out);
      std::uint64_t id = 1;
      std::string session_id;
      struct Stage {
        const char* method;
        std::chrono::milliseconds limit;
      };
      const Stage stages[] = {{"initialize", timeouts.initialize},
                              {"session/new", timeouts.session_new},
                              {"session/prompt", timeouts.prompt},
                              {"session/close", timeouts.close}};
      for (const auto& stage : stages) {
        const std::string method = stage.method;
        json params;
        if (method == "initialize") {
          params = {{"protocolVersion", 1},
                    {"clientCapabilities", json::object()},
                    {"clientInfo", {{"name", "Velnor"}, {"version", "probe"}}}};
        } else if (method == "session/new") {
          params = {{"cwd", "."}, {"mcpServers", json::array()}};
        } else if (method == "session/prompt") {
          params = {{"sessionId", session_id}, {"prompt", json::array({{{"type", "text"}, {"text", "ping"}}})}};
        } else {
          params = {{"sessionId", session_id}};
        }
        auto reply = co_await request_stage(method, std::move(params), id, stage.limit, *in, reader);
        if (!reply) {
          steps.push_back(fail_step(method, std::move(reply.error())));
          break;
        }
        const auto result = reply->find("result");
        const bool has_result = result != reply->end();
        std::optional<std::string> refused;
        if (method == "initialize" && !has_result) {
          refused = "initialize reply carried no result";
        } else if (method == "session/new") {
          const json* sid = has_result && result->is_object() && result->contains("sessionId") ? &(*result)["sessionId"] : nullptr;
          if (!sid || !sid->is_string() || sid->get_ref<const std::string&>().empty()) {
            refused = "session/new reply carried no sessionId";
          } else {
            session_id = sid->get<std::string>();
          }
        } else if (method == "session/prompt") {
          if (!has_result) refused = "session/prompt reply carried no result";
          else if (!result->is_object() || !result->contains("stopReason")) refused = "session/prompt reply carried no stopReason";
        } else if (method == "session/close" && !has_result) {
          refused = "session/close reply carried no result";
        }
        if (refused) {
          steps.push_back(fail_step(method, std::move(*refused)));
          break;
        }
        steps.push_back(ok_step(method));
        ++id;
      }
    }
    // The reader and standard input go first (closing the pipe), then the
    // process and whatever it started.
  }
  if (!child->kill_tree()) (void)co_await child->wait();
  co_return steps;
}

std::expected<std::optional<std::string>, std::string> validate_icon_svg(const std::optional<std::string>& icon) {
  if (!icon || kalvex::text::is_blank(*icon)) return std::optional<std::string>();
  const std::string text(kalvex::text::trim(*icon));
  std::string lower = text;
  for (auto& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  if (!text.starts_with('<') || lower.find("<svg") == std::string::npos) {
    return std::unexpected(std::string("icon must be an SVG file"));
  }
  if (text.size() > kIconMaxBytes) return std::unexpected("icon must be under " + std::to_string(kIconMaxBytes) + " bytes");
  return std::optional<std::string>(text);
}

std::optional<std::string> first_nonempty_line(std::string_view bytes) {
  return kalvexcore_ai_agent::cli_probe::first_nonempty_line(bytes);
}

}  // namespace local_engines

namespace {

// The adapter of a request as the manifest reader would take it (camelCase
// keys accepted), or the reader's text.
std::expected<kalvex::api::ExtAcpAdapter, std::string> decode_local_adapter(const json& adapter) {
  json wrapper = json::object();
  wrapper["contributes"] = json::object();
  wrapper["contributes"]["acpAdapters"] = json::array({adapter});
  manifest::normalize_manifest_json(wrapper);
  json first;
  const auto& contributes = wrapper["contributes"];
  if (contributes.contains("acp_adapters") && contributes["acp_adapters"].is_array() &&
      !contributes["acp_adapters"].empty()) {
    first = contributes["acp_adapters"][0];
  }
  auto decoded = kalvex::from_json_object_or_sequence<kalvex::api::ExtAcpAdapter>(std::move(first));
  if (!decoded) return std::unexpected(decoded.error().message);
  return std::move(*decoded);
}

std::expected<void, std::string> write_engine_file(const fs::path& file, std::string_view bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  if (!out) return std::unexpected(std::error_code(errno ? errno : EIO, std::generic_category()).message());
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) return std::unexpected(std::make_error_code(std::errc::io_error).message());
  return {};
}

}  // namespace

asio::awaitable<std::expected<std::string, std::string>> HubInstaller::create_local_engine(
    std::string name, json adapter_value, std::optional<std::string> icon) {
  using Failed = std::unexpected<std::string>;
  if (auto bad = hub::validate_hub_name(name)) co_return Failed(std::move(*bad));
  {
    ExtensionManifest probe;
    probe.name = name;
    probe.version = "1.0.0";
    auto checked = manifest::validate_manifest(probe);
    if (!checked && checked.error().kind() == ExtensionError::Kind::ReservedName) {
      co_return Failed("extension name '" + name + "' uses reserved prefix '" + checked.error().text(1) + "'");
    }
  }
  auto adapter = decode_local_adapter(adapter_value);
  if (!adapter) co_return Failed("invalid adapter definition: " + adapter.error());
  const std::string adapter_id(kalvex::text::trim(adapter->id));
  if (adapter_id.empty()) co_return Failed(std::string("adapter id must not be empty"));
  if (kalvex::text::is_blank(adapter->name)) co_return Failed(std::string("adapter name must not be empty"));
  if (!adapter->cli_command || kalvex::text::is_blank(*adapter->cli_command)) {
    co_return Failed(std::string("adapter cliCommand must not be empty"));
  }
  const fs::path hub = hub_dir();
  const fs::path dir = hub / name;
  auto occupied = [&dir] {
    std::error_code ec;
    return fs::exists(fs::symlink_status(dir, ec));
  };
  const bool taken = co_await kalvex::blocking(occupied);
  if (taken) co_return Failed("An engine named '" + name + "' already exists");
  auto offered = co_await index_.get_extension(name);
  if (offered) co_return Failed("An engine named '" + name + "' already exists in the engine market");
  auto svg = local_engines::validate_icon_svg(icon);
  if (!svg) co_return Failed(std::move(svg.error()));

  json adapter_json;
  try {
    adapter_json = kalvex::to_json_value(*adapter);
  } catch (const std::exception& e) {
    co_return Failed(std::string("encode adapter: ") + e.what());
  }
  adapter_json["cli_host_path"] = true;
  if (*svg) {
    adapter_json["icon"] = "resources/icon.svg";
    // Read back, "icon" is the avatar; an "avatar" of the request would win.
    adapter_json.erase("avatar");
  }
  json manifest_json = json::object();
  manifest_json["author"] = "local";
  manifest_json["contributes"] = json{{"acpAdapters", json::array({adapter_json})}};
  manifest_json["description"] = adapter->description ? json(*adapter->description) : json(nullptr);
  manifest_json["displayName"] = adapter->name;
  manifest_json["name"] = name;
  manifest_json["version"] = "1.0.0";

  // Under the install lock, so an install or another create of the name
  // cannot write the same folder meanwhile.
  auto write_all = [&]() -> std::expected<void, std::string> {
    auto lock = hub::acquire_install_lock(hub);
    if (!lock) return std::unexpected("create extension directory: " + lock.error().to_string());
    if (occupied()) return std::unexpected("An engine named '" + name + "' already exists");
    const fs::path resources = dir / "resources";
    std::error_code ec;
    fs::create_directories(resources, ec);
    if (ec) return std::unexpected("create extension directory: " + ec.message());
    auto fail = [&dir](std::string message) -> std::expected<void, std::string> {
      std::error_code ignored;
      fs::remove_all(dir, ignored);
      return std::unexpected(std::move(message));
    };
    if (*svg) {
      if (auto w = write_engine_file(resources / "icon.svg", **svg); !w) return fail("write icon: " + w.error());
    }
    std::string bytes;
    try {
      bytes = manifest_json.dump(2);
    } catch (const std::exception& e) {
      return fail(std::string("encode manifest: ") + e.what());
    }
    const std::string file_name(loader::kManifestFile);
    const fs::path temp = dir / ("." + file_name + ".tmp");
    if (auto w = write_engine_file(temp, bytes); !w) return fail("write manifest: " + w.error());
    fs::rename(temp, dir / file_name, ec);
    if (ec) return fail("write manifest: " + ec.message());
    if (auto verified = hub::verify_installation(dir); !verified) {
      return fail("verify extension: " + verified.error().to_string());
    }
    return {};
  };
  auto written = co_await kalvex::blocking(write_all);
  if (!written) co_return Failed(std::move(written.error()));

  if (registry_) co_await registry_->hot_reload();
  co_await sync_agents_for(name, dir);
  broadcast_state_changed(name, "installed");
  std::string agent_id = "ext:" + name + ":" + adapter_id;
  kalvex::log::info(kEngineTarget, "hub: local engine created and registered",
                    {{"extension", name}, {"adapter_id", adapter_id}, {"agent_id", agent_id}, {"dir", engine_path_text(dir)}});
  co_return agent_id;
}

asio::awaitable<LocalCliProbeResponse> HubInstaller::probe_local_cli(std::string command_text,
                                                                     std::vector<std::string> args) {
  LocalCliProbeResponse out;
  const std::string command(kalvex::text::trim(command_text));
  if (command.empty()) {
    out.error = "command must not be empty";
    co_return out;
  }
  if (has_white_space(command)) {
    out.error = "command must be a single executable name or an absolute path without spaces";
    co_return out;
  }
  // File-system look-ups (a PATH walk) belong on the blocking pool.
  const bool absolute = fs::path(command).is_absolute();
  auto find = [&command, absolute]() -> std::optional<fs::path> {
    if (!absolute) return kalvexcore_runtime::resolver::resolve_command_path(command);
    std::error_code ec;
    if (fs::is_regular_file(command, ec)) return fs::path(command);
    return std::nullopt;
  };
  const std::optional<fs::path> resolved = co_await kalvex::blocking(find);
  if (!resolved) {
    out.error = absolute ? "no such file: " + command : "`" + command + "` not found on PATH";
    co_return out;
  }
  out.found = true;
  out.resolved_path = engine_path_text(*resolved);

  auto version = sp::Builder::clean_cli(resolved->string());
  version.arg("--version");
  version.args(std::span<const std::string>(args));
  // What the program left running after it answered goes with it.
  version.end_group_after_output();
  auto ran = co_await sp::output_with_timeout(std::move(version), local_engines::kVersionRunLimit);
  if (!ran) {
    if (ran.error().timed_out) {
      out.error = "`--version` timed out after " + std::to_string(local_engines::kVersionRunLimit.count()) + "s";
    } else {
      out.error = "failed to run `--version`: " + ran.error().error.message();
    }
    co_return out;
  }
  auto line = local_engines::first_nonempty_line(ran->stdout_bytes);
  if (!line) line = local_engines::first_nonempty_line(ran->stderr_bytes);
  if (ran->status.success()) {
    out.version = std::move(line);
  } else {
    out.error = "`--version` failed: " + (line ? *line : "exited with status " + ran->status.to_string());
  }
  out.steps = co_await local_engines::acp_walk(*resolved, args);
  co_return out;
}

}  // namespace kalvexcore_extension
