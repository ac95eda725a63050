// The hub route group: thin handlers over the index manager and the
// installer.
#include "kalvexcore-extension/hub_routes.hpp"

#include "api-types/response.hpp"
#include "kalvexcore-common/record.hpp"
#include "kalvexcore-http/extract.hpp"

namespace kalvexcore_extension::hub_routes {

namespace http = kalvex::http;
namespace api = kalvex::api;
using HubReply = boost::asio::awaitable<http::Response>;

api::HubExtensionListItem to_list_item(HubExtensionWithStatus row) {
  api::HubExtensionListItem item;
  item.name = std::move(row.name);
  item.version = std::move(row.version);
  item.display_name = std::move(row.display_name);
  item.description = std::move(row.description);
  item.author = std::move(row.author);
  item.icon = std::move(row.icon);
  item.tags = std::move(row.tags);
  item.bundled = row.bundled;
  item.node_version = std::move(row.node_version);
  item.cli_version = std::move(row.cli_version);
  if (row.contributes && !row.contributes->acp_adapters.empty()) item.hubs.push_back("acpAdapters");
  item.status = std::string(kalvex::enum_text(row.status));
  return item;
}

namespace {

template <class T>
http::Response hub_ok(const T& value) {
  return http::Response::from(api::ApiResponse<T>::ok(value).into_response());
}

HubReply get_hub_extensions(HubRouterState& st, http::Request&) {
  auto rows = co_await st.index.load_index();
  std::vector<api::HubExtensionListItem> items;
  items.reserve(rows.size());
  for (auto& row : rows) items.push_back(to_list_item(std::move(row)));
  co_return hub_ok(items);
}

// The operations that take {"name"} and answer a HubOperationResponse.
using NamedOperation = boost::asio::awaitable<api::HubOperationResponse> (HubInstaller::*)(std::string);

template <NamedOperation Op>
HubReply named_operation(HubRouterState& st, http::Request& req) {
  auto body = http::record_body<api::InstallExtensionRequest>(req);
  if (!body) co_return std::move(body.error());
  auto result = co_await ((*st.installer).*Op)(std::move(body->name));
  co_return hub_ok(result);
}

HubReply check_updates(HubRouterState& st, http::Request&) {
  auto updates = co_await st.installer->check_updates();
  co_return hub_ok(updates);
}

HubReply create_local_engine(HubRouterState& st, http::Request& req) {
  auto body = http::record_body<api::CreateLocalEngineRequest>(req);
  if (!body) co_return std::move(body.error());
  auto created = co_await st.installer->create_local_engine(std::move(body->name), std::move(body->adapter),
                                                            std::move(body->icon_svg));
  api::CreateLocalEngineResponse out;
  out.success = created.has_value();
  if (created) out.agent_id = std::move(*created);
  else out.msg = std::move(created.error());
  co_return hub_ok(out);
}

HubReply probe_local_cli(HubRouterState& st, http::Request& req) {
  auto body = http::record_body<api::LocalCliProbeRequest>(req);
  if (!body) co_return std::move(body.error());
  auto probe = co_await st.installer->probe_local_cli(std::move(body->command), std::move(body->args));
  co_return hub_ok(probe);
}

}  // namespace

http::RouteGroup hub_routes(std::shared_ptr<HubRouterState> state) {
  using http::with_state;
  http::RouteGroup g;
  g.get("/api/hub/extensions", with_state(state, get_hub_extensions))
      .post("/api/hub/install", with_state(state, named_operation<&HubInstaller::install>))
      .post("/api/hub/retry-install", with_state(state, named_operation<&HubInstaller::retry_install>))
      .post("/api/hub/check-updates", with_state(state, check_updates))
      .post("/api/hub/update", with_state(state, named_operation<&HubInstaller::update>))
      .post("/api/hub/uninstall", with_state(state, named_operation<&HubInstaller::uninstall>))
      .post("/api/hub/local-engines", with_state(state, create_local_engine))
      .post("/api/hub/local-engines/probe", with_state(state, probe_local_cli));
  return g;
}

}  // namespace kalvexcore_extension::hub_routes
