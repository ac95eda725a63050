// The ACP session's pure parts: the setting catalogues, mode normalisation,
// error-line extraction and the session state with its change events.
#include <gtest/gtest.h>

#include <condition_variable>

#include "kalvexcore-ai-agent/manager/acp/agent.hpp"
#include "kalvexcore-ai-agent/manager/acp/config_catalog.hpp"
#include "kalvexcore-ai-agent/manager/acp/mode_normalize.hpp"
#include "kalvexcore-ai-agent/manager/acp/session.hpp"
#include "kalvexcore-common/record.hpp"
#include "support/harness.hpp"

namespace {

using namespace kalvexcore_ai_agent;
using namespace kalvexcore_ai_agent::acp_agent;
namespace cat = kalvexcore_ai_agent::acp_agent::config_option_catalog;
using kalvex::json;
using acp::ConfigOptionCategory;

json option_json(const std::string& id, const std::string& current, std::vector<std::string> values,
                 std::optional<std::string> category = std::nullopt) {
  json o = {{"id", id}, {"name", id + " name"}, {"type", "select"}, {"currentValue", current}};
  if (category) o["category"] = *category;
  json opts = json::array();
  for (const auto& v : values) opts.push_back({{"value", v}, {"name", v + " label"}});
  o["options"] = opts;
  return o;
}

acp::SessionConfigOption option(const std::string& id, const std::string& current, std::vector<std::string> values,
                                std::optional<std::string> category = std::nullopt) {
  return *acp::read_config_option(option_json(id, current, std::move(values), std::move(category)));
}

acp::SessionModeState modes(const std::string& current, std::vector<std::string> ids) {
  acp::SessionModeState s;
  s.current_mode_id = current;
  std::vector<acp::SessionMode> list;
  for (const auto& id : ids) list.push_back(acp::SessionMode{id, id + " mode", {}, {}});
  s.available_modes = std::move(list);
  return s;
}

acp::SessionModelState models(const std::string& current, std::vector<std::string> ids) {
  acp::SessionModelState s;
  s.current_model_id = current;
  std::vector<acp::ModelInfo> list;
  for (const auto& id : ids) list.push_back(acp::ModelInfo{id, id + " model", {}, {}});
  s.available_models = std::move(list);
  return s;
}

kalvex::api::AgentMetadata metadata(std::optional<std::string> backend, std::optional<std::string> yolo_id) {
  kalvex::api::AgentMetadata m;
  m.backend = std::move(backend);
  m.yolo_id = std::move(yolo_id);
  return m;
}

template <class E>
std::vector<E> events_of(const std::vector<AcpSessionEvent>& events) {
  std::vector<E> out;
  for (const auto& e : events) {
    if (const auto* x = std::get_if<E>(&e.change)) out.push_back(*x);
  }
  return out;
}

// ---- 10.202 catalogues ----

TEST(ConfigCatalog, OptionListsReadInEveryKeyStyle) {
  json list = json::array({option_json("effort", "low", {"low", "high"})});
  json snake = json::array({{{"id", "effort"},
                             {"name", "effort name"},
                             {"type", "select"},
                             {"current_value", "low"},
                             {"options", json::array({{{"value", "low"}, {"name", "low label"}},
                                                      {{"value", "high"}, {"name", "high label"}}})}}});
  const auto expected = cat::decode_config_options(list);
  ASSERT_TRUE(expected);
  EXPECT_EQ(cat::extract_config_options_from_value(json{{"configOptions", list}}), expected);
  EXPECT_EQ(cat::extract_config_options_from_value(json{{"config_options", list}}), expected);
  EXPECT_EQ(cat::extract_config_options_from_value(snake), expected);
  // A present snake_case key that does not decode hides the camelCase one.
  EXPECT_FALSE(cat::extract_config_options_from_value(json{{"config_options", 3}, {"configOptions", list}}));
  // One malformed element spoils the list.
  json bad = list;
  bad.push_back(json{{"id", 1}});
  EXPECT_FALSE(cat::decode_config_options(bad));
}

TEST(ConfigCatalog, CamelCaseConversionKeepsMetaAndLetsTheSnakeKeyWin) {
  EXPECT_EQ(cat::snake_to_camel("reasoning_effort"), "reasoningEffort");
  EXPECT_EQ(cat::snake_to_camel("a__b_"), "aB");
  EXPECT_EQ(cat::snake_to_camel("_x"), "X");
  EXPECT_EQ(cat::snake_to_camel(""), "");
  json v = {{"current_mode_id", "b"}, {"currentModeId", "a"}, {"_meta", {{"keep_me", 1}}}};
  json c = cat::keys_to_camel_case(v);
  EXPECT_EQ(c["currentModeId"], "b");
  EXPECT_EQ(c["_meta"], (json{{"keep_me", 1}}));
}

TEST(ConfigCatalog, ModelCatalogsReadLeniently) {
  json lenient = {{"available_models", json::array({json{{"id", "m1"}, {"label", "First"}}, json{{"id", "m2"}}, "x"})}};
  auto m = cat::extract_models_from_value(lenient);
  ASSERT_TRUE(m);
  ASSERT_EQ(m->available_models->size(), 2u);
  EXPECT_EQ((*m->available_models)[0].name, "First");
  EXPECT_EQ((*m->available_models)[1].name, "m2");
  EXPECT_EQ(m->current_model_id, "m1");
  lenient["current_model_id"] = "m2";
  EXPECT_EQ(cat::extract_models_from_value(lenient)->current_model_id, "m2");
  EXPECT_FALSE(cat::extract_modes_from_value(json{{"currentModeId", "a"}, {"availableModes", json::array()}}));
  EXPECT_TRUE(cat::extract_modes_from_value(json{{"current_mode_id", "a"},
                                                 {"available_modes", json::array({{{"id", "a"}, {"name", "A"}}})}}));
}

TEST(ConfigCatalog, MergeReplacesInPlaceAndAppends) {
  auto merged = cat::merge_config_options(std::vector{option("a", "1", {"1"}), option("b", "1", {"1"})},
                                          {option("b", "2", {"2"}), option("c", "1", {"1"})});
  ASSERT_EQ(merged.size(), 3u);
  EXPECT_EQ(merged[0].id, "a");
  EXPECT_EQ(merged[1].current_value, "2");
  EXPECT_EQ(merged[2].id, "c");
  json stored = json::array({option_json("a", "1", {"1"})});
  json incoming = {{"config_options", json::array({option_json("b", "1", {"1"})})}, {"other", 1}};
  auto values = cat::merge_config_option_values(stored, incoming);
  ASSERT_TRUE(values);
  EXPECT_EQ((*values)["other"], 1);
  EXPECT_EQ((*values)["config_options"].size(), 2u);
}

TEST(ConfigCatalog, DerivedCatalogsAndEnrichedHandshake) {
  json grouped = {{"id", "mode"},
                  {"name", "Mode"},
                  {"type", "select"},
                  {"currentValue", ""},
                  {"options", json::array({{{"group", "g1"}, {"name", "G1"}, {"options", json::array({{{"value", "a"}, {"name", "A"}}})}},
                                           {{"group", "g2"}, {"name", "G2"}, {"options", json::array({{{"value", "b"}, {"name", "B"}}})}}})}};
  auto o = acp::read_config_option(grouped);
  ASSERT_TRUE(o);
  auto derived = cat::derive_modes_from_config_options({*o});
  ASSERT_TRUE(derived);
  EXPECT_EQ(derived->available_modes->size(), 2u);
  EXPECT_EQ(derived->current_mode_id, "a");
  // A category match beats an earlier id match.
  auto pick = cat::find_select({option("model", "x", {"x"}), option("llm", "y", {"y"}, "model")}, "model", "models",
                               ConfigOptionCategory::model());
  EXPECT_EQ(pick->id, "llm");

  kalvex::api::AgentHandshake h;
  h.config_options = json::array({option_json("model", "m2", {"m1", "m2"})});
  auto enriched = cat::enrich_handshake_with_config_option_catalog(h);
  ASSERT_TRUE(enriched.available_models);
  EXPECT_EQ((*enriched.available_models)["current_model_id"], "m2");
  EXPECT_EQ((*enriched.available_models)["current_model_label"], "m2 label");
  EXPECT_EQ((*enriched.available_models)["available_models"].size(), 2u);
}

TEST(ConfigCatalog, OptionRecordsForTheClient) {
  auto custom = cat::dto_from_sdk_option(option("x", "1", {"1"}, "_Custom"));
  EXPECT_EQ(custom.category, "other(\"_custom\")");
  EXPECT_EQ(cat::dto_from_sdk_option(option("x", "1", {"1"}, "mode")).category, "mode");
  auto m = cat::dto_from_models(models("__provider__:p:m1", {"m1"}));
  EXPECT_EQ(m.current_value, "__provider__:p:m1");
  EXPECT_EQ(kalvex::to_json_text(cat::dto_from_modes(modes("a", {"a"}))),
            R"({"id":"mode","name":"Mode","category":"mode","type":"select","current_value":"a","options":[{"value":"a","name":"a mode"}]})");
}

// ---- 10.203 ----

TEST(ModeNormalize, RequestedModesTable) {
  struct Case {
    std::optional<std::string> backend, yolo;
    std::string requested;
    std::vector<std::string> offered;
    std::string expected;
  } cases[] = {
      {"codex", "yolo-id", "yolo", {}, "yolo-id"},
      {"codex", std::nullopt, "full-access", {}, "agent-full-access"},
      {"codex", std::nullopt, "yoloNoSandbox", {}, "agent-full-access"},
      {"codex", std::nullopt, "default", {}, "auto"},
      {"codex", std::nullopt, "autoEdit", {}, "auto"},
      {"codex", std::nullopt, "plan", {}, "plan"},
      {"claude", "bypass", "yolo", {}, "bypass"},
      {"claude", "bypass", "full-access", {}, "full-access"},
      {"claude", std::nullopt, "  yolo  ", {}, "yolo"},
      {"claude", std::nullopt, "   ", {}, ""},
      {"codex", "yolo-id", "yolo", {"full-access"}, "full-access"},
      {"codex", "yolo-id", "yolo", {"full-access", "agent-full-access"}, "agent-full-access"},
      {"codex", "yolo-id", "yolo", {"read-only"}, "yolo-id"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mode_normalize::normalize_requested_mode_for_available_values(metadata(c.backend, c.yolo), c.requested,
                                                                            c.offered),
              c.expected)
        << c.requested;
  }
}

TEST(ModeNormalize, ProviderReferencesAndErrorLines) {
  using agent_reconcile::strip_provider_ref_prefix;
  EXPECT_EQ(strip_provider_ref_prefix("__provider__:p1:gpt:4"), "gpt:4");
  EXPECT_EQ(strip_provider_ref_prefix("__provider__:p1"), "__provider__:p1");
  EXPECT_EQ(strip_provider_ref_prefix("__provider__:p1:"), "__provider__:p1:");
  EXPECT_EQ(strip_provider_ref_prefix("model"), "model");

  using stderr_error_extractor::extract_error_message;
  EXPECT_EQ(stderr_error_extractor::strip_ansi("\x1b[31mred\x1b[0m"), "red");
  EXPECT_EQ(stderr_error_extractor::strip_ansi("a\x1b[31"), "a");
  EXPECT_EQ(extract_error_message("Error: request failed: 401 Unauthorized: bad key\n    at a.js:1\n    at b.js:2\n"),
            "bad key");
  EXPECT_EQ(extract_error_message("Error: something odd\nnotice: rate limit reached: slow down\n"), "slow down");
  EXPECT_FALSE(extract_error_message("Error: generic failure\n"));
  EXPECT_FALSE(extract_error_message("  \n"));
  const std::string long_line(300, 'x');
  auto cut = extract_error_message("timeout " + long_line);
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->size(), 239u + 3u);  // 239 characters and the three bytes of "…"
  EXPECT_TRUE(cut->ends_with("\u2026"));
}

// ---- 10.201 session state ----

TEST(AcpSessionState, SessionIdKeepsTheFirstUntilCleared) {
  AcpSession s;
  s.set_session_id("a");
  s.set_session_id("b");
  EXPECT_EQ(s.session_id(), "a");
  s.set_opened(true);
  s.clear_session_id();
  EXPECT_FALSE(s.opened());
  s.set_session_id("b");
  auto ids = events_of<AcpSessionEvent::SessionIdAssigned>(s.take_pending_events());
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_EQ(ids[1].session_id, "b");
}

TEST(AcpSessionState, ModeUpdatesKeepTheCatalogAndQueueOnlyChanges) {
  AcpSession s;
  s.apply_advertised_modes(modes("a", {"a", "b", "c"}));
  s.apply_advertised_modes(modes("b", {}));
  EXPECT_EQ(s.advertised().modes->available_modes->size(), 3u);
  EXPECT_EQ(s.observed().mode, "b");
  s.apply_advertised_modes(modes("b", {"a", "b", "c"}));
  EXPECT_EQ(events_of<AcpSessionEvent::ModeChanged>(s.take_pending_events()).size(), 2u);

  AcpSession openclaw(true);
  openclaw.apply_advertised_modes(modes("a", {"a"}));
  kalvex::db::PersistedSessionState persisted;
  persisted.current_mode_id = "a";
  openclaw.preload_persisted(persisted);
  EXPECT_FALSE(openclaw.advertised().modes);
  openclaw.apply_advertised_models(models("__provider__:p:m", {"m"}));
  EXPECT_EQ(openclaw.observed().model, "m");
  EXPECT_EQ(openclaw.advertised().models->current_model_id, "__provider__:p:m");
}

TEST(AcpSessionState, ConfigOptionsMergeDeriveAndKeepTheUsersModel) {
  AcpSession s;
  s.desired_mut().model = "m1";
  std::vector<acp::SessionConfigOption> list{option("model", "m2", {"m1", "m2"}), option("effort", "low", {"low"})};
  s.apply_advertised_config_options(list);
  EXPECT_EQ(s.observed().model, "m1");
  EXPECT_EQ(s.observed().config_values.at("effort"), "low");
  EXPECT_EQ(events_of<AcpSessionEvent::ObservedConfigChanged>(s.take_pending_events()).size(), 1u);
  s.apply_advertised_config_options(list);
  EXPECT_TRUE(events_of<AcpSessionEvent::ObservedConfigChanged>(s.take_pending_events()).empty());
}

TEST(AcpSessionState, SeedsResolveAgainstAdvertisedOptions) {
  auto codex = metadata("codex", std::nullopt);
  ModeNormalizer norm = [&](std::string_view r, const std::vector<std::string>& v) {
    return mode_normalize::normalize_requested_mode_for_available_values(codex, r, v);
  };
  AcpSession s;
  s.desired_mut().mode = "yolo";
  s.seed_pending_startup_config(ConfigOptionCategory::mode(), "yolo");
  s.seed_pending_startup_config(ConfigOptionCategory::mode(), "yolo");
  s.seed_pending_startup_config(ConfigOptionCategory::thought_level(), "high");
  s.seed_pending_startup_config(ConfigOptionCategory::model(), "m9");
  EXPECT_EQ(s.pending_startup_seeds().size(), 3u);
  // Nothing advertised yet: the thought level waits, the model seed goes.
  auto first = s.resolve_pending_startup_config_seeds_with_mode_normalizer(norm);
  ASSERT_EQ(first.size(), 3u);
  EXPECT_EQ(first[0].reason(), "option_not_advertised");
  EXPECT_EQ(s.pending_startup_seeds().size(), 1u);

  s.seed_pending_startup_config(ConfigOptionCategory::mode(), "yolo");
  s.apply_advertised_config_options(
      {option("mode", "read-only", {"read-only", "agent-full-access"}), option("reasoning_effort", "low", {"low", "high"})});
  auto second = s.resolve_pending_startup_config_seeds_with_mode_normalizer(norm);
  ASSERT_EQ(second.size(), 2u);
  EXPECT_EQ(second[0].kind, PendingStartupConfigSeedResult::Kind::Applied);
  EXPECT_EQ(s.desired().config_values.at("reasoning_effort"), "high");
  EXPECT_EQ(s.desired().config_values.at("mode"), "agent-full-access");
  EXPECT_FALSE(s.desired().mode);
}

TEST(AcpSessionState, InvalidDesiredValuesAndThePlan) {
  AcpSession s;
  s.apply_advertised_modes(modes("plan", {"plan", "code"}));
  s.desired_mut().mode = "plan";
  s.desired_mut().model = "  ";
  EXPECT_EQ(s.clear_invalid_desired_model(), "  ");
  EXPECT_FALSE(s.clear_invalid_desired_mode());
  s.desired_mut().model = "unknown-model";
  EXPECT_FALSE(s.clear_invalid_desired_model());
  s.set_desired_config("never_seen", "v");
  auto plan = s.plan_reconcile();
  ASSERT_EQ(plan.size(), 2u);
  EXPECT_EQ(plan[0].kind, ReconcileAction::Kind::SetModel);
  EXPECT_EQ(plan[1], (ReconcileAction{ReconcileAction::Kind::SetConfigOption, "never_seen", "v"}));
  s.desired_mut().mode = "gone";
  EXPECT_EQ(s.clear_invalid_desired_mode(), "gone");
}

TEST(AcpSessionState, SnapshotsAndSetPaths) {
  AcpSession s;
  s.apply_advertised_modes(modes("a", {}));
  auto legacy = s.config_snapshot();
  ASSERT_EQ(legacy.options.size(), 1u);  // an empty catalogue still shows
  EXPECT_EQ(config_options::resolve_set_path(legacy, "mode", "anything").kind, ConfigSetPath::Kind::LegacyMode);
  s.apply_advertised_modes(modes("a", {"a", "b"}));
  s.apply_advertised_models(models("m1", {"m1"}));
  s.apply_advertised_config_options({option("effort", "low", {"low", "high"})});
  auto snap = s.config_snapshot();
  ASSERT_EQ(snap.options.size(), 3u);
  EXPECT_EQ(snap.sources[1], OptionSource::ModeCatalog);
  EXPECT_EQ(config_options::resolve_set_path(snap, "effort", "high").kind, ConfigSetPath::Kind::ConfigOption);
  auto refused = config_options::resolve_set_path(snap, "effort", "max");
  EXPECT_EQ(refused.kind, ConfigSetPath::Kind::Unsupported);
  EXPECT_TRUE(refused.option_exists);
  EXPECT_FALSE(config_options::resolve_set_path(snap, "nope", "x").option_exists);
  EXPECT_EQ(config_options::resolve_set_path(snap, "model", "m1").kind, ConfigSetPath::Kind::LegacyModel);
  EXPECT_TRUE(snap.observed_matches("effort", "low"));
  EXPECT_EQ(snap.selectable_values("effort"), (std::vector<std::string>{"low", "high"}));
}

TEST(AcpSessionState, PersistedStateIsObservedNotDesired) {
  AcpSession s;
  kalvex::db::PersistedSessionState p;
  p.current_mode_id = "code";
  p.current_model_id = "m1";
  p.config_selections = R"({"effort":"high"})";
  p.context_usage = R"({"used":1,"size":10})";
  s.preload_persisted(p);
  EXPECT_EQ(s.observed().mode, "code");
  EXPECT_EQ(s.observed().config_values.at("effort"), "high");
  EXPECT_FALSE(s.desired().mode);
  EXPECT_TRUE(s.pending_events().empty());
  acp::UsageUpdate u;
  u.used = 1;
  u.size = 10;
  s.apply_context_usage(u);
  EXPECT_TRUE(s.pending_events().empty());
  u.used = 2;
  s.apply_context_usage(u);
  EXPECT_EQ(events_of<AcpSessionEvent::ContextUsageChanged>(s.take_pending_events()).size(), 1u);
}

TEST(AcpSessionState, CatalogPreloadNeverReplacesALiveCatalog) {
  AcpSession s;
  s.desired_mut().mode = "b";
  auto r = s.preload_advertised_catalogs(modes("a", {"a", "b"}), models("m", {"m"}));
  EXPECT_TRUE(r.mode_preloaded);
  EXPECT_EQ(s.advertised().modes->current_mode_id, "b");
  auto again = s.preload_advertised_catalogs(modes("x", {"x"}), std::nullopt);
  EXPECT_FALSE(again.mode_preloaded);
  EXPECT_TRUE(s.pending_events().empty());
}


// ---- first-message preparation and small turn helpers ----

namespace prelude_test {

using kalvexcore_ai_agent::SkillDefinition;

class FixedSkills final : public kalvexcore_ai_agent::SkillLister {
 public:
  boost::asio::awaitable<std::expected<std::vector<SkillDefinition>, std::string>> list_available_skills() override {
    co_return std::vector<SkillDefinition>{{"review", "Reviews a change", "/s/review", false},
                                           {"deploy", "Ships it", "/s/deploy", false}};
  }
};

std::string inject(std::string message, std::vector<std::string> names, std::optional<std::string> rules, bool native) {
  auto skills = kalvexcore_ai_agent::AcpSkillManager::with_lister(std::make_shared<kalvexcore_ai_agent::SkillPaths>(),
                                                                  std::make_shared<FixedSkills>());
  std::string out;
  agent_test::run([&]() -> boost::asio::awaitable<void> {
    out = co_await first_message_injector::inject_first_message_prefix(skills.get(), std::move(message), std::move(names),
                                                                       std::move(rules), native);
  }());
  return out;
}

TEST(FirstMessagePrelude, RulesAndSkillsIndex) {
  EXPECT_EQ(inject("M", {}, std::nullopt, false), "M");
  EXPECT_EQ(inject("M", {"missing"}, std::nullopt, false), "M");
  EXPECT_EQ(inject("M", {}, "R", false), "[Assistant Rules]\nR\n[/Assistant Rules]\n\nM");
  EXPECT_EQ(inject("M", {"review"}, "R", false),
            "[Assistant Rules]\nR\n## Available Skills\nTo load a skill, include `[LOAD_SKILL: skill-name]` in your "
            "response.\n\n- **review**: Reviews a change\n[/Assistant Rules]\n\nM");
  // Agents with their own skill folders get the rules only.
  EXPECT_EQ(inject("M", {"review"}, "R", true), "[Assistant Rules]\nR\n[/Assistant Rules]\n\nM");
  EXPECT_EQ(inject("M", {"review"}, std::nullopt, true), "M");
  EXPECT_EQ(agent_session_flow::claude_skills_options({}), std::nullopt);
  EXPECT_EQ(agent_session_flow::claude_skills_options({"a", "b"}), (json{{"skills", {"a", "b"}}}));
}

// Skills in two directories, one of which answers only when the test lets it.
class SlowDirectorySkills final : public kalvexcore_ai_agent::SkillLister {
 public:
  boost::asio::awaitable<std::expected<std::vector<SkillDefinition>, std::string>> list_available_skills() override {
    co_return std::vector<SkillDefinition>{{"slow", "On a slow mount", "/slow/SKILL.md", false},
                                           {"older", "Older", "/fast/older", false},
                                           {"newer", "Newer", "/fast/newer", false}};
  }
};

struct DirectoryGate {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false;
  bool open = false;
};

std::vector<std::string> skill_names(const std::vector<SkillDefinition>& found) {
  std::vector<std::string> out;
  for (const auto& d : found) out.push_back(d.name);
  return out;
}

TEST(SkillDiscovery, ALookupIsNotHeldUpWhileAnotherDatesItsSkillsInASlowDirectory) {
  using namespace std::chrono_literals;
  auto gate = std::make_shared<DirectoryGate>();
  auto read_time = [gate](const std::filesystem::path& p) {
    const auto epoch = std::chrono::system_clock::time_point{};
    if (p == "/slow/SKILL.md") {
      std::unique_lock lock(gate->mu);
      gate->entered = true;
      gate->cv.notify_all();
      // A minute at most, so a failing test does not keep a pool thread.
      gate->cv.wait_for(lock, 60s, [&] { return gate->open; });
      return epoch + 3h;
    }
    return p == "/fast/newer" ? epoch + 2h : epoch + 1h;
  };
  auto skills = kalvexcore_ai_agent::AcpSkillManager::with_lister(
      std::make_shared<kalvexcore_ai_agent::SkillPaths>(), std::make_shared<SlowDirectorySkills>(), nullptr, read_time);
  boost::asio::io_context ctx;
  kalvex::testkit::ContextThreads threads(ctx, 2);
  kalvex::testkit::RemoteCoroutine<std::vector<SkillDefinition>> held(ctx.get_executor(),
                                                                      skills->discover_by_names({"older", "slow"}));
  {
    std::unique_lock lock(gate->mu);
    ASSERT_TRUE(gate->cv.wait_for(lock, 60s, [&] { return gate->entered; })) << "the slow skill was never dated";
  }
  // Other sessions look up their skills while the slow one is being dated.
  EXPECT_EQ(skill_names(kalvex::testkit::run_coroutine_on(ctx.get_executor(),
                                                          skills->discover_by_names({"older", "newer"}))),
            (std::vector<std::string>{"newer", "older"}));
  EXPECT_TRUE(kalvex::testkit::run_coroutine_on(ctx.get_executor(), skills->discover_by_names({})).empty());
  {
    std::lock_guard lock(gate->mu);
    gate->open = true;
    gate->cv.notify_all();
  }
  // The held lookup answers what it found, whatever the others did since.
  EXPECT_EQ(skill_names(held.get()), (std::vector<std::string>{"slow", "older"}));
}

TEST(TurnHelpers, SlashItemsEmptinessAndUserText) {
  acp::AvailableCommand plain{"review", "Review", std::nullopt, {}};
  EXPECT_EQ(kalvex::to_json_text(slash_command_item(plain)), R"({"command":"review","description":"Review"})");
  acp::AvailableCommand meta{"plan", "Plan", std::nullopt,
                             acp::JsonObject{json{{"completion_behavior", "neutral_tip_on_empty"},
                                                  {"empty_turn_tip_code", "PLAN_EMPTY"},
                                                  {"empty_turn_tip_params", {{"a", 1}}}}}};
  auto item = slash_command_item(meta);
  EXPECT_EQ(item.completion_behavior, kalvex::api::SlashCommandCompletionBehavior::NeutralTipOnEmpty);
  EXPECT_EQ(item.empty_turn_tip_code, "PLAN_EMPTY");
  EXPECT_EQ(item.empty_turn_tip_params, (json{{"a", 1}}));

  AgentRuntime hub("c", "/w", 4);
  auto rx = hub.subscribe();
  hub.emit(protocol::AgentStreamEvent::make<protocol::AgentStreamEventKind::Start>(protocol::StartEventData{}));
  hub.emit(protocol::AgentStreamEvent::make<protocol::AgentStreamEventKind::Tips>(protocol::TipsEventData{}));
  EXPECT_TRUE(agent_session_flow::is_empty_turn(rx));
  hub.emit(protocol::AgentStreamEvent::make<protocol::AgentStreamEventKind::Thinking>(protocol::ThinkingEventData{}));
  EXPECT_FALSE(agent_session_flow::is_empty_turn(rx));
  for (int i = 0; i < 6; ++i) {
    hub.emit(protocol::AgentStreamEvent::make<protocol::AgentStreamEventKind::Tips>(protocol::TipsEventData{}));
  }
  EXPECT_FALSE(agent_session_flow::is_empty_turn(rx));  // lagged

  EXPECT_EQ(user_facing_message(AgentError::bad_gateway("upstream: 502")), "upstream: 502");
  EXPECT_EQ(user_facing_message(AgentError::rate_limited()), "Rate limited");
}

TEST(TurnHelpers, RebuildableLoadErrors) {
  using protocol::AcpError;
  const std::string missing = "/nonexistent/kalvex-workspace";
  const std::string here = std::filesystem::temp_directory_path().string();
  EXPECT_TRUE(error_mapping::is_rebuildable_load_error(AcpError::session_not_found("s"), missing));
  EXPECT_FALSE(error_mapping::is_rebuildable_load_error(AcpError::disconnected(std::nullopt, std::nullopt, ""), missing));
  EXPECT_FALSE(error_mapping::is_rebuildable_load_error(AcpError::auth_required(), here));
  EXPECT_TRUE(error_mapping::is_rebuildable_load_error(AcpError::init_timeout(30), here));
  EXPECT_TRUE(error_mapping::is_missing_resumed_session(AcpError::resource_not_found("s1", "gone"), "s1"));
  EXPECT_FALSE(error_mapping::is_missing_resumed_session(AcpError::resource_not_found("other", "gone"), "s1"));
  EXPECT_FALSE(error_mapping::is_missing_resumed_session(AcpError::resource_not_found(std::nullopt, "gone"), "s1"));
}

}  // namespace prelude_test

}  // namespace
