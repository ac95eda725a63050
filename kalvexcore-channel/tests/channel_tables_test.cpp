// The pure parts of the channel layer, as tables: the platform formatter, the
// stored configuration reader and writer, the settings helpers, conversation
// names, agent types and the HTTP mapping of ChannelError.
#include <gtest/gtest.h>

#include "kalvexcore-channel/road.hpp"
#include "kalvexcore-channel/services.hpp"

namespace kalvex::channel {
namespace {

TEST(ChannelFormatter, RewritesMarkupPerPlatform) {
  struct Case {
    PluginType platform;
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {PluginType::Telegram, "**bold** and *it*", "<b>bold</b> and <i>it</i>"},
      {PluginType::Telegram, "a < b & c", "a &lt; b &amp; c"},
      {PluginType::Telegram, "```json\n{\"a\":1}\n```", "<pre><code>{\"a\":1}\n</code></pre>"},
      {PluginType::Telegram, "snake_case_name", "snake<i>case</i>name"},
      {PluginType::Telegram, "__init__", "<b>init</b>"},
      {PluginType::Telegram, "*a\nb*", "*a\nb*"},
      {PluginType::Telegram, "[docs](/p?a=1&b=2)", "<a href=\"/p?a=1&amp;b=2\">docs</a>"},
      {PluginType::Telegram, "use `x<y`", "use <code>x&lt;y</code>"},
      {PluginType::Lark, "<b>x</b> &lt;y&gt; &#60;z&#62;w", "**x** &lt;y&gt; w"},
      {PluginType::Lark, "<a href=\"tel:123\">t</a>", "t"},
      {PluginType::Lark, "<a href=\"/p\">t</a>", "[t](/p)"},
      {PluginType::Lark, "<a href=\"mailto:x\">t</a>", "[t](mailto:x)"},
      {PluginType::Lark, "<code>a<b</code>", "a"},
      {PluginType::Dingtalk, "<pre><code class=\"x\">q</code></pre>", "```\nq```"},
      {PluginType::Dingtalk, "<strong>s</strong> <em>e</em> <i>i</i>", "**s** *e* *i*"},
      {PluginType::Weixin, "&lt;b&gt;x&lt;/b&gt;", "bx/b"},
      {PluginType::Weixin, "a&nbsp;b", "a b"},
      {PluginType::Weixin, "<b>**m**</b> &amp; &quot;q&quot;", "**m** & \"q\""},
      {PluginType::Slack, "a<b>", "a&lt;b&gt;"},
      {PluginType::Discord, "x & y", "x &amp; y"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(to_string(c.platform)) + ": " + c.in);
    EXPECT_EQ(format_text_for_platform(c.in, c.platform), c.out);
    // A pure function: the same text gives the same result every time.
    EXPECT_EQ(format_text_for_platform(c.in, c.platform), c.out);
  }
}

TEST(ChannelFormatter, HelpersAtTheirEdges) {
  EXPECT_EQ(strip_tags_loop("<<b>>x"), ">x");
  EXPECT_EQ(strip_tags_loop("<>"), "<>");
  EXPECT_EQ(strip_tags_loop("<<a>b>c"), "b>c");
  EXPECT_EQ(decode_safe_entities("&#x1F600;"), "\xF0\x9F\x98\x80");
  EXPECT_EQ(decode_safe_entities("&#xD800;"), "&#xD800;");
  EXPECT_EQ(decode_safe_entities("&#99999999999;"), "&#99999999999;");
  EXPECT_EQ(decode_safe_entities("&#X41;"), "&#X41;");
  EXPECT_EQ(decode_safe_entities("&#65;&#x42;&#39;&apos;&quot;&amp;"), "AB''\"&amp;");
  EXPECT_EQ(decode_safe_entities("&#1114112;&#1114111;"), "&#1114112;\xF4\x8F\xBF\xBF");
  EXPECT_EQ(escape_html("\"<&>'"), "\"&lt;&amp;&gt;'");
}

TEST(ChannelPluginConfig, ReadsLenientlyAndWritesInItsOrder) {
  struct Case {
    std::string in;
    std::string written;  // empty: the read fails
  };
  const Case cases[] = {
      {R"({"credentials": {}})", R"({"credentials":{},"config":null})"},
      {R"({"credentials": {"token": "x", "baseUrl": "y", "n": 3}})",
       R"({"credentials":{"token":"x","baseUrl":"y","n":3},"config":null})"},
      {R"({"credentials": {"app_secret": "s", "app_id": "a", "token": null}})",
       R"({"credentials":{"app_id":"a","app_secret":"s"},"config":null})"},
      {R"({"credentials": {"token": ""}})", R"({"credentials":{"token":""},"config":null})"},
      {R"({"credentials": {}, "other": 1})", R"({"credentials":{},"config":null})"},
      {R"({"credentials": {}, "config": {"mode": "websocket", "rate_limit": 4294967295}})",
       R"({"credentials":{},"config":{"mode":"websocket","rate_limit":4294967295}})"},
      {R"({"credentials": {}, "config": {"mode": {"polling": null}, "require_mention": false, "k": [1]}})",
       R"({"credentials":{},"config":{"mode":"polling","require_mention":false,"k":[1]}})"},
      {R"([{"token": "t"}])", R"({"credentials":{"token":"t"},"config":null})"},
      {R"([{}, {"webhook_url": "u"}])", R"({"credentials":{},"config":{"webhook_url":"u"}})"},
      {"{\"credentials\": {}}\n\n", R"({"credentials":{},"config":null})"},
      {R"({"credentials": {"Token": "x", "x": 1, "x": 2}})", R"({"credentials":{"Token":"x","x":2},"config":null})"},
      // Failures.
      {R"({"config": {}})", ""},
      {R"({"credentials": null})", ""},
      {R"({"credentials": {"token": 5}})", ""},
      {R"({"credentials": {}, "config": {"mode": "websocket", "rate_limit": -1}})", ""},
      {R"({"credentials": {}, "config": {"rate_limit": 1.5}})", ""},
      {R"({"credentials": {}, "config": {"rate_limit": 4294967296}})", ""},
      {R"({"credentials": {}, "config": {"mode": "WebSocket"}})", ""},
      {R"({"credentials": {}, "config": {"mode": {"polling": null, "webhook": null}}})", ""},
      {R"({"credentials": {}, "config": {"require_mention": "yes"}})", ""},
      {R"({"credentials": {}, "config": []})", ""},
      {R"({"credentials": {"token": "a", "token": "b"}})", ""},
      {R"({"credentials": {}, "credentials": {}})", ""},
      {R"({"credentials": {}, "config": {"mode": "polling", "mode": "webhook"}})", ""},
      {R"([{}, {}, {}])", ""},
      {R"([])", ""},
      {R"("credentials")", ""},
      {"{\"credentials\": {}} x", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto read = read_plugin_config_text(c.in);
    if (c.written.empty()) {
      EXPECT_FALSE(read);
      continue;
    }
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(write_plugin_config(*read), c.written);
    auto again = read_plugin_config_text(write_plugin_config(*read));
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *read);
  }
}

TEST(ChannelPluginConfig, FailureTextsNeverQuoteTheValue) {
  const std::string secret = "123456:SECRET-bot-token";
  for (const std::string text : {R"({"credentials": {"token": ["123456:SECRET-bot-token"]}})",
                                 R"({"credentials": {"token": "123456:SECRET-bot-token", "token": "x"}})",
                                 R"({"credentials": {"token": "123456:SECRET-bot-token"})",
                                 R"({"credentials": {"token": 123456:SECRET-bot-token}})"}) {
    SCOPED_TRACE(text);
    auto read = read_plugin_config_text(text);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().find("SECRET"), std::string::npos) << read.error();
    EXPECT_FALSE(read.error().empty());
  }
  // From a parsed value (the enable route's body) the same holds.
  auto read = read_plugin_config_value(json::parse(R"({"credentials": {"bot_token": {"v": "SECRET"}}})"));
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), "credentials.bot_token: invalid type: an object, expected a string");
}

TEST(ChannelConfigWithCredentials, DecidesBetweenGivenAndStored) {
  struct Case {
    const char* value;
    int outcome;  // 0 none (use the stored one), 1 a configuration, 2 InvalidConfig
  };
  const Case cases[] = {
      {R"({"credentials": {"token": "t"}})", 1},   {R"({"credentials": {}})", 0},
      {R"({"credentials": {"token": null}})", 0},  {R"({"config": {}})", 0},
      {"null", 0},                                 {R"("text")", 0},
      {R"({"credentials": "x"})", 0},              {R"({"credentials": {"token": 5}})", 2},
      {R"({"credentials": {"extra": null}})", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    auto got = ChannelManager::config_with_credentials(json::parse(c.value));
    if (c.outcome == 2) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().kind(), ChannelError::Kind::InvalidConfig);
      EXPECT_EQ(got.error().to_string().rfind("Invalid plugin configuration: Invalid config: ", 0), 0u);
      continue;
    }
    ASSERT_TRUE(got);
    EXPECT_EQ(got->has_value(), c.outcome == 1);
  }
}

TEST(ChannelSettingsHelpers, StoredFormsAndKeys) {
  EXPECT_EQ(agent_key(PluginType::Telegram), "assistant.telegram.agent");
  EXPECT_EQ(model_key(PluginType::Lark), "assistant.lark.defaultModel");
  const std::pair<const char*, const char*> backends[] = {
      {"remote", "remote"}, {"nanobot", "nanobot"}, {"kalvexng", "kalvexng"}, {"kalvexcore-cli", "kalvexng"},
      {"openclaw-gateway", "openclaw-gateway"}, {"claude", "acp"}, {"Remote", "acp"}, {"", "acp"}};
  for (const auto& [backend, type] : backends) EXPECT_EQ(backend_to_agent_type(backend), type) << backend;

  EXPECT_FALSE(parse_channel_assistant_setting("not json"));
  auto legacy = parse_channel_assistant_setting(R"("claude")");
  ASSERT_TRUE(legacy);
  EXPECT_EQ(legacy->backend, "claude");
  EXPECT_EQ(legacy->agent_type, "acp");
  auto object = parse_channel_assistant_setting(R"({"assistant_id": "a", "name": 3, "backend": "b", "x": 1})");
  ASSERT_TRUE(object);
  EXPECT_EQ(object->assistant_id, "a");
  EXPECT_FALSE(object->name);
  EXPECT_EQ(object->backend, "b");
  auto number = parse_channel_assistant_setting("5");
  ASSERT_TRUE(number);
  EXPECT_EQ(*number, api::ChannelAssistantSettingResponse{});

  EXPECT_FALSE(parse_channel_model_setting(R"({"id": "p"})"));
  EXPECT_FALSE(parse_channel_model_setting("nope"));
  EXPECT_EQ(parse_channel_model_setting(R"({"id": "p", "use_model": "m"})"),
            (api::ChannelDefaultModelSetting{"p", "m"}));

  auto written = normalize_channel_assistant_setting_for_write({"  a1 \t", std::string(" N ")});
  EXPECT_EQ(written.assistant_id, "a1");
  EXPECT_EQ(written.name, " N ");
  EXPECT_EQ(resolved_model_to_provider(std::nullopt), (ProviderWithModel{"", "", std::nullopt}));
  EXPECT_EQ(resolved_model_to_provider(ResolvedModelConfig{"p", "m", "m"}), (ProviderWithModel{"p", "m", "m"}));
}

TEST(ChannelConversationNames, JoinLabelsTypesBackendsAndChats) {
  struct Case {
    PluginType platform;
    std::string agent_type;
    std::optional<std::string> backend;
    std::optional<std::string> chat;
    std::string name;
  };
  const Case cases[] = {
      {PluginType::Telegram, "kalvexng", std::nullopt, "123456789", "tg-kalvexng-12345678"},
      {PluginType::Telegram, "acp", "claude", "123456789", "tg-acp-claude-12345678"},
      {PluginType::Weixin, "", std::nullopt, std::nullopt, "wx"},
      {PluginType::Lark, "kalvexng", "claude", "oc_12345", "lark-kalvexng-oc_12345"},
      {PluginType::Dingtalk, "acp", std::string(""), "", "ding-acp--"},
      {PluginType::Slack, "codex", std::nullopt, "1234567", "slack-codex-1234567"},
      {PluginType::Discord, "acp", std::nullopt, std::nullopt, "discord-acp"},
      // The 8th byte inside a character: the cut goes back to its start.
      {PluginType::Telegram, "acp", std::nullopt, "abcdefg\xC3\xA9", "tg-acp-abcdefg"},
  };
  for (const auto& c : cases) EXPECT_EQ(channel_conversation_name(c.platform, c.agent_type, c.backend, c.chat), c.name);
}

TEST(ChannelAgentTypes, OnlyAcpAndTheEngineAreMade) {
  EXPECT_EQ(parse_agent_type("acp").value(), AgentType::Acp);
  EXPECT_EQ(parse_agent_type("kalvexng").value(), AgentType::Kalvexng);
  EXPECT_EQ(parse_agent_type("ACP").value(), AgentType::Acp);
  EXPECT_EQ(parse_agent_type("codex").value(), AgentType::Acp);
  EXPECT_EQ(parse_agent_type("").value(), AgentType::Acp);
  for (const char* retired : {"gemini", "remote", "nanobot", "openclaw-gateway"}) {
    auto r = parse_agent_type(retired);
    ASSERT_FALSE(r) << retired;
    EXPECT_EQ(r.error().to_string(),
              "Invalid plugin configuration: This agent type is no longer supported for new conversations.");
  }
  EXPECT_EQ(dump_json(build_channel_extra(std::nullopt)), R"({"session_mode":"yolo"})");
  EXPECT_EQ(dump_json(build_channel_extra("claude")), R"({"backend":"claude","session_mode":"yolo"})");
}

TEST(ChannelErrors, DisplayAndHttpAnswers) {
  struct Case {
    ChannelError error;
    std::string display;
    int status;
    std::string code;
    std::string client_text;
  };
  const Case cases[] = {
      {{ChannelError::Kind::PluginNotFound, "abc"}, "Plugin not found: abc", 404, "NOT_FOUND", "abc"},
      {{ChannelError::Kind::InvalidPluginType, "x"}, "Invalid plugin type: x", 400, "BAD_REQUEST", "x"},
      {{ChannelError::Kind::PluginAlreadyRunning, "x"}, "Plugin already running: x", 409, "CONFLICT", "x"},
      {{ChannelError::Kind::PlatformApi, "x"}, "Platform API error: x", 502, "BAD_GATEWAY",
       "Upstream service unavailable."},
      {{ChannelError::Kind::UserNotAuthorized, "x"}, "User not authorized: x", 403, "FORBIDDEN", "Forbidden."},
      {{ChannelError::Kind::PairingCodeExpired, "123456"}, "Pairing code expired: 123456", 400, "BAD_REQUEST",
       "123456"},
      {{ChannelError::Kind::DecryptionFailed, "x"}, "Credential decryption failed: x", 500, "INTERNAL_ERROR",
       "Internal server error."},
      {ChannelError::json("bad"), "JSON error: bad", 500, "INTERNAL_ERROR", "Internal server error."},
      {ChannelError(db::DbError::not_found("x")), "Record not found: x", 404, "NOT_FOUND", "x"},
      {ChannelError(db::DbError::conflict("dup")), "Duplicate record: dup", 409, "CONFLICT", "dup"},
      {ChannelError(db::DbError::query("boom")), "Database query failed: boom", 500, "INTERNAL_ERROR",
       "Internal server error."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.display);
    EXPECT_EQ(c.error.to_string(), c.display);
    const auto api = c.error.to_api_error();
    EXPECT_EQ(api.status(), c.status);
    EXPECT_EQ(api.code(), c.code);
    EXPECT_EQ(api.public_message(), c.client_text);
  }
  EXPECT_EQ(ChannelError::json("bad").to_api_error().message(), "JSON error: bad");
}

TEST(ChannelEnums, TextFormsAndPairingDigits) {
  EXPECT_EQ(plugin_type_from_str_opt("weixin"), PluginType::Weixin);
  EXPECT_FALSE(plugin_type_from_str_opt("Telegram"));
  EXPECT_FALSE(plugin_type_from_str_opt(" lark"));
  EXPECT_FALSE(plugin_type_from_str_opt("wecom"));
  EXPECT_EQ(to_string(PluginStatus::Initializing), "initializing");
  EXPECT_EQ(to_string(PairingStatus::Expired), "expired");
  EXPECT_EQ(action_category_from_text("Chat"), ActionCategory::System);
  EXPECT_EQ(action_category_from_text("chat"), ActionCategory::Chat);
  EXPECT_EQ(pairing_code_from_value(42), "000042");
  EXPECT_EQ(pairing_code_from_value(4294967295U), "967295");
  auto code = generate_pairing_code();
  ASSERT_TRUE(code);
  EXPECT_EQ(code->size(), 6u);
  EXPECT_EQ(code->find_first_not_of("0123456789"), std::string::npos);
}

TEST(ChannelReplies, BuildersAndStreamActions) {
  EXPECT_EQ(build_thinking_message().text, "⏳ Thinking...");
  EXPECT_EQ(build_thinking_message().text->size(), 15u);
  auto final_message = build_final_message("done");
  EXPECT_EQ(final_message.message_type, OutgoingMessageType::Final);
  ASSERT_TRUE(final_message.buttons);
  ASSERT_EQ(final_message.buttons->size(), 1u);
  EXPECT_EQ((*final_message.buttons)[0][0].action, "chat.regenerate");
  EXPECT_EQ((*final_message.buttons)[0][1].label, "▶️ Continue");
  EXPECT_EQ((*final_message.buttons)[0][2].action, "session.new");
  EXPECT_FALSE(final_message.parse_mode);
  auto pairing = build_pairing_response("123456");
  EXPECT_NE(pairing.text->find("\n\nYour pairing code: *123456*\n\n"), std::string::npos);
  EXPECT_EQ(build_unknown_action_response("x.y").text, "Unknown action: x.y");
  EXPECT_EQ(build_help_response().buttons->size(), 2u);

  using namespace kalvexcore_ai_agent::protocol;
  ToolCallEventData call;
  call.name = "shell";
  call.status = api::ToolCallStatus::Completed;
  auto tool = process_stream_event(AgentStreamEvent::make<AgentStreamEventKind::ToolCall>(std::move(call)));
  ASSERT_TRUE(std::holds_alternative<stream_action::ToolCall>(tool));
  EXPECT_EQ(std::get<stream_action::ToolCall>(tool).status, "Completed");
  auto other = process_stream_event(AgentStreamEvent::make<AgentStreamEventKind::System>(json::object()));
  EXPECT_TRUE(std::holds_alternative<stream_action::Ignored>(other));
}

}  // namespace
}  // namespace kalvex::channel
