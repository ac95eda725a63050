// Team creation, a member added by the user, the team and member responses,
// and the team-level events.
#include "kalvexcore-common/id.hpp"
#include "kalvexcore-common/log.hpp"
#include "kalvexcore-common/record.hpp"
#include "kalvexcore-common/text.hpp"
#include "kalvexcore-common/blocking.hpp"
#include "kalvexcore-common/timestamp.hpp"
#include "kalvexcore-team/runtime_tools.hpp"
#include "kalvexcore-team/service.hpp"
#include "kalvexcore-team/workspace.hpp"
#include "api-types/assistant.hpp"

namespace kalvexcore_team {

namespace {

constexpr std::string_view kMembersTarget = "kalvexcore_team::service::members";
using boost::asio::awaitable;

// The catalogue as one creation sees it: listed at the first member that
// names an assistant and replayed for the others (a listing reconciles and
// reads every assistant; one team names the same few again and again). A
// failed listing is answered as it came and tried again by the next member.
class CreationAssistantSnapshot final : public TeamAssistantCatalogPort {
 public:
  explicit CreationAssistantSnapshot(std::shared_ptr<TeamAssistantCatalogPort> source) : source_(std::move(source)) {}
  awaitable<TeamResult<std::vector<TeamAssistantCatalogEntry>>> list_team_selectable_assistants() override {
    if (!listed_) {
      auto listed = co_await source_->list_team_selectable_assistants();
      if (!listed) co_return std::unexpected(std::move(listed.error()));
      listed_ = std::move(*listed);
    }
    co_return *listed_;
  }

 private:
  std::shared_ptr<TeamAssistantCatalogPort> source_;
  std::optional<std::vector<TeamAssistantCatalogEntry>> listed_;
};

}  // namespace

void TeamSessionService::broadcast_team_list_changed(const std::string& team_id, std::string_view action) const {
  kalvex::log::info(kMembersTarget, "team event broadcast",
                    {{"team_id", team_id}, {"event_name", "team.listChanged"}, {"action", action}});
  TeamEventEmitter(team_id, deps_.broadcaster)
      .send("team.listChanged", kalvex::json{{"action", std::string(action)}, {"team_id", team_id}});
}

void TeamSessionService::broadcast_team_created(const std::string& team_id, const std::string& team_name) const {
  kalvex::log::info(kMembersTarget, "team event broadcast", {{"team_id", team_id}, {"event_name", "team.created"}});
  TeamEventEmitter(team_id, deps_.broadcaster)
      .send("team.created", kalvex::json{{"team_id", team_id}, {"team_name", team_name}});
  broadcast_team_list_changed(team_id, "created");
}

void TeamSessionService::broadcast_team_removed(const std::string& team_id) const {
  kalvex::log::info(kMembersTarget, "team event broadcast", {{"team_id", team_id}, {"event_name", "team.removed"}});
  TeamEventEmitter(team_id, deps_.broadcaster).send("team.removed", kalvex::json{{"team_id", team_id}});
  broadcast_team_list_changed(team_id, "removed");
}

void TeamSessionService::broadcast_team_renamed(const std::string& team_id, const std::string& team_name) const {
  kalvex::log::info(kMembersTarget, "team event broadcast", {{"team_id", team_id}, {"event_name", "team.renamed"}});
  TeamEventEmitter(team_id, deps_.broadcaster)
      .send("team.renamed", kalvex::json{{"team_id", team_id}, {"team_name", team_name}});
  broadcast_team_list_changed(team_id, "renamed");
}

// ---------------------------------------------------------------------------
// Responses

std::uint64_t TeamSessionService::pending_confirmation_count(const std::string& conversation_id) const {
  if (!deps_.worker_task_manager) return 0;
  auto task = deps_.worker_task_manager->get_task(conversation_id);
  return task ? task->get_confirmations().size() : 0;
}

awaitable<TeamResult<std::optional<std::string>>> TeamSessionService::resolve_agent_icon(TeamAgent agent) {
  if (agent.assistant_id && deps_.assistant_definition_repository) {
    auto definition = co_await deps_.assistant_definition_repository->get_by_assistant_id(*agent.assistant_id);
    if (!definition) co_return std::unexpected(TeamError::database(std::move(definition.error())));
    if (*definition) {
      auto icon = kalvex::api::assistant_avatar_response_value((*definition)->avatar_type, (*definition)->avatar_value,
                                                               (*definition)->assistant_id);
      if (icon) co_return icon;
    }
  }
  auto row = co_await deps_.agent_metadata_repository->find_builtin_by_backend(agent.backend);
  if (!row) co_return std::unexpected(TeamError::database(std::move(row.error())));
  if (*row && (*row)->icon) co_return (*row)->icon;
  if (agent.backend == "acp") {
    auto by_model = co_await deps_.agent_metadata_repository->find_builtin_by_backend(agent.model);
    if (!by_model) co_return std::unexpected(TeamError::database(std::move(by_model.error())));
    if (*by_model && (*by_model)->icon) co_return (*by_model)->icon;
  }
  co_return std::optional<std::string>{};
}

awaitable<TeamResult<kalvex::api::TeamAgentResponse>> TeamSessionService::build_agent_response(TeamAgent agent) {
  auto icon = co_await resolve_agent_icon(agent);
  if (!icon) co_return std::unexpected(std::move(icon.error()));
  kalvex::api::TeamAgentResponse response = to_response_with_icon(agent, std::move(*icon));
  response.pending_confirmations = pending_confirmation_count(agent.conversation_id);
  co_return response;
}

awaitable<TeamResult<kalvex::api::TeamResponse>> TeamSessionService::build_team_response(Team team) {
  kalvex::api::TeamResponse response;
  for (const auto& member : team.agents) {
    auto one = co_await build_agent_response(member);
    if (!one) co_return std::unexpected(std::move(one.error()));
    response.assistants.push_back(std::move(*one));
  }
  response.id = std::move(team.id);
  response.name = std::move(team.name);
  response.workspace = std::move(team.workspace);
  response.leader_assistant_id = std::move(team.lead_agent_id);
  response.created_at = team.created_at;
  response.updated_at = team.updated_at;
  co_return response;
}

// ---------------------------------------------------------------------------
// Creation

awaitable<TeamResult<kalvex::api::TeamResponse>> TeamSessionService::create_team(std::string user_id,
                                                                                 kalvex::api::CreateTeamRequest request) {
  if (request.agents.empty()) co_return std::unexpected(TeamError::invalid_request("at least one agent is required"));
  for (const auto& a : request.agents) {
    if (a.conversation_id && !kalvex::text::trim(*a.conversation_id).empty()) {
      co_return std::unexpected(TeamError::invalid_request(
          "creating Team agents from existing conversations are no longer supported; omit agents[].conversation_id"));
    }
  }
  std::optional<std::string> supplied;
  if (request.workspace && !request.workspace->empty()) {
    auto check = [path = *request.workspace] { return workspace::validate_create_workspace_path(path); };
    auto checked = co_await kalvex::blocking(std::move(check));
    if (!checked) co_return std::unexpected(std::move(checked.error()));
    supplied = std::move(*checked);
  }
  const std::string team_id = kalvex::id::generate_id();
  const std::int64_t now = kalvex::timestamp::now_ms();
  TeamAgentProvisioner p(deps_.team_repository, deps_.agent_metadata_repository,
                         std::make_shared<CreationAssistantSnapshot>(deps_.assistant_catalog), deps_.provider_repository,
                         deps_.conversation_provisioning);
  std::vector<TeammateRole> roles;
  for (const auto& a : request.agents) {
    auto role = TeamAgentProvisioner::normalized_role(a.role);
    if (!role) co_return std::unexpected(std::move(role.error()));
    roles.push_back(*role);
  }
  if (std::count(roles.begin(), roles.end(), TeammateRole::Lead) != 1) {
    co_return std::unexpected(TeamError::invalid_request("exactly one team agent must have role lead"));
  }
  const std::size_t lead_index = std::find(roles.begin(), roles.end(), TeammateRole::Lead) - roles.begin();

  // Members made here and left behind when a later step fails are deleted
  // (best effort): no team row would ever refer to them.
  std::vector<std::string> made;
  auto undo = [&]() -> awaitable<void> {
    for (const auto& conversation : made) {
      auto deleted = co_await deps_.conversation_provisioning->delete_team_conversation(user_id, conversation);
      if (!deleted) {
        kalvex::log::warn(kMembersTarget, "failed to delete member conversation of a team that was not created",
                          {{"team_id", team_id}, {"conversation_id", conversation}, {"error", deleted.error().message()}});
      }
    }
  };
  auto make_member = [&](const kalvex::api::TeamAgentInput& input, TeammateRole role,
                         std::optional<std::string> workspace) -> awaitable<TeamResult<std::pair<TeamAgent, std::string>>> {
    TeamAgent agent;
    agent.slot_id = kalvex::id::generate_id();
    agent.name = input.name;
    agent.role = role;
    agent.model = input.model;
    agent.assistant_id = TeamAgentProvisioner::effective_assistant_id(input.assistant_id);
    auto backend = co_await p.resolve_requested_backend(input.backend, agent.assistant_id);
    if (!backend) co_return std::unexpected(std::move(backend.error()));
    agent.backend = *backend;
    NewAgentProvisioning n;
    n.user_id = user_id;
    n.team_id = team_id;
    n.slot_id = agent.slot_id;
    n.name = agent.name;
    n.backend = agent.backend;
    n.model = agent.model;
    n.assistant_id = agent.assistant_id;
    n.workspace = std::move(workspace);
    n.role = role;
    auto created = co_await p.create_team_conversation_for_agent(std::move(n));
    if (!created) co_return std::unexpected(std::move(created.error()));
    agent.conversation_id = created->conversation_id;
    made.push_back(agent.conversation_id);
    co_return std::pair{std::move(agent), std::move(created->workspace)};
  };

  auto lead = co_await make_member(request.agents[lead_index], TeammateRole::Lead, supplied);
  if (!lead) co_return std::unexpected(std::move(lead.error()));
  std::string team_workspace;
  std::string source = supplied ? "user_supplied" : "auto_from_leader";
  if (supplied) {
    team_workspace = *supplied;
  } else if (!kalvex::text::trim(lead->second).empty()) {
    team_workspace = lead->second;
  } else {
    auto from_lead = co_await deps_.conversation_provisioning->conversation_workspace(lead->first.conversation_id);
    if (!from_lead) {
      co_await undo();
      co_return std::unexpected(std::move(from_lead.error()));
    }
    if (*from_lead && !kalvex::text::trim(**from_lead).empty()) {
      team_workspace = std::string(kalvex::text::trim(**from_lead));
    } else {
      auto temp = co_await deps_.conversation_provisioning->create_team_temp_workspace(team_id);
      if (!temp) {
        co_await undo();
        co_return std::unexpected(std::move(temp.error()));
      }
      team_workspace = *temp;
      kalvex::json patch{{"workspace", team_workspace}};
      auto patched = co_await deps_.conversation_provisioning->patch_runtime_config(lead->first.conversation_id,
                                                                                   std::move(patch));
      if (!patched) {
        kalvex::log::warn(kMembersTarget, "failed to patch leader workspace during initial team provisioning",
                          {{"team_id", team_id},
                           {"conversation_id", lead->first.conversation_id},
                           {"error", patched.error().message()}});
      }
    }
  }
  std::vector<TeamAgent> members{lead->first};
  for (std::size_t i = 0; i < request.agents.size(); ++i) {
    if (i == lead_index) continue;
    auto mate = co_await make_member(request.agents[i], TeammateRole::Teammate, team_workspace);
    if (!mate) {
      co_await undo();
      co_return std::unexpected(std::move(mate.error()));
    }
    members.push_back(std::move(mate->first));
  }
  kalvex::log::info(kMembersTarget, "Team agents provisioned",
                    {{"team_id", team_id}, {"count", members.size()}, {"workspace_source", source}});
  kalvex::db::TeamRow row;
  row.id = team_id;
  row.user_id = user_id;
  row.name = request.name;
  row.workspace = team_workspace;
  row.workspace_mode = "shared";
  row.agents = kalvex::to_json_text(members);
  row.agents_version = "1.0.0";
  row.lead_agent_id = members.front().slot_id;
  row.created_at = row.updated_at = now;
  auto stored = co_await deps_.team_repository->create_team(std::move(row));
  if (!stored) {
    co_await undo();
    co_return std::unexpected(TeamError::database(std::move(stored.error())));
  }
  Team team;
  team.id = team_id;
  team.name = request.name;
  team.workspace = team_workspace;
  team.agents = members;
  team.lead_agent_id = members.front().slot_id;
  team.created_at = team.updated_at = now;
  kalvex::log::info(kMembersTarget, "Team created",
                    {{"team_id", team_id}, {"workspace_source", source}, {"agent_count", members.size()}});
  broadcast_team_created(team_id, team.name);
  co_return co_await build_team_response(std::move(team));
}

// ---------------------------------------------------------------------------
// Leases and the tool context

awaitable<TeamResult<TeamSessionService::LeaseRenewal>> TeamSessionService::renew_active_lease(
    std::shared_ptr<kalvexcore_ai_agent::ActiveLeaseRegistry> leases, std::string team_id, std::string user_id) {
  auto team = co_await load_owned_team(team_id, user_id);
  if (!team) {
    const auto kind = team.error().kind();
    const bool refused = kind == TeamError::Kind::TeamNotFound || kind == TeamError::Kind::Forbidden;
    kalvex::log::write(refused ? kalvex::log::Level::debug : kalvex::log::Level::warn, kMembersTarget,
                       refused ? "Team active lease renew rejected" : "Team active lease renew failed",
                       {{"kind", "team"}, {"team_id", team_id}, {"user_id", user_id}, {"error", team.error().message()}});
    co_return std::unexpected(std::move(team.error()));
  }
  auto renewed = leases->renew_many(team->agents);
  LeaseRenewal out{renewed.count, renewed.lease_end};
  kalvex::log::debug(kMembersTarget, "Team active lease renewed",
                     {{"kind", "team"}, {"team_id", team_id}, {"covered_count", out.covered_count},
                      {"expires_at", out.expires_at}});
  co_return out;
}

awaitable<TeamSessionService::ToolContext> TeamSessionService::resolve_team_tool_context(std::string user_id,
                                                                                       std::string conversation_id) {
  using kalvex::api::TeamToolErrorCode;
  using kalvex::api::TeamToolErrorPayload;
  auto lookup = co_await deps_.conversation_provisioning->lookup_team_binding_by_conversation(conversation_id);
  if (!lookup) co_return TeamToolErrorPayload::make(TeamToolErrorCode::RuntimeContextMissing, lookup.error().message());
  if (!*lookup) co_return TeamToolErrorPayload::make(TeamToolErrorCode::ConversationNotFound, "conversation not found");
  if ((*lookup)->user_id != user_id) {
    co_return TeamToolErrorPayload::make(TeamToolErrorCode::PermissionDenied, "conversation does not belong to user");
  }
  if (!(*lookup)->team_id) {
    kalvex::api::TeamToolContextResponse outside;
    outside.in_team = false;
    outside.conversation_id = conversation_id;
    co_return outside;
  }
  auto row = co_await deps_.team_repository->get_team(*(*lookup)->team_id);
  if (!row) co_return TeamToolErrorPayload::make(TeamToolErrorCode::RuntimeContextMissing, row.error().message());
  if (!*row) co_return TeamToolErrorPayload::make(TeamToolErrorCode::TeamNotFound, "team not found");
  if ((*row)->user_id != user_id) {
    co_return TeamToolErrorPayload::make(TeamToolErrorCode::PermissionDenied, "team does not belong to user");
  }
  auto team = Team::from_row(**row);
  if (!team) co_return TeamToolErrorPayload::make(TeamToolErrorCode::RuntimeContextMissing, team.error().text());
  kalvex::api::TeamSessionBinding binding;
  binding.slot_id = (*lookup)->slot_id;
  auto caller = runtime_tools::agent_for_conversation(team->agents, conversation_id, binding);
  if (!caller) co_return std::move(caller.error());
  const TeamAgent* it = &*caller;
  const auto role = it->role == TeammateRole::Lead ? kalvex::api::TeamToolRole::Lead : kalvex::api::TeamToolRole::Teammate;
  kalvex::api::TeamToolContextResponse context;
  context.in_team = true;
  context.conversation_id = conversation_id;
  context.team_id = team->id;
  context.team_name = team->name;
  context.slot_id = it->slot_id;
  context.agent_name = it->name;
  context.role = role;
  for (const auto& d : kalvex::api::team_tool_descriptors_for_role(role)) {
    context.allowed_tools.push_back(d.name);
  }
  co_return context;
}

// ---------------------------------------------------------------------------
// A member added by the user

awaitable<void> TeamSessionService::undo_live_add(std::string user_id, std::shared_ptr<TeamSession> session,
                                                  TeamAgent member) {
  auto removed = co_await remove_agent(std::move(user_id), session->team_id(), member.slot_id);
  if (removed) co_return;
  kalvex::log::warn(kMembersTarget, "failed manual teammate add not fully undone",
                    {{"team_id", session->team_id()},
                     {"slot_id", member.slot_id},
                     {"error", removed.error().message()}});
  // Still on the team (the removal could not store the member list, or never
  // began): it shows as failed and the next start attaches it again.
  const MemberRuntimeState state = session->member_runtime()->snapshot(member.slot_id);
  if (state.kind == MemberRuntimeState::Kind::Failed) {
    broadcast_agent_runtime_status(session->team_id(), member, kalvex::api::TeamAgentRuntimeStatus::Failed,
                                   state.failure ? state.failure->message : std::string("Assistant runtime failed to start"));
  }
}

awaitable<TeamResult<kalvex::api::TeamAgentResponse>> TeamSessionService::add_agent(std::string user_id,
                                                                                    std::string team_id,
                                                                                    kalvex::api::AddAgentRequest request) {
  auto self = shared_from_this();
  auto lock = team_lock(team_id);
  auto guard = co_await lock->lock();
  auto row = co_await deps_.team_repository->get_team(team_id);
  if (!row) co_return std::unexpected(TeamError::database(std::move(row.error())));
  if (!*row) co_return std::unexpected(TeamError::team_not_found(team_id));
  if ((*row)->user_id != user_id) {
    co_return std::unexpected(TeamError::forbidden("team " + team_id + " is not owned by current user"));
  }
  auto team = Team::from_row(**row);
  if (!team) co_return std::unexpected(std::move(team.error()));
  TeamAgentProvisioner p = provisioner();
  auto member = co_await p.add_agent(user_id, **row, std::move(*team), std::move(request));
  if (!member) co_return std::unexpected(std::move(member.error()));
  auto session = published_session(team_id);
  const bool live = session != nullptr;
  if (!live) {
    TeamEventEmitter(team_id, deps_.broadcaster).broadcast_agent_spawned(*member);
  } else {
    auto reservation = co_await session->add_manual_agent(*member);
    if (!reservation) {
      // The user is told the add failed, so the member must not stay behind
      // (a retry would add a second one of the name): it is taken out again
      // as a removal would, which needs the team lock itself.
      guard.unlock();
      co_await undo_live_add(user_id, session, *member);
      co_return std::unexpected(std::move(reservation.error()));
    }
    broadcast_agent_runtime_status(team_id, *member, kalvex::api::TeamAgentRuntimeStatus::Pending, std::nullopt);
    session::spawn_attach_agent_process_bg(self, session, *member, std::move(*reservation));
  }
  kalvex::log::info(kMembersTarget, "manual teammate added",
                    {{"team_id", team_id},
                     {"slot_id", member->slot_id},
                     {"assistant_id", member->assistant_id.value_or("")},
                     {"role", std::string(teammate_role_text(member->role))},
                     {"notification_written", live},
                     {"wake_requested", live}});
  co_return co_await build_agent_response(std::move(*member));
}

}  // namespace kalvexcore_team
