#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <thread>

#include "kalvexcore-common/base64.hpp"
#include "provider_support.hpp"

namespace {

using namespace provider_test;

json chat_chunks() {
  return json::array({
      ": keep-alive\n\n",
      "data: {\"choices\":[{\"delta\":{\"reasoning_content\":\"pensé\",\"content\":\"Grüße\"}}]}\n\n",
      "data:{\"choices\":[{\"delta\":{\"content\":\"ignored\"}}]}\n\n",
      "data: not json\n\n",
      "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":0,\"id\":\"c0\",\"function\":{\"name\":\"Read\",\"arguments\":\"{\\\"p\\\":\"}}]}}]}\n\n",
      "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":0,\"function\":{\"arguments\":\"1}\"}},{\"index\":2,\"id\":\"c2\",\"function\":{\"name\":\"Glob\",\"arguments\":\"{}\"}},{\"index\":4294967295,\"id\":\"far\"}]}}]}\n\n",
      "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"tool_calls\"}],\"usage\":{\"prompt_tokens\":10,\"prompt_cache_hit_tokens\":5,\"completion_tokens\":3}}\n\n",
      "data: [DONE]\n\n",
      "data: {\"choices\":[{\"delta\":{\"content\":\"after done\"}}]}\n\n",
  });
}

TEST(ChatStream, EventsAreTheSameAtEverySplit) {
  json chunks = chat_chunks();
  const std::vector<std::string> expected = {"thinking:pensé", "text:Grüße", "tool:c0:Read:{\"p\":1}", "tool:::{}",
                                             "tool:c2:Glob:{}", "done:tool_use:15/3/0/0"};
  for (int split : {0, 1, 2, 3, 7}) {
    json answer{{"chunks", chunks}};
    if (split) answer["splitEvery"] = split;
    Vendor v(json::array({answer}));
    auto p = create_provider(config_for(kalvex_config::ProviderKind::OpenAi, v.base() + "/v1/"));
    auto r = stream_all(*p, simple_request());
    ASSERT_FALSE(r.error) << r.error->display();
    EXPECT_EQ(r.events, expected) << "split " << split;
    auto reqs = v.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0]["path"], "/v1/chat/completions");
  }
}

TEST(ChatStream, EndingsWithoutDone) {
  struct Case {
    json chunks;
    std::vector<std::string> events;
  };
  const std::vector<Case> cases = {
      {sse({R"({"choices":[{"delta":{"content":"a"},"finish_reason":"stop"}]})"}), {"text:a"}},
      {sse({R"({"choices":[{"delta":{"content":"a"},"finish_reason":"content_filter"}]})", "[DONE]"}), {"text:a"}},
      {sse({R"({"choices":[{"delta":{"content":"a"},"finish_reason":"length"}]})", "[DONE]"}), {"text:a", "done:max_tokens:0/0/0/0"}},
  };
  for (const auto& c : cases) {
    Vendor v(json::array({json{{"chunks", c.chunks}}}));
    auto p = create_provider(config_for(kalvex_config::ProviderKind::OpenAi, v.base()));
    EXPECT_EQ(stream_all(*p, simple_request()).events, c.events) << c.chunks.dump();
  }
}

// An SSE block whose data carries its "type" (and an "index" for block
// events), as the vendor writes it.
std::string block(const std::string& event, const std::string& data) {
  auto j = json::parse(data);
  if (!j.contains("type")) j["type"] = event;
  if (event.starts_with("content_block") && !j.contains("index")) j["index"] = 0;
  return "event: " + event + "\ndata: " + j.dump() + "\n\n";
}

json anthropic_chunks() {
  return json::array({
      block("message_start", R"({"type":"message_start","message":{"usage":{"input_tokens":12,"cache_creation_input_tokens":3,"cache_read_input_tokens":5}}})"),
      block("content_block_start", R"({"content_block":{"type":"thinking","thinking":""}})"),
      block("content_block_delta", R"({"delta":{"type":"thinking_delta","thinking":"hmm"}})"),
      block("content_block_delta", R"({"delta":{"type":"signature_delta","signature":"sig"}})"),
      block("content_block_stop", "{}"),
      block("content_block_start", R"({"content_block":{"type":"text","text":""}})"),
      block("content_block_delta", R"({"delta":{"type":"text_delta","text":"héllo"}})"),
      block("content_block_stop", "{}"),
      block("error", R"({"error":{"message":"Overloaded"}})"),
      block("content_block_start", R"({"content_block":{"type":"tool_use","id":"toolu_1","name":"Read"}})"),
      block("content_block_delta", R"({"delta":{"type":"input_json_delta","partial_json":"{\"path\":"}})"),
      block("content_block_delta", R"({"delta":{"type":"input_json_delta","partial_json":"\"/x\"}"}})"),
      block("content_block_stop", "{}"),
      block("message_delta", R"({"delta":{"stop_reason":"tool_use"},"usage":{"output_tokens":7}})"),
      "event: message_stop\r\ndata: {}\r\n\r\n",
  });
}

TEST(AnthropicStream, EventsHeadersAndBody) {
  json chunks = anthropic_chunks();
  const std::vector<std::string> expected = {"thinking:hmm", "signature:sig", "text:héllo", "error:Overloaded",
                                             "tool:toolu_1:Read:{\"path\":\"/x\"}", "done:tool_use:12/7/3/5"};
  for (int split : {0, 1, 5}) {
    json answer{{"chunks", chunks}};
    if (split) answer["splitEvery"] = split;
    Vendor v(json::array({answer}));
    auto p = create_provider(config_for(kalvex_config::ProviderKind::Anthropic, v.base()));
    auto r = stream_all(*p, simple_request());
    ASSERT_FALSE(r.error) << r.error->display();
    EXPECT_EQ(r.events, expected) << split;
    auto req = v.requests()[0];
    EXPECT_EQ(req["path"], "/v1/messages");
    std::vector<std::string> names;
    for (std::size_t i = 0; i < req["headers"].size(); i += 2) {
      const std::string n = req["headers"][i];
      if (n.starts_with("x-") || n.starts_with("anthropic") || n == "content-type") {
        names.push_back(n + "=" + req["headers"][i + 1].get<std::string>());
      }
    }
    EXPECT_EQ(names, (std::vector<std::string>{"x-api-key=sk-test", "anthropic-version=2023-06-01",
                                               "content-type=application/json",
                                               "anthropic-beta=prompt-caching-2024-07-31"}));
    auto bytes = kalvex::base64::decode(req["body"].get<std::string>());
    EXPECT_EQ(std::string(bytes->begin(), bytes->end()),
              R"({"messages":[{"content":[{"text":"hi","type":"text"}],"role":"user"}],"model":"m1","stream":true,)"
              R"("system":[{"cache_control":{"type":"ephemeral"},"text":"sys","type":"text"}]})");
  }
}

// What the vendors' own SDKs read from the same fake answers: the fakes speak
// the vendors' wire format, not just what our decoder accepts.
std::vector<std::string> sdk_reading(const std::string& kind, const json& chunks) {
  Vendor v(json::array({json{{"chunks", chunks}, {"splitEvery", 3}}}));
  return run_sdk_check(kind, v.base() + (kind == "openai" ? "/v1" : ""));
}

TEST(FakeVendors, TheVendorsSdksReadTheSameStreams) {
  // Only the well-formed events: the SDK throws on invalid JSON and reads
  // "data:" without a blank, where our decoder skips both.
  json clean = json::array();
  for (const auto& c : chat_chunks()) {
    const std::string t = c;
    if (t.find("not json") == std::string::npos && !t.starts_with("data:{")) clean.push_back(c);
  }
  EXPECT_EQ(sdk_reading("openai", clean),
            (std::vector<std::string>{"thinking:pensé", "text:Grüße", "finish:tool_calls", "tool:0:c0:Read:{\"p\":1}",
                                      "tool:2:c2:Glob:{}", "tool:4294967295:far::"}));
  // The Anthropic SDK ends the stream at the vendor's error event, as our Error event reports it.
  auto anthropic = sdk_reading("anthropic", anthropic_chunks());
  ASSERT_EQ(anthropic.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(anthropic.begin(), anthropic.begin() + 3),
            (std::vector<std::string>{"thinking:hmm", "signature:sig", "text:héllo"}));
  EXPECT_TRUE(anthropic[3].starts_with("sdk_error:") && anthropic[3].find("Overloaded") != std::string::npos) << anthropic[3];
}

TEST(ProviderErrors, StatusesAndHeaderValues) {
  struct Case {
    kalvex_config::ProviderKind kind;
    int status;
    std::string body;
    std::string display;
  };
  const std::vector<Case> cases = {
      {kalvex_config::ProviderKind::OpenAi, 400, "bad request", "API error 400: bad request"},
      {kalvex_config::ProviderKind::Anthropic, 401, "{\"error\":\"auth\"}", "API error 401: {\"error\":\"auth\"}"},
      {kalvex_config::ProviderKind::Anthropic, 403, "", "API error 403: "},
      {kalvex_config::ProviderKind::OpenAi, 404, "nope", "API error 404: nope"},
      {kalvex_config::ProviderKind::OpenAi, 400, "Body.Tools[0].Function MISSING",
       "API error 400: tools wire shape mismatch: configured tool_wire_shape resolved to openai_function; upstream "
       "appears to expect openai_function; upstream error: Body.Tools[0].Function MISSING"},
      {kalvex_config::ProviderKind::Anthropic, 429, "slow down", "Rate limited, retry after 5000ms"},
  };
  for (const auto& c : cases) {
    Vendor v(json::array({json{{"status", c.status}, {"headers", {{"retry-after", "1"}}}, {"chunks", json::array({c.body})}}}));
    Recorder rec;
    auto p = create_provider(config_for(c.kind, v.base()), rec.options());
    auto r = stream_all(*p, simple_request());
    ASSERT_TRUE(r.error) << c.status;
    EXPECT_EQ(r.error->display(), c.display);
    EXPECT_TRUE(rec.delays->empty());
    EXPECT_EQ(v.requests().size(), 1u);
    if (c.status == 429) {
      EXPECT_EQ(r.error->body, std::optional<std::string>(c.body));
    }
  }
  // Bad header values fail before anything is sent.
  auto cfg = config_for(kalvex_config::ProviderKind::Anthropic, "http://127.0.0.1:1");
  cfg.api_key = "sk\nx";
  auto r = stream_all(*create_provider(cfg), simple_request());
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->display(), "Connection error: Invalid x-api-key header: failed to parse header value");
}

TEST(ProviderRetries, ServerErrorsConnectFailuresAndEmptyStreams) {
  {
    Vendor v(json::array({json{{"status", 503}, {"chunks", json::array({"busy"})}}}));
    Recorder rec;
    auto p = create_provider(config_for(kalvex_config::ProviderKind::OpenAi, v.base()), rec.options());
    auto r = stream_all(*p, simple_request());
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->display(), "API error 503: busy");
    EXPECT_EQ(*rec.delays, (std::vector<long>{1000, 5000, 10000, 30000, 60000}));
    EXPECT_EQ(v.requests().size(), 6u);
  }
  {
    Vendor v(json::array({json{{"status", 503}}, json{{"chunks", json::array({block("message_stop", "{}")})}}}));
    Recorder rec;
    auto p = create_provider(config_for(kalvex_config::ProviderKind::Anthropic, v.base()), rec.options());
    auto r = stream_all(*p, simple_request());
    EXPECT_FALSE(r.error);
    EXPECT_EQ(*rec.delays, std::vector<long>{1000});
  }
  for (auto [kind, delays] : {std::pair{kalvex_config::ProviderKind::OpenAi, std::vector<long>{300, 600}},
                              std::pair{kalvex_config::ProviderKind::Anthropic, std::vector<long>{}}}) {
    Recorder rec;
    auto p = create_provider(config_for(kind, "http://127.0.0.1:1"), rec.options());
    auto r = stream_all(*p, simple_request());
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->kind, ProviderError::Kind::Http);
    EXPECT_TRUE(r.error->display().starts_with("HTTP error: ")) << r.error->display();
    EXPECT_EQ(*rec.delays, delays);
  }
  {
    // Cut before any content three times: two stream retries, then one Error.
    Vendor v(json::array({json{{"chunks", json::array({": hi\n\n"})}, {"after", "reset"}}}));
    Recorder rec;
    auto p = create_provider(config_for(kalvex_config::ProviderKind::OpenAi, v.base()), rec.options());
    auto r = stream_all(*p, simple_request());
    ASSERT_FALSE(r.error);
    ASSERT_EQ(r.events.size(), 1u);
    EXPECT_TRUE(r.events[0].starts_with("error:Connection error: ")) << r.events[0];
    EXPECT_EQ(*rec.delays, (std::vector<long>{1000, 2000}));
    EXPECT_EQ(v.requests().size(), 3u);
  }
  {
    // Cut after content: no retry.
    Vendor v(json::array({json{{"chunks", sse({R"({"choices":[{"delta":{"content":"part"}}]})"})}, {"after", "reset"}}}));
    Recorder rec;
    auto p = create_provider(config_for(kalvex_config::ProviderKind::OpenAi, v.base()), rec.options());
    auto r = stream_all(*p, simple_request());
    ASSERT_EQ(r.events.size(), 2u);
    EXPECT_EQ(r.events[0], "text:part");
    EXPECT_TRUE(r.events[1].starts_with("error:Connection error: "));
    EXPECT_TRUE(rec.delays->empty());
    EXPECT_EQ(v.requests().size(), 1u);
  }
}

TEST(ProviderStream, HttpsTrustsTheConfiguredAuthorityOnly) {
  TempDir certs, foreign;
  kalvex_test::make_test_certificates(certs.path());
  kalvex_test::make_test_certificates(foreign.path());
  Vendor v(json::array({json{{"chunks", json::array({block("message_stop", "{}")})}}}),
           {(certs / "cert.pem").string(), (certs / "key.pem").string()});
  for (const auto& [ca, ok] : {std::pair{certs / "ca.pem", true}, std::pair{foreign / "ca.pem", false}}) {
    Recorder rec;
    auto opts = rec.options();
    opts.http.ca_file = ca.string();
    auto p = create_provider(config_for(kalvex_config::ProviderKind::Anthropic, v.base()), std::move(opts));
    auto r = stream_all(*p, simple_request());
    if (ok) {
      EXPECT_FALSE(r.error) << r.error->display();
    } else {
      ASSERT_TRUE(r.error);
      EXPECT_EQ(r.error->kind, ProviderError::Kind::Http) << r.error->display();
    }
  }
}

TEST(ProviderStream, ResponsesStreamEndingBeforeItsTerminalEvent) {
  Vendor v(json::array({json{{"chunks", sse({R"({"type":"response.output_text.delta","delta":"par"})"})}}}));
  auto cfg = config_for(kalvex_config::ProviderKind::OpenAi, v.base());
  cfg.compat.transport.openai_api_mode = kalvex_config::OpenAiApiMode::Responses;
  Recorder rec;
  auto r = stream_all(*create_provider(cfg, rec.options()), simple_request());
  EXPECT_EQ(r.events, (std::vector<std::string>{"text:par", "error:Connection error: OpenAI Responses stream ended without a terminal event"}));
  EXPECT_EQ(v.requests()[0]["path"], "/responses");
  EXPECT_TRUE(rec.delays->empty());
}

// A body that ends without its family's end marker was cut off: after text
// it ends with the connection error (the text kept), before any it is sent
// again like a reset stream. A vendor's own error event needs no other.
TEST(ProviderStream, AStreamCutOffBeforeItsEndIsABrokenConnection) {
  const std::string chat_eof = "error:Connection error: OpenAI chat stream ended without a finish reason or [DONE]";
  const std::string anthropic_eof = "error:Connection error: Anthropic stream ended without message_stop";
  const json anthropic_text = json::array({
      block("message_start", R"({"message":{"usage":{"input_tokens":1}}})"),
      block("content_block_start", R"({"content_block":{"type":"text","text":""}})"),
      block("content_block_delta", R"({"delta":{"type":"text_delta","text":"hé"}})"),
  });
  json anthropic_error = anthropic_text;
  anthropic_error.push_back(block("error", R"({"error":{"message":"Overloaded"}})"));
  struct Case {
    std::string what;
    kalvex_config::ProviderKind kind;
    json chunks;
    std::vector<std::string> events;
    std::size_t requests;
    std::vector<long> delays;
  };
  using K = kalvex_config::ProviderKind;
  const std::vector<Case> cases = {
      {"chat after text", K::OpenAi, sse({R"({"choices":[{"delta":{"content":"a"}}]})"}), {"text:a", chat_eof}, 1, {}},
      {"chat before text", K::OpenAi, json::array({": keep-alive\n\n"}), {chat_eof}, 3, {1000, 2000}},
      {"chat with a finish reason", K::OpenAi, sse({R"({"choices":[{"delta":{"content":"a"},"finish_reason":"stop"}]})"}),
       {"text:a"}, 1, {}},
      {"anthropic after text", K::Anthropic, anthropic_text, {"text:hé", anthropic_eof}, 1, {}},
      {"anthropic before text", K::Anthropic, json::array({anthropic_text[0]}), {anthropic_eof}, 3, {1000, 2000}},
      {"anthropic after its error event", K::Anthropic, anthropic_error, {"text:hé", "error:Overloaded"}, 1, {}},
  };
  for (const auto& c : cases) {
    Vendor v(json::array({json{{"chunks", c.chunks}}}));
    Recorder rec;
    auto r = stream_all(*create_provider(config_for(c.kind, v.base()), rec.options()), simple_request());
    ASSERT_FALSE(r.error) << c.what << ": " << r.error->display();
    EXPECT_EQ(r.events, c.events) << c.what;
    EXPECT_EQ(v.requests().size(), c.requests) << c.what;
    EXPECT_EQ(*rec.delays, c.delays) << c.what;
  }
}

// The silence limit of the configuration: a vendor that answers its head and
// then nothing, or nothing at all, fails the way a broken connection does and
// is retried as one; keep-alive comments are no silence.
TEST(ProviderStream, TheIdleLimitFailsSilentVendorsAsBrokenConnections) {
  const json stalled = json{{"chunks", json::array()}, {"after", "stall"}};
  const json head_only = json{{"noHead", true}};
  json slow = json{{"chunks", sse({R"({"choices":[{"delta":{"content":"a"},"finish_reason":"stop"}]})", "[DONE]"})},
                   {"delayMs", 700}};
  slow["chunks"].insert(slow["chunks"].begin(), {": ping\n\n", ": ping\n\n"});
  Vendor v(json::array({stalled, stalled, stalled, head_only, head_only, head_only, slow}));
  auto cfg = config_for(kalvex_config::ProviderKind::OpenAi, v.base());
  cfg.stream_idle_timeout_secs = 1;
  Recorder rec;
  auto p = create_provider(cfg, rec.options());

  auto r = stream_all(*p, simple_request());
  ASSERT_FALSE(r.error) << r.error->display();
  ASSERT_EQ(r.events.size(), 1u);
  EXPECT_TRUE(r.events[0].starts_with("error:Connection error: ")) << r.events[0];
  EXPECT_EQ(*rec.delays, (std::vector<long>{1000, 2000}));
  EXPECT_EQ(v.requests().size(), 3u);

  rec.delays->clear();
  r = stream_all(*p, simple_request());
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->kind, ProviderError::Kind::Connection) << r.error->display();
  EXPECT_EQ(*rec.delays, (std::vector<long>{300, 600}));
  EXPECT_EQ(v.requests().size(), 6u);

  r = stream_all(*p, simple_request());
  ASSERT_FALSE(r.error) << r.error->display();
  EXPECT_EQ(r.events, (std::vector<std::string>{"text:a", "done:end_turn:0/0/0/0"}));
}

// Hundreds of deltas in one body chunk fill the provider's queue while the
// reader dawdles: each arrives once and in order, then the end, whether the
// reader keeps reading or leaves while the decoder waits for room.
TEST(ProviderStream, DeltasPastAFullQueueArriveInOrderOrEndWithTheReader) {
  constexpr int kDeltas = 5 * static_cast<int>(kEventQueueCapacity);
  std::string body;
  for (int i = 0; i < kDeltas; ++i) {
    body += R"(data: {"choices":[{"delta":{"content":"t)" + std::to_string(i) + R"("}}]})" "\n\n";
  }
  body += R"(data: {"choices":[{"delta":{},"finish_reason":"stop"}]})" "\n\ndata: [DONE]\n\n";
  for (const int leave_after : {-1, static_cast<int>(kEventQueueCapacity) / 2}) {
    SCOPED_TRACE(leave_after < 0 ? "reads all" : "leaves early");
    Vendor v(json::array({json{{"chunks", json::array({body})}}}));
    auto p = create_provider(config_for(kalvex_config::ProviderKind::OpenAi, v.base()));
    const auto req = simple_request();
    auto got = run_coroutine([&]() -> awaitable<std::vector<std::string>> {
      std::vector<std::string> out;
      auto rx = co_await p->stream(req);
      if (!rx) co_return std::vector<std::string>{"error " + rx.error().display()};
      boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor);
      while (auto ev = co_await rx->async_recv()) {
        out.push_back(describe(*ev));
        if (static_cast<int>(out.size()) == leave_after) co_return out;
        if (out.size() % 40 == 0) {
          pause.expires_after(std::chrono::milliseconds(2));
          co_await pause.async_wait(boost::asio::use_awaitable);
        }
      }
      co_return out;
    }());
    std::vector<std::string> want;
    for (int i = 0; i < kDeltas; ++i) want.push_back("text:t" + std::to_string(i));
    want.push_back("done:end_turn:0/0/0/0");
    if (leave_after >= 0) want.resize(static_cast<std::size_t>(leave_after));
    EXPECT_EQ(got, want);
  }
}

// Many parts of comments between two deltas, all of them already queued,
// give the decoder nothing to send and no reason to wait; other work on its
// executor must still run while the decoder goes through them, and the first
// delta must not be held back until the second.
TEST(ProviderStream, PartsThatGiveNoEventLetOtherWorkRun) {
  const auto delta = [](const std::string& text) {
    return R"(data: {"choices":[{"delta":{"content":")" + text + R"("}}]})" "\n\n";
  };
  // Then 640 KiB of comments, more than a decoder takes without yielding and
  // within what the client holds before it pauses the transfer.
  constexpr int kEarly = 1;
  std::string body;
  for (int i = 0; i < kEarly; ++i) body += delta("e" + std::to_string(i));
  const std::string comment = ": " + std::string(1021, 'x') + "\n\n";
  while (body.size() < 640 * 1024) body += comment;
  body += delta("late");
  body += R"(data: {"choices":[{"delta":{},"finish_reason":"stop"}]})" "\n\ndata: [DONE]\n\n";
  Vendor v(json::array({json{{"chunks", json::array({body})}}}));
  auto p = create_provider(config_for(kalvex_config::ProviderKind::OpenAi, v.base()));
  const auto req = simple_request();
  struct Seen {
    std::vector<int> ticks;  // the other work's turns so far, at each event
    std::vector<std::string> events;
  };
  auto seen = run_coroutine([&]() -> awaitable<Seen> {
    Seen out;
    auto rx = co_await p->stream(req);
    if (!rx) co_return Seen{{}, {"error " + rx.error().display()}};
    // The test's only thread is held while the whole body arrives.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto ex = co_await boost::asio::this_coro::executor;
    auto ticks = std::make_shared<int>(0);
    auto stop = std::make_shared<bool>(false);
    boost::asio::co_spawn(
        ex,
        [ex, ticks, stop]() -> awaitable<void> {
          while (!*stop) {
            ++*ticks;
            co_await boost::asio::post(ex, boost::asio::use_awaitable);
          }
        },
        boost::asio::detached);
    for (;;) {
      // What is queued is taken without a suspension, so only the decoder's
      // own pauses let the other work in between two events.
      auto ev = rx->try_recv();
      if (!ev && ev.error().code == kalvex::ChannelErrc::empty) ev = co_await rx->async_recv();
      if (!ev) break;
      out.ticks.push_back(*ticks);
      out.events.push_back(describe(*ev));
    }
    *stop = true;
    co_return out;
  }());
  std::vector<std::string> want;
  for (int i = 0; i < kEarly; ++i) want.push_back("text:e" + std::to_string(i));
  want.push_back("text:late");
  want.push_back("done:end_turn:0/0/0/0");
  ASSERT_EQ(seen.events, want);
  EXPECT_GE(seen.ticks[kEarly] - seen.ticks[kEarly - 1], 1);
}

TEST(ProviderStream, ADroppedReceiverClosesTheConnection) {
  for (bool after_content : {true, false}) {
    json chunks = after_content ? sse({R"({"choices":[{"delta":{"content":"one"}}]})"}) : json::array();
    Vendor v(json::array({json{{"chunks", chunks}, {"after", "stall"}}}));
    auto p = create_provider(config_for(kalvex_config::ProviderKind::OpenAi, v.base()));
    const auto req = simple_request();
    // run_coroutine() returns only once no task is left on its io_context.
    auto first = run_coroutine([&]() -> awaitable<std::string> {
      auto rx = co_await p->stream(req);
      if (!rx) co_return "error " + rx.error().display();
      if (!after_content) co_return "dropped";
      auto ev = co_await rx->async_recv();
      co_return ev ? describe(*ev) : "closed";
    }());
    EXPECT_EQ(first, after_content ? "text:one" : "dropped");
    bool closed = false;
    for (int i = 0; i < 200 && !closed; ++i) {
      closed = v.get("/__closed").size() == 1;
      if (!closed) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(closed);
  }
}

}  // namespace
