#include "kalvexcore-ai-agent/registry/registry.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <mutex>
#include <stop_token>

#include "kalvexcore-ai-agent/factory/factory.hpp"
#include "kalvexcore-ai-agent/manager/acp/config_catalog.hpp"
#include "kalvexcore-ai-agent/registry/cli_probe.hpp"
#include "kalvexcore-common/log.hpp"
#include "kalvexcore-common/mpsc.hpp"
#include "kalvexcore-common/record.hpp"
#include "kalvexcore-common/shutdown.hpp"

namespace kalvexcore_ai_agent::registry {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using kalvex::json;
using kalvex::api::AgentHandshake;
using kalvex::api::AgentManagementRow;
using kalvex::api::AgentSource;

namespace {

constexpr std::string_view kRegistryCoreTarget = "kalvexcore_ai_agent::registry";

bool name_bytes_less(const std::string& a, const std::string& b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
  });
}

// The consumer holds the registry only while it applies one update, so the
// registry (and with it its sender) can go away; shutdown ends it too.
// The stop token (not the signal) is kept: it outlives whoever owns the signal.
asio::awaitable<void> catalog_consumer(std::weak_ptr<AgentRegistry> weak,
                                       kalvex::MpscReceiver<acp_agent::CatalogUpdate> rx, std::stop_token stop) {
  std::stop_callback on_shutdown(stop, [&rx] { rx.close(); });
  while (true) {
    auto message = co_await rx.async_recv();
    if (!message || stop.stop_requested()) break;
    auto registry = weak.lock();
    if (!registry) break;
    const std::string id = message->agent_id;
    auto applied = co_await registry->apply_handshake_inner(std::move(message->agent_id), std::move(message->partial));
    if (!applied) {
      kalvex::log::warn(kRegistryCoreTarget, "Catalog sync: apply_handshake failed",
                        {{"agent_metadata_id", id}, {"error", applied.error().to_string()}});
    }
  }
  kalvex::log::debug(kRegistryCoreTarget, "Catalog sync consumer task exiting — all senders dropped");
}

struct CheckQueue {
  std::mutex mutex;
  std::vector<DecodedAgent> items;
  std::size_t next = 0;
};

asio::awaitable<void> check_worker(std::shared_ptr<const AgentRegistry> registry, std::shared_ptr<CheckQueue> queue,
                                   kalvex::MpscSender<DecodedAgent> results,
                                   asio::awaitable<DecodedAgent> (*check)(const AgentRegistry&, DecodedAgent)) {
  while (true) {
    DecodedAgent item;
    {
      std::lock_guard lock(queue->mutex);
      if (queue->next >= queue->items.size()) break;
      item = std::move(queue->items[queue->next++]);
    }
    auto done = co_await check(*registry, std::move(item));
    (void)results.try_send(std::move(done));
  }
}

std::expected<std::optional<std::string>, AgentError> encode_optional(const std::optional<json>& value,
                                                                      std::string_view column) {
  if (!value) return std::optional<std::string>{};
  try {
    return std::optional<std::string>(kalvex::dump_json(*value));
  } catch (const std::exception& e) {
    return std::unexpected(AgentError::internal("encode " + std::string(column) + ": " + e.what()));
  }
}

kalvex::Patch<std::string> column_patch(std::optional<std::string> text) {
  return text ? kalvex::Patch<std::string>::set(std::move(*text)) : kalvex::Patch<std::string>::clear();
}

}  // namespace

std::shared_ptr<AgentRegistry> AgentRegistry::create(std::shared_ptr<kalvex::db::IAgentMetadataRepository> repository,
                                                     RegistrySettings settings) {
  return std::make_shared<AgentRegistry>(Private{}, std::move(repository),
                                         acp_agent::CatalogSender::channel(acp_agent::kCatalogQueueCapacity), settings);
}

AgentRegistry::AgentRegistry(Private, std::shared_ptr<kalvex::db::IAgentMetadataRepository> repository,
                             std::pair<acp_agent::CatalogSender, kalvex::MpscReceiver<acp_agent::CatalogUpdate>> queue,
                             RegistrySettings settings)
    : repository_(std::move(repository)),
      catalog_sender_(std::move(queue.first)),
      catalog_receiver_(std::move(queue.second)),
      settings_(settings) {
  if (settings_.max_concurrent_checks == 0) settings_.max_concurrent_checks = 1;
}

void AgentRegistry::start_catalog_consumer(asio::any_io_executor ex, kalvex::ShutdownSignal& shutdown) {
  std::optional<kalvex::MpscReceiver<acp_agent::CatalogUpdate>> rx;
  {
    std::lock_guard lock(consumer_mutex_);
    rx.swap(catalog_receiver_);
  }
  if (!rx) return;
  asio::co_spawn(ex, catalog_consumer(weak_from_this(), std::move(*rx), shutdown.stop_token()), asio::detached);
}

void AgentRegistry::set_agent_homes_root(fs::path root) {
  std::unique_lock lock(homes_mutex_);
  agent_homes_root_ = std::move(root);
}

void AgentRegistry::apply_agent_homes(AgentMetadata& entry) const {
  std::optional<fs::path> root;
  {
    std::shared_lock lock(homes_mutex_);
    root = agent_homes_root_;
  }
  if (!root || !entry.backend) return;
  apply_engine_home_env(*entry.backend, *root / *entry.backend, entry.env);
}

asio::awaitable<DecodedAgent> AgentRegistry::validate_cli_availability(DecodedAgent decoded) const {
  auto& [entry, reason] = decoded;
  if (!entry.available || entry.agent_source != AgentSource::Builtin) co_return decoded;
  const auto name = cli_probe::command_name(entry);
  if (!name) co_return decoded;
  auto checked = co_await cli_probe::validate(entry, settings_.version_timeout);
  if (checked) co_return decoded;
  entry.available = false;
  entry.resolved_command.reset();
  reason = UnavailableReason::primary_unusable(*name, std::move(checked.error()));
  co_return decoded;
}

asio::awaitable<std::vector<DecodedAgent>> AgentRegistry::validate_cli_candidates(
    std::vector<DecodedAgent> decoded) const {
  std::vector<DecodedAgent> out;
  const std::size_t total = decoded.size();
  if (total == 0) co_return out;
  auto ex = co_await asio::this_coro::executor;
  auto queue = std::make_shared<CheckQueue>();
  queue->items = std::move(decoded);
  auto [tx, rx] = kalvex::Mpsc<DecodedAgent>::make(total);
  auto self = shared_from_this();
  constexpr auto check = +[](const AgentRegistry& r, DecodedAgent d) { return r.validate_cli_availability(std::move(d)); };
  const std::size_t workers = std::min(settings_.max_concurrent_checks, total);
  for (std::size_t i = 0; i < workers; ++i) asio::co_spawn(ex, check_worker(self, queue, tx, check), asio::detached);
  { auto drop = std::move(tx); }
  out.reserve(total);
  while (out.size() < total) {
    auto next = co_await rx.async_recv();
    if (!next) break;
    out.push_back(std::move(*next));
  }
  co_return out;
}

asio::awaitable<std::expected<void, AgentError>> AgentRegistry::hydrate() {
  auto rows = co_await repository_->list_all();
  if (!rows) co_return std::unexpected(AgentError::internal("load agent_metadata: " + rows.error().message()));
  // Agents that need no "--version" run are done as soon as they are
  // decoded; only the others go through the bounded checks.
  std::vector<DecodedAgent> checked;
  std::vector<DecodedAgent> candidates;
  checked.reserve(rows->size());
  for (auto& row : *rows) {
    auto one = decode_row(std::move(row), true);
    if (!one) continue;
    apply_agent_homes(one->first);
    const auto& e = one->first;
    const bool needs_check = e.available && e.agent_source == AgentSource::Builtin && cli_probe::command_name(e);
    (needs_check ? candidates : checked).push_back(std::move(*one));
  }
  auto ran = co_await validate_cli_candidates(std::move(candidates));
  for (auto& done : ran) checked.push_back(std::move(done));
  std::unordered_map<std::string, AgentMetadata> agents;
  agents.reserve(checked.size());
  std::unordered_map<std::string, UnavailableReason> reasons;
  for (auto& [entry, reason] : checked) {
    if (reason) reasons.insert_or_assign(entry.id, std::move(*reason));
    std::string id = entry.id;
    agents.insert_or_assign(std::move(id), std::move(entry));
  }
  log_availability_summary(agents, "AgentRegistry hydrated");
  {
    std::unique_lock lock(agents_mutex_);
    agents_.swap(agents);
  }
  {
    std::unique_lock lock(reasons_mutex_);
    unavailable_reasons_.swap(reasons);
  }
  // The old maps are released here, outside the locks.
  co_return std::expected<void, AgentError>{};
}

void AgentRegistry::remove_entry(const std::string& id) {
  {
    std::unique_lock lock(agents_mutex_);
    agents_.erase(id);
  }
  std::unique_lock lock(reasons_mutex_);
  unavailable_reasons_.erase(id);
}

void AgentRegistry::update_cached_unavailable_reason(const std::string& id, std::optional<UnavailableReason> reason) {
  std::unique_lock lock(reasons_mutex_);
  if (reason) unavailable_reasons_.insert_or_assign(id, std::move(*reason));
  else unavailable_reasons_.erase(id);
}

asio::awaitable<std::expected<std::optional<AgentMetadata>, AgentError>> AgentRegistry::reload_one(std::string id) {
  using Result = std::expected<std::optional<AgentMetadata>, AgentError>;
  auto row = co_await repository_->get(id);
  if (!row) co_return std::unexpected(AgentError::internal("load agent_metadata '" + id + "': " + row.error().message()));
  if (!*row) {
    remove_entry(id);
    co_return Result(std::nullopt);
  }
  auto decoded = decode_row(std::move(**row), true);
  if (!decoded) {
    remove_entry(id);
    co_return Result(std::nullopt);
  }
  apply_agent_homes(decoded->first);
  auto checked = co_await validate_cli_availability(std::move(*decoded));
  log_probe_result(checked.first, checked.second);
  update_cached_unavailable_reason(checked.first.id, std::move(checked.second));
  AgentMetadata copy = checked.first;
  {
    std::unique_lock lock(agents_mutex_);
    agents_.insert_or_assign(checked.first.id, std::move(checked.first));
  }
  co_return Result(std::move(copy));
}

std::optional<AgentMetadata> AgentRegistry::get(std::string_view id) const {
  std::shared_lock lock(agents_mutex_);
  auto it = agents_.find(std::string(id));
  if (it == agents_.end()) return std::nullopt;
  return it->second;
}

std::optional<AgentMetadata> AgentRegistry::find_builtin_by_backend(std::string_view backend) const {
  std::shared_lock lock(agents_mutex_);
  for (const auto& [id, e] : agents_) {
    if (e.agent_source == AgentSource::Builtin && e.backend && *e.backend == backend) return e;
  }
  return std::nullopt;
}

std::optional<UnavailableReason> AgentRegistry::unavailable_reason(std::string_view id) const {
  std::shared_lock lock(reasons_mutex_);
  auto it = unavailable_reasons_.find(std::string(id));
  if (it == unavailable_reasons_.end()) return std::nullopt;
  return it->second;
}

std::vector<AgentMetadata> AgentRegistry::list_all_including_hidden() const {
  std::vector<AgentMetadata> out;
  std::shared_lock lock(agents_mutex_);
  out.reserve(agents_.size());
  for (const auto& [id, e] : agents_) out.push_back(e);
  return out;
}

std::vector<AgentManagementRow> AgentRegistry::list_management_rows() const {
  std::unordered_map<std::string, UnavailableReason> reasons;
  {
    std::shared_lock lock(reasons_mutex_);
    reasons = unavailable_reasons_;
  }
  std::vector<AgentMetadata> entries = list_all_including_hidden();
  std::vector<AgentManagementRow> rows;
  rows.reserve(entries.size());
  for (const auto& e : entries) {
    auto it = reasons.find(e.id);
    rows.push_back(build_management_row(e, it == reasons.end() ? std::nullopt : std::optional(it->second)));
  }
  std::stable_sort(rows.begin(), rows.end(), [](const AgentManagementRow& a, const AgentManagementRow& b) {
    if (a.sort_order != b.sort_order) return a.sort_order < b.sort_order;
    return name_bytes_less(a.name, b.name);
  });
  return rows;
}

std::optional<AgentManagementRow> AgentRegistry::management_row_by_id(std::string_view id) const {
  auto reason = unavailable_reason(id);
  auto entry = get(id);
  if (!entry) return std::nullopt;
  return build_management_row(*entry, reason);
}

std::vector<DecodedAgent> AgentRegistry::diagnostic_snapshot() const {
  std::unordered_map<std::string, UnavailableReason> reasons;
  {
    std::shared_lock lock(reasons_mutex_);
    reasons = unavailable_reasons_;
  }
  std::vector<DecodedAgent> out;
  for (auto& e : list_all_including_hidden()) {
    std::optional<UnavailableReason> reason;
    if (!e.available) {
      if (auto it = reasons.find(e.id); it != reasons.end()) reason = it->second;
    }
    out.emplace_back(std::move(e), std::move(reason));
  }
  return out;
}

asio::awaitable<std::expected<void, AgentError>> AgentRegistry::apply_handshake_inner(std::string agent_id,
                                                                                      AgentHandshake handshake) {
  using Result = std::expected<void, AgentError>;
  // 1. Option values the user picked survive a new option catalogue.
  if (handshake.config_options) {
    std::optional<json> stored;
    if (auto current = get(agent_id); current && current->handshake.config_options)
      stored = current->handshake.config_options;
    if (auto merged = acp_agent::config_option_catalog::merge_config_option_values(stored, *handshake.config_options))
      handshake.config_options = std::move(*merged);
  }
  // 2.
  handshake = acp_agent::config_option_catalog::enrich_handshake_with_config_option_catalog(handshake);
  // 3. The gateway's modes are its own; what the agent advertises is dropped.
  if (auto current = get(agent_id); current && current->backend && *current->backend == "openclaw") {
    handshake.available_modes = json{{"available_modes", json::array()}, {"current_mode_id", ""}};
  }
  // 4.
  kalvex::db::AgentHandshakeParams params;
  const std::pair<const std::optional<json>*, kalvex::Patch<std::string>*> columns[] = {
      {&handshake.agent_capabilities, &params.agent_capabilities}, {&handshake.auth_methods, &params.auth_methods},
      {&handshake.config_options, &params.config_options},         {&handshake.available_modes, &params.available_modes},
      {&handshake.available_models, &params.available_models},     {&handshake.available_commands, &params.available_commands}};
  for (std::size_t i = 0; i < std::size(columns); ++i) {
    auto text = encode_optional(*columns[i].first, kalvex::db::column_name(kalvex::db::kAgentMetadataCacheFields[i]));
    if (!text) co_return std::unexpected(std::move(text.error()));
    *columns[i].second = column_patch(std::move(*text));
  }
  // 5.
  auto row = co_await repository_->apply_handshake(agent_id, std::move(params));
  if (!row) co_return std::unexpected(AgentError::internal("apply_handshake: " + row.error().message()));
  if (!*row) co_return Result{};
  // 6.
  auto decoded = decode_row(std::move(**row), false);
  if (!decoded) co_return Result{};
  auto& [entry, reason] = *decoded;
  // 7.
  apply_agent_homes(entry);
  // 8. The last probe stands: a catalogue never makes an agent launchable.
  if (auto previous = get(entry.id)) {
    entry.available = previous->available;
    entry.resolved_command = previous->resolved_command;
    if (entry.available) {
      reason.reset();
    } else if (auto cached = unavailable_reason(entry.id)) {
      reason = std::move(cached);
    }
  }
  // 9-10.
  update_cached_unavailable_reason(entry.id, std::move(reason));
  {
    std::unique_lock lock(agents_mutex_);
    std::string id = entry.id;
    agents_.insert_or_assign(std::move(id), std::move(entry));
  }
  co_return Result{};
}

namespace {

class RegistryCatalog final : public factory::IAgentCatalog {
 public:
  explicit RegistryCatalog(std::shared_ptr<AgentRegistry> registry) : registry_(std::move(registry)) {}
  asio::awaitable<std::optional<AgentMetadata>> get(std::string agent_id) override { co_return registry_->get(agent_id); }
  asio::awaitable<std::optional<AgentMetadata>> find_builtin_by_backend(std::string backend) override {
    co_return registry_->find_builtin_by_backend(backend);
  }
  asio::awaitable<std::optional<json>> model_selection_contract(std::string backend) override {
    for (const auto& e : registry_->list_all_including_hidden()) {
      if (e.backend && *e.backend == backend && e.model_selection) co_return e.model_selection;
    }
    co_return std::nullopt;
  }

 private:
  std::shared_ptr<AgentRegistry> registry_;
};

}  // namespace

std::shared_ptr<factory::IAgentCatalog> as_agent_catalog(std::shared_ptr<AgentRegistry> registry) {
  return std::make_shared<RegistryCatalog>(std::move(registry));
}

}  // namespace kalvexcore_ai_agent::registry
