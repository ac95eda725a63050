// Token estimate, thresholds, summary compaction and micro-compaction.
#include <algorithm>
#include <random>

#include "engine_support.hpp"
#include "kalvex-agent/prompt_texts.hpp"

namespace engine_test {
namespace {

using kalvex_providers::ProviderError;

TEST(CompactEstimate, Table) {
  struct Case {
    const char* what;
    std::vector<Message> messages;
    std::uint64_t tokens;
  };
  const std::string png_1000 = "data:image/png;base64," + std::string(1000, 'A');
  const std::string png_huge = "data:image/png;base64," + std::string(4000000, 'A');
  const std::vector<Case> cases = {
      {"empty", {}, 0},
      {"400 ASCII characters", {user_text(std::string(400, 'a'))}, 100},
      {"tool input of 30 bytes and a 6-byte name",
       {Message{Role::Assistant, {ToolUseBlock{"id-not-counted", "Search", json{{"pattern", "abcdefghijklmnop"}}, json(1)}}, {}}},
       12},
      {"small data URL", {Message{Role::User, {kalvex_types::ImageBlock{{png_1000}}}, {}}}, 85},
      {"huge data URL", {Message{Role::User, {kalvex_types::ImageBlock{{png_huge}}}, {}}}, 2048},
      {"web address", {Message{Role::User, {kalvex_types::ImageBlock{{"https://x/y.png"}}}, {}}}, 85},
      {"results, thinking and provider items",
       {Message{Role::Assistant,
                {kalvex_types::ThinkingBlock{std::string(40, 't'), std::string(400, 's')},
                 kalvex_types::ProviderItemBlock{"openai", json{{"k", "vvvv"}}}},
                {}},
        Message{Role::User, {ToolResultBlock{"xx", std::string(80, 'r'), false}}, {}}},
       (40 + 80) / 4 + 12 / 3},
  };
  for (const auto& c : cases) EXPECT_EQ(estimate_tokens_from_messages(c.messages), c.tokens) << c.what;
  EXPECT_EQ(image_tokens(png_1000), 85u);
}

TEST(CompactEstimate, Thresholds) {
  CompactConfig config;
  EXPECT_EQ(autocompact_threshold(config), 167000u);
  EXPECT_EQ(emergency_limit(config), 197000u);
  config.autocompact_threshold_pct = 80;
  EXPECT_EQ(autocompact_threshold(config), 160000u);
  CompactConfig tiny;
  tiny.context_window = 10000;
  EXPECT_EQ(autocompact_threshold(tiny), 0u);
  tiny.emergency_buffer = 20000;
  EXPECT_EQ(emergency_limit(tiny), 0u);
}

TEST(CompactTexts, SizesOfTheFixedTexts) {
  const std::string_view prompt = build_compact_prompt();
  EXPECT_EQ(prompt.size(), 2227u);
  std::vector<std::string_view> blocks;
  std::size_t start = 0;
  while (true) {
    const auto at = prompt.find("\n\n", start);
    blocks.push_back(prompt.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) break;
    start = at + 2;
  }
  // Blank lines also occur inside the blocks; the four blocks start with their fixed openings.
  EXPECT_TRUE(prompt.starts_with("CRITICAL: Respond with TEXT ONLY. Do NOT call any tools."));
  const auto task = prompt.find("Your task is to create a detailed summary of the conversation so far, paying close "
                                "attention to the user's explicit requests and your previous actions.");
  const auto format = prompt.find("Format your response exactly as follows:");
  const auto reminder = prompt.find("REMINDER: Do NOT call any tools.");
  EXPECT_EQ(task, 385u + 2);
  EXPECT_EQ(format, 385u + 2 + 1445 + 2);
  EXPECT_EQ(reminder, 385u + 2 + 1445 + 2 + 219 + 2);
  EXPECT_EQ(prompt.size() - reminder, 172u);
  for (const char* section : {"Primary Request and Intent", "Key Technical Concepts", "Files and Code Sections",
                              "Errors and Fixes", "Problem Solving Progress", "All User Messages", "Pending Tasks",
                              "Current Work", "Suggested Next Step"}) {
    EXPECT_NE(prompt.find(std::string("**") + section + "**"), std::string_view::npos) << section;
  }
  EXPECT_EQ(kSummaryOpening.size(), 153u);
  EXPECT_EQ(kSummaryClosing.size(), 284u);
  EXPECT_TRUE(kSummaryClosing.starts_with("\n\nContinue the conversation from where it left off without asking the "
                                          "user any further questions."));
  EXPECT_EQ(plan_mode_note().size(), 1477u);
  EXPECT_TRUE(plan_mode_note().starts_with("# Plan Mode"));
  EXPECT_EQ(build_summary_content("S", false), std::string(kSummaryOpening) + "S");
  EXPECT_EQ(build_summary_content("S", true), std::string(kSummaryOpening) + "S" + std::string(kSummaryClosing));
}

TEST(CompactTexts, SummaryCleanUp) {
  struct Case {
    std::string answer;
    std::string summary;
  };
  const std::vector<Case> cases = {
      {"<analysis>thinking</analysis>\n\n\n<summary>  \n word \n </summary>", "Summary:\nword"},
      {"  \nfirst paragraph\n\n\n\nsecond paragraph\n  ", "first paragraph\n\nsecond paragraph"},
      {"</summary>text<summary>", "</summary>text<summary>"},
      {"a</analysis>b<analysis>c", "a</analysis>b<analysis>c"},
      {"<summary> </summary>\r\n\r\n\r\nrest", "<summary> </summary>\n\nrest"},
      {"pre<analysis>x</analysis>post <summary>S</summary>", "Summary:\nS"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_compact_summary(c.answer), c.summary) << c.answer;
  EXPECT_EQ(collapse_blank_lines("\n\na\n \n\t\nb\n"), "a\n \nb");
  EXPECT_EQ(collapse_blank_lines("a\r\nb"), "a\nb");
}

TEST(CompactTexts, TruncateForRetry) {
  std::vector<Message> one{user_text("u")};
  EXPECT_FALSE(truncate_for_retry(one));
  std::vector<Message> ten;
  for (int i = 0; i < 10; ++i) ten.push_back(i % 2 ? assistant_text(std::to_string(i)) : user_text(std::to_string(i)));
  auto t = truncate_for_retry(ten);
  ASSERT_TRUE(t);
  ASSERT_EQ(t->size(), 8u);  // two dropped, starts with a user message: no marker
  EXPECT_EQ(first_text(t->front()), "2");
  std::vector<Message> four(ten.begin(), ten.begin() + 4);
  t = truncate_for_retry(four);
  ASSERT_EQ(t->size(), 4u);  // one dropped, the kept assistant message gets the marker in front
  EXPECT_EQ(first_text(t->front()), "[earlier conversation truncated for compaction retry]");
  EXPECT_FALSE(t->front().timestamp);
}

std::vector<Message> history(int n) {
  std::vector<Message> h;
  for (int i = 0; i < n; ++i) h.push_back(i % 2 ? assistant_text("a" + std::to_string(i)) : user_text("u" + std::to_string(i)));
  return h;
}

TEST(Autocompact, PromptTooLongRetriesTwiceWithShrinkingHistories) {
  ScriptedProvider provider({ProviderError::prompt_too_long("big")});
  CompactCounters counters;
  const auto h = history(10);
  auto r = run_coroutine(autocompact(provider, "m1", h, 1234, counters, CompactConfig{}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "Prompt too long after 2 retries");
  EXPECT_EQ(counters.compact_failures, 1u);
  const auto requests = provider.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].messages.size(), 11u);
  // 10 -> drop 2 (starts with a user message); 8 -> drop 1, behind the marker.
  EXPECT_EQ(requests[1].messages.size(), 9u);
  EXPECT_EQ(first_text(requests[1].messages[0]), "u2");
  ASSERT_EQ(requests[2].messages.size(), 9u);
  EXPECT_EQ(first_text(requests[2].messages[0]), "[earlier conversation truncated for compaction retry]");
  EXPECT_EQ(first_text(requests[2].messages[1]), "a3");
  for (const auto& req : requests) {
    EXPECT_EQ(req.system, kCompactSystemPrompt);
    EXPECT_EQ(req.max_tokens, 20000u);
    EXPECT_TRUE(req.tools.empty());
    EXPECT_EQ(first_text(req.messages.back()), build_compact_prompt());
  }

  ScriptedProvider single({ProviderError::prompt_too_long("big")});
  const auto one = history(1);
  r = run_coroutine(autocompact(single, "m1", one, 0, counters, CompactConfig{}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "Prompt too long after 1 retries");
  EXPECT_EQ(single.requests().size(), 1u);
  EXPECT_EQ(counters.compact_failures, 2u);
}

TEST(Autocompact, FailuresAndSuccess) {
  struct Case {
    Answer answer;
    std::string error;
  };
  const std::vector<Case> cases = {
      {ProviderError::api(500, "boom"), "LLM provider error: API error 500: boom"},
      {std::vector<LlmEvent>{TextDelta{"partial"}, kalvex_providers::Error{"cut"}}, "Stream error: cut"},
      {std::vector<LlmEvent>{TextDelta{"no done"}}, "Empty response from LLM"},
      {std::vector<LlmEvent>{TextDelta{"  \n"}, Done{}}, "Empty response from LLM"},
  };
  for (const auto& c : cases) {
    ScriptedProvider provider({c.answer});
    CompactCounters counters{0, 1};
    auto r = run_coroutine(autocompact(provider, "m1", history(4), 0, counters, CompactConfig{}));
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().display(), c.error);
    EXPECT_EQ(counters.compact_failures, 2u) << c.error;
  }
  ScriptedProvider ok({std::vector<LlmEvent>{TextDelta{"<summary>S</summary>"}, kalvex_providers::ToolCall{}, Done{}}});
  CompactCounters counters{0, 2};
  auto r = run_coroutine(autocompact(ok, "m1", history(4), 170000, counters, CompactConfig{}));
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ(counters.compact_failures, 0u);
  EXPECT_EQ(first_text((*r)[0]),
            "[Conversation compacted]\n{\"trigger\":\"auto\",\"pre_compact_tokens\":170000,\"messages_summarized\":4}");
  EXPECT_EQ(first_text((*r)[1]), build_summary_content("Summary:\nS", true));
  for (const auto& m : *r) {
    EXPECT_EQ(m.role, Role::User);
    EXPECT_FALSE(m.timestamp);
  }
  CompactCounters tripped{0, 3};
  r = run_coroutine(autocompact(ok, "m1", history(4), 0, tripped, CompactConfig{}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "Circuit breaker tripped after 3 consecutive failures");
  EXPECT_EQ(tripped.compact_failures, 3u);
}

// Through the engine: the automatic step, its notices and the breaker.
TEST(Autocompact, AutomaticStepInTheTurn) {
  Rig rig;
  auto& engine = *rig.engine;
  engine.messages() = history(4);
  engine.counters().last_input_tokens = 167000;
  rig.provider->push(std::vector<LlmEvent>{TextDelta{"part"}, kalvex_providers::Error{"gone"}});
  for (int i = 0; i < 3; ++i) {
    rig.sink->clear();
    run_coroutine(engine.run_compaction());
    EXPECT_EQ(rig.sink->calls(), std::vector<std::string>{"error:Autocompact failed: Stream error: gone"});
    engine.counters().last_input_tokens = 167000;
  }
  EXPECT_EQ(engine.counters().compact_failures, 3u);
  rig.sink->clear();
  run_coroutine(engine.run_compaction());
  EXPECT_EQ(rig.sink->calls(),
            std::vector<std::string>{"info:Autocompact: skipped (circuit breaker tripped after 3 consecutive "
                                     "failures, last_input_tokens=167000)"});
  EXPECT_EQ(rig.provider->requests().size(), 3u);
  EXPECT_EQ(engine.messages().size(), 4u);

  // A compaction in the turn skips the hard size check.
  Rig ok;
  ok.engine->messages() = history(4);
  ok.engine->counters().last_input_tokens = 198000;
  ok.provider->push(std::vector<LlmEvent>{TextDelta{"<summary>S</summary>"}, Done{}});
  ok.provider->push(text_answer("answer"));
  auto r = run_coroutine(ok.engine->run_turn(std::nullopt));
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_TRUE(ok.engine->compacted_this_turn());
  EXPECT_EQ(ok.engine->messages().size(), 2u);
  EXPECT_EQ(ok.sink->calls().front(), "info:Autocompact: summarized 4 messages (198000 tokens \u2192 compact)");

  // With a percentage the threshold notice comes first; disabled only tells.
  kalvex_config::Config pct = test_config();
  pct.compact.autocompact_threshold_pct = 80;
  Rig p(pct);
  p.engine->counters().last_input_tokens = 160000;
  p.provider->push(ProviderError::api(400, "no"));
  run_coroutine(p.engine->run_compaction());
  EXPECT_EQ(p.sink->calls(), (std::vector<std::string>{"info:Autocompact threshold: 160000 tokens (80% of 200000)",
                                                       "error:Autocompact failed: LLM provider error: API error 400: no"}));
  kalvex_config::Config off = test_config();
  off.compact.enabled = false;
  Rig d(off);
  d.engine->counters().last_input_tokens = 170000;
  run_coroutine(d.engine->run_compaction());
  EXPECT_EQ(d.sink->calls(), std::vector<std::string>{"info:Autocompact: disabled (compact.enabled=false, "
                                                       "last_input_tokens=170000, threshold=167000)"});
}

std::vector<Message> tool_history(int results, const std::string& tool = "Read") {
  std::vector<Message> h;
  for (int i = 0; i < results; ++i) {
    const std::string id = "t" + std::to_string(i);
    h.push_back(Message{Role::Assistant, {ToolUseBlock{id, tool, json::object(), std::nullopt}}, std::nullopt});
    h.push_back(Message{Role::User, {ToolResultBlock{id, std::string(40 + i, 'x'), false}}, std::nullopt});
  }
  return h;
}

TEST(Microcompact, CountsAndPause) {
  CompactConfig config;
  auto ten = tool_history(10);
  EXPECT_FALSE(should_microcompact(ten, config));
  auto eleven = tool_history(11);
  ASSERT_TRUE(should_microcompact(eleven, config));
  const auto stats = microcompact(eleven, config);
  EXPECT_EQ(stats.cleared, 6u);
  EXPECT_EQ(stats.tokens_freed, 62u);  // 40..45 bytes, each divided by 4
  for (int i = 0; i < 11; ++i) {
    const auto& r = std::get<ToolResultBlock>(eleven[2 * i + 1].content[0]);
    EXPECT_EQ(r.content == kToolResultCleared, i < 6) << i;
    EXPECT_EQ(r.tool_use_id, "t" + std::to_string(i));
  }
  // Already cleared results are neither counted nor cleared again.
  EXPECT_FALSE(should_microcompact(eleven, config));
  EXPECT_EQ(microcompact(eleven, config).cleared, 0u);

  // Tools outside the compactable list never count.
  auto other = tool_history(20, "Skill");
  EXPECT_FALSE(should_microcompact(other, config));
  CompactConfig none = config;
  none.compactable_tools.clear();
  EXPECT_FALSE(should_microcompact(tool_history(20), none));

  // A pause of an hour since the last stamped assistant message triggers it;
  // a single result then stays.
  auto single = tool_history(1);
  const auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  single[0].timestamp = now - std::chrono::seconds(3600);
  EXPECT_TRUE(should_microcompact(single, config, now));
  EXPECT_FALSE(should_microcompact(single, config, now - std::chrono::seconds(1)));
  EXPECT_EQ(microcompact(single, config).cleared, 0u);

  CompactConfig keep0 = config;
  keep0.micro_keep_recent = 0;
  auto two = tool_history(2);
  EXPECT_TRUE(should_microcompact(tool_history(1), keep0));
  EXPECT_EQ(microcompact(two, keep0).cleared, 1u);
  CompactConfig disabled = config;
  disabled.enabled = false;
  EXPECT_FALSE(should_microcompact(tool_history(30), disabled));
}

// The tally kept across turns counts what a walk of the whole history counts,
// at every length of a history that only grows: ids called again under
// another tool, results before or without their call, cleared results.
TEST(Microcompact, TheKeptTallyCountsAsTheWholeWalk) {
  const std::uint32_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  const std::vector<std::string> tools = {"Read", "Grep", "Skill", "Spawn"};
  const auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  const auto walk = [](const std::vector<Message>& history, const CompactConfig& config) {
    const auto names = build_tool_name_map(history);
    std::uint64_t live = 0;
    for (const auto& message : history) {
      for (const auto& block : message.content) {
        const auto* result = std::get_if<ToolResultBlock>(&block);
        if (!result || result->content == kToolResultCleared) continue;
        const auto it = names.find(result->tool_use_id);
        if (it == names.end()) continue;
        const auto& c = config.compactable_tools;
        live += std::find(c.begin(), c.end(), it->second) != c.end() ? 1 : 0;
      }
    }
    return live;
  };
  for (int round = 0; round < 50; ++round) {
    CompactConfig config;
    config.micro_keep_recent = pick(4);
    if (round % 10 == 9) config.compactable_tools.clear();
    MicrocompactTally tally(config);
    std::vector<Message> history;
    const auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
    for (int step = 0; step < 40; ++step) {
      Message m{pick(2) ? Role::Assistant : Role::User, {}, std::nullopt};
      for (std::size_t b = 0, n = 1 + pick(3); b < n; ++b) {
        const std::string id = "t" + std::to_string(pick(8));
        if (pick(2)) {
          m.content.emplace_back(ToolUseBlock{id, tools[pick(tools.size())], json::object(), std::nullopt});
        } else {
          m.content.emplace_back(
              ToolResultBlock{id, pick(4) ? std::string("out") : std::string(kToolResultCleared), false});
        }
      }
      history.push_back(m);
      tally.add(history.back());
      ASSERT_EQ(tally.live(), walk(history, config)) << "round " << round << ", step " << step;
      ASSERT_EQ(should_microcompact(history, config, tally, now), should_microcompact(history, config, now));
    }
  }
}

TEST(Microcompact, RunsBeforeTheRequest) {
  Rig rig;
  rig.engine->messages() = tool_history(11);
  rig.provider->push(text_answer("done"));
  auto r = rig.run("go");
  ASSERT_TRUE(r);
  EXPECT_EQ(rig.sink->calls()[1], "info:Microcompact: cleared 6 tool results (~62 tokens freed)");
  const auto req = rig.provider->requests().at(0);
  EXPECT_EQ(std::get<ToolResultBlock>(req.messages[1].content[0]).content, kToolResultCleared);
}

}  // namespace
}  // namespace engine_test
