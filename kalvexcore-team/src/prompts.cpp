#include "kalvexcore-team/prompts.hpp"

#include <algorithm>
#include <fmt/format.h>

#include "kalvexcore-common/text.hpp"

namespace kalvexcore_team::prompts {

namespace {

constexpr std::size_t kMaxRows = 40;
constexpr std::size_t kSubjectChars = 120;

bool is_active(const TeamTask& t) { return t.status == TaskStatus::Pending || t.status == TaskStatus::InProgress; }

int status_order(TaskStatus s) {
  switch (s) {
    case TaskStatus::InProgress: return 0;
    case TaskStatus::Pending: return 1;
    case TaskStatus::Completed: return 2;
    case TaskStatus::Deleted: return 3;
  }
  return 3;
}

// The first `n` characters (code points) of `s`, and whether it was longer.
std::pair<std::string_view, bool> first_chars(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  std::size_t count = 0;
  while (i < s.size() && count < n) {
    kalvex::text::next_code_point(s, i);
    ++count;
  }
  return {s.substr(0, i), i < s.size()};
}

std::string short_id(std::string_view id) {
  std::string out(first_chars(id, 8).first);
  out += "…";
  return out;
}

std::string owner_cell(const TeamTask& t, const std::set<std::string>& members) {
  if (!t.owner) return "-";
  if (members.contains(*t.owner)) return *t.owner;
  return *t.owner + " (removed)";
}

std::string blocked_cell(const TeamTask& t) {
  if (t.blocked_by.empty()) return "-";
  std::string out;
  const std::size_t shown = std::min<std::size_t>(t.blocked_by.size(), 5);
  for (std::size_t i = 0; i < shown; ++i) {
    if (i) out += ", ";
    out += short_id(t.blocked_by[i]);
  }
  if (t.blocked_by.size() > 5) out += fmt::format(", +{} more", t.blocked_by.size() - 5);
  return out;
}

std::string subject_cell(const std::string& subject) {
  auto [head, longer] = first_chars(subject, kSubjectChars);
  if (!longer) return subject;
  std::string out(head);
  out += "...";
  return out;
}

}  // namespace

namespace wake_summary {

std::weak_ordering compare_active_tasks(const TeamTask& a, const TeamTask& b, const std::set<std::string>& own,
                                        const std::set<std::string>& upstream,
                                        const std::set<std::string>& downstream) {
  auto rank = [&](const TeamTask& t) {
    if (own.contains(t.id)) return 0;
    if (upstream.contains(t.id)) return 1;
    if (downstream.contains(t.id)) return 2;
    if (t.status == TaskStatus::InProgress) return 3;
    return 4;
  };
  if (auto c = rank(a) <=> rank(b); c != 0) return c;
  if (auto c = status_order(a.status) <=> status_order(b.status); c != 0) return c;
  if (is_active(a) && is_active(b)) {
    if (auto c = b.updated_at <=> a.updated_at; c != 0) return c;
    if (auto c = a.created_at <=> b.created_at; c != 0) return c;
  }
  return a.id.compare(b.id) <=> 0;
}

std::string render_task_board_summary(const TeamAgent& member, const std::vector<TeamTask>& tasks,
                                      const std::set<std::string>& members) {
  std::string out = "## Current Task Board Summary\n\n";
  if (tasks.empty()) {
    out += "No tasks on the board.\n\n";
    return out;
  }
  std::set<std::string> live, live_blockers;
  for (const auto& t : tasks) {
    if (is_active(t) && (!t.owner || members.contains(*t.owner))) live.insert(t.id);
  }
  for (const auto& t : tasks) {
    if (live.contains(t.id)) live_blockers.insert(t.blocked_by.begin(), t.blocked_by.end());
  }
  std::vector<const TeamTask*> visible;
  for (const auto& t : tasks) {
    if (!t.owner || members.contains(*t.owner) || (is_active(t) && live_blockers.contains(t.id))) visible.push_back(&t);
  }
  std::set<std::string> own, upstream, downstream;
  for (const auto* t : visible) {
    if (is_active(*t) && t->owner == member.slot_id) own.insert(t->id);
  }
  for (const auto* t : visible) {
    if (!own.contains(t->id)) continue;
    upstream.insert(t->blocked_by.begin(), t->blocked_by.end());
    downstream.insert(t->blocks.begin(), t->blocks.end());
  }
  for (const auto* t : visible) {
    if (!is_active(*t)) continue;
    if (std::any_of(t->blocked_by.begin(), t->blocked_by.end(), [&](const auto& id) { return own.contains(id); })) {
      downstream.insert(t->id);
    }
  }
  const bool lead = member.role == TeammateRole::Lead;
  std::vector<const TeamTask*> first, second;
  for (const auto* t : visible) {
    if (is_active(*t)) {
      if (lead || own.contains(t->id) || upstream.contains(t->id) || downstream.contains(t->id)) first.push_back(t);
    } else if (t->status == TaskStatus::Completed) {
      if (lead || t->owner == member.slot_id) second.push_back(t);
    }
  }
  std::stable_sort(first.begin(), first.end(), [&](const TeamTask* a, const TeamTask* b) {
    return compare_active_tasks(*a, *b, own, upstream, downstream) < 0;
  });
  if (first.size() > kMaxRows) first.resize(kMaxRows);
  std::vector<const TeamTask*> shown = first;
  if (first.size() < kMaxRows) {
    std::stable_sort(second.begin(), second.end(), [](const TeamTask* a, const TeamTask* b) {
      if (a->updated_at != b->updated_at) return a->updated_at > b->updated_at;
      if (a->created_at != b->created_at) return a->created_at < b->created_at;
      return a->id < b->id;
    });
    const std::size_t limit = lead ? 8 : 3;
    const std::size_t take = std::min({kMaxRows - first.size(), limit, second.size()});
    shown.insert(shown.end(), second.begin(), second.begin() + static_cast<std::ptrdiff_t>(take));
  }
  std::set<std::string> shown_ids;
  std::size_t shown_completed = 0;
  for (const auto* t : shown) {
    shown_ids.insert(t->id);
    if (t->status == TaskStatus::Completed) ++shown_completed;
  }
  std::size_t hidden_active = 0, completed = 0, deleted = 0;
  for (const auto& t : tasks) {
    if (is_active(t) && !shown_ids.contains(t.id)) ++hidden_active;
    if (t.status == TaskStatus::Completed) ++completed;
    if (t.status == TaskStatus::Deleted) ++deleted;
  }
  const std::size_t hidden_completed = completed > shown_completed ? completed - shown_completed : 0;
  out += fmt::format("Showing {} of {} tasks.\n", shown.size(), tasks.size());
  out += fmt::format("Hidden: active={}, completed={}, deleted={}.\n", hidden_active, hidden_completed, deleted);
  if (hidden_active + hidden_completed + deleted > 0) {
    out += "More tasks are available via `team_task_list`; use filters when needed.\n";
  }
  out += "\n| ID | Subject | Status | Owner | Blocked By |\n|---|---|---|---|---|\n";
  for (const auto* t : shown) {
    out += fmt::format("| {} | {} | {} | {} | {} |\n", short_id(t->id), subject_cell(t->subject),
                       task_status_name(t->status), owner_cell(*t, members), blocked_cell(*t));
  }
  out += "\n";
  return out;
}

}  // namespace wake_summary

std::string build_wake_payload(const TeamAgent& member, const std::vector<TeamTask>& tasks,
                               const std::vector<MailboxMessage>& messages,
                               const std::set<std::string>& member_slot_ids) {
  std::string out = "## New Messages\n\n";
  if (messages.empty()) {
    out += "No new messages.\n\n";
  } else {
    for (const auto& m : messages) {
      out += fmt::format("- From `{}` [{}]: {}\n", m.from_agent_id, mailbox_type_name(m.type), m.content);
      if (m.summary) out += fmt::format("  Summary: {}\n", *m.summary);
    }
    out += "\n";
  }
  out += wake_summary::render_task_board_summary(member, tasks, member_slot_ids);
  out += fmt::format("You are **{}** (role: {}). Proceed with your work.\n", member.name,
                     kalvex::enum_text(member.role));
  return out;
}

kalvexcore_team_prompts::TeamPromptAgent to_prompt_agent(const TeamAgent& agent) {
  kalvexcore_team_prompts::TeamPromptAgent p;
  p.slot_id = agent.slot_id;
  p.name = agent.name;
  p.backend = agent.backend;
  p.model = agent.model;
  if (agent.status) p.status = std::string(kalvex::enum_text(*agent.status));
  p.role = agent.role;
  return p;
}

std::string build_lead_prompt_for_transport(const TeamAgent& lead, std::string_view team_name, bool cli_transport) {
  std::string out = "Team: \"";
  out += team_name;
  out += "\"\n\n";
  out += kalvexcore_team_prompts::role_prompt::build_lead_prompt(to_prompt_agent(lead), cli_transport);
  return out;
}

std::string build_teammate_prompt_for_transport(const TeamAgent& member, std::string_view team_name,
                                                const std::vector<TeamAgent>& roster, bool cli_transport) {
  kalvexcore_team_prompts::TeamPromptAgent leader;
  auto it = std::find_if(roster.begin(), roster.end(), [](const TeamAgent& a) { return a.role == TeammateRole::Lead; });
  if (it != roster.end()) {
    leader = to_prompt_agent(*it);
  } else {
    leader.slot_id = "lead";
    leader.name = "Lead";
    leader.backend = member.backend;
    leader.model = member.model;
    leader.role = TeammateRole::Lead;
  }
  return kalvexcore_team_prompts::role_prompt::build_teammate_prompt(to_prompt_agent(member), team_name, leader,
                                                                     cli_transport);
}

}  // namespace kalvexcore_team::prompts
