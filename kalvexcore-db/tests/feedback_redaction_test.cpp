// The redaction rules of the feedback diagnostics report, function by
// function: the two key tests, the configuration and message policies, the
// credential sanitizer with its argument walk, the failure summary, and the
// provider and counting helpers.
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "kalvexcore-db/repos/diagnostics_sanitizer.hpp"
#include "kalvexcore-db/repos/feedback_diagnostics_redaction.hpp"

namespace kalvex::db {
namespace {

namespace sd = sqlite_diagnostics;
namespace ds = diagnostics_sanitizer;

json J(std::string_view text) { return json::parse(text); }

TEST(DiagnosticsKeyTests, TheReportAndTheSanitizerEachHaveTheirOwnWordList) {
  struct Case {
    std::string_view key;
    bool report;
    bool sanitizer;
  };
  const Case cases[] = {
      {"apiKey", true, true},
      {"api_key", true, true},
      {"API-KEY", true, true},
      {"x-api-key", true, true},
      {"OPENAI_API_KEY", true, true},
      {"AccessKeyId", true, true},
      {"aws_access_key_id", true, true},
      {"api.key", false, false},
      {"max_tokens", true, true},
      {"tokenizer", true, true},
      {"systemPrompt", true, false},
      {"client_secret", true, true},
      {"PASSWORD", true, true},
      {"to_ken", false, false},
      {"pass-word", false, false},
      {"authorization", false, true},
      {"credential", false, true},
      {"bearer", false, false},
      {"access_token", true, true},
      {"", false, false},
      {"model", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key));
    EXPECT_EQ(sd::is_sensitive_key(c.key), c.report);
    EXPECT_EQ(ds::is_sensitive_key(c.key), c.sanitizer);
  }
}

TEST(DiagnosticsConfigPolicy, SensitiveMembersVanishWithoutTraceAtAnyDepth) {
  EXPECT_EQ(sd::safe_config_value(J(R"({"model":"m","api_key":"k","nested":{"secretName":"s","n":3}})")),
            J(R"({"model":"m","nested":{"n":3}})"));
  EXPECT_EQ(sd::safe_config_value(J(R"(["a",{"token":"t"}])")), J(R"(["a",{}])"));
  EXPECT_EQ(sd::safe_config_value(json("sk-whatever token=1")), json("sk-whatever token=1"));
}

TEST(DiagnosticsMessagePolicy, StringsAndContentKeysBecomeSummaries) {
  struct Case {
    std::string_view input;
    std::string_view expected;
  };
  const Case cases[] = {
      {R"("hello")", R"({"chars":5,"redacted":true})"},
      // Five characters, six bytes.
      {"\"h\xC3\xA9llo\"", R"({"chars":5,"redacted":true})"},
      {R"({"type":"abcd","text":"hi"})", R"({"text":{"chars":2,"redacted":true},"type":{"chars":4,"redacted":true}})"},
      {R"({"Content":[1,2]})", R"({"Content":{"items":2,"redacted":true}})"},
      {R"({"contents":["x"]})", R"({"contents":[{"chars":1,"redacted":true}]})"},
      {R"({"tokens":7,"count":7})", R"({"count":7,"tokens":{"redacted":true}})"},
      {R"({"a":null,"b":true,"c":1.5,"d":[],"e":{},"f":[[{}]]})",
       R"({"a":null,"b":true,"c":1.5,"d":[],"e":{},"f":[[{}]]})"},
      {R"({"":"x"})", R"({"":{"chars":1,"redacted":true}})"},
      {R"({"message":{"a":1,"b":2}})", R"({"message":{"keys":2,"redacted":true}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.input));
    EXPECT_EQ(sd::sanitized_message_content(c.input), J(c.expected));
  }
  EXPECT_EQ(sd::sanitized_message_content(""), J(R"({"chars":0,"redacted":true})"));
  EXPECT_EQ(sd::sanitized_message_content("42"), json(42));
  EXPECT_EQ(sd::sanitized_message_content("true"), json(true));
  EXPECT_EQ(sd::sanitized_message_content(R"({"a":1} x)"), J(R"({"chars":9,"redacted":true})"));
}

TEST(DiagnosticsMessagePolicy, JsonValueOrStringTakesWholeDocumentsOnly) {
  EXPECT_EQ(sd::json_value_or_string("  [1, 2]\n"), J("[1,2]"));
  EXPECT_EQ(sd::json_value_or_string("[1, 2"), json("[1, 2"));
  // Nested past the reader's limit: a string, so no walk can exhaust the stack.
  const std::string deep = std::string(300, '[') + std::string(300, ']');
  EXPECT_EQ(sd::json_value_or_string(deep), json(deep));
  EXPECT_EQ(sd::sanitized_message_content(deep), J(R"({"chars":600,"redacted":true})"));
  EXPECT_EQ(sd::message_failure_summary(json(deep)), std::nullopt);
}

TEST(CredentialSanitizer, ReplacesValuesAfterMarkersPrefixesAndUserinfo) {
  struct Case {
    std::string_view input;
    std::string_view expected;
  };
  const Case cases[] = {
      {"--api-key=abc123 --model x", "--api-key=<redacted> --model x"},
      {"--API-KEY=Zz9", "--API-KEY=<redacted>"},
      {"Authorization: Bearer abc.def", "Authorization: Bearer <redacted>"},
      {"https://h/x?token=abc&x=1", "https://h/x?token=<redacted>&x=1"},
      {"access_token=abc", "access_token=<redacted>"},
      {"password=token=abc", "password=<redacted>"},
      {"token=\"abc\"", "token=\"abc\""},
      {"ends with password=", "ends with password="},
      {"bearer  abc", "bearer  abc"},
      {"key sk-live123, next", "key <redacted>, next"},
      {"wordsk-abc)x", "word<redacted>"},
      {"SK-abc", "SK-abc"},
      {"AIzaSyXYZ;rest", "<redacted>;rest"},
      {"sntryu_abc}", "<redacted>}"},
      {"plain text with nothing", "plain text with nothing"},
      {"h\xC3\xA9 token=v\xC3\xA9l\xE2\x80\x83tail", "h\xC3\xA9 token=<redacted>\xE2\x80\x83tail"},
      // A URL's userinfo password goes, its user name stays.
      {"https://u:pw@host/sse", "https://u:<redacted>@host/sse"},
      {"connect https://user:p%40ss@example.com:8080/x?y=1 now",
       "connect https://user:<redacted>@example.com:8080/x?y=1 now"},
      {"https://onlyuser@host/", "https://onlyuser@host/"},
      {"https://u:sk-abc@host", "https://u:<redacted>"},
      {"https://host/path@x:y", "https://host/path@x:y"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.input));
    EXPECT_EQ(ds::sanitize_credential_text(c.input), c.expected);
  }
}

TEST(CredentialSanitizer, WalksObjectsAndArgumentLists) {
  EXPECT_EQ(ds::sanitize_mcp_value(std::nullopt, J(R"({"env":{"API_KEY":"k","LOG_LEVEL":"info"},
                                                      "headers":{"Authorization":"Bearer x"}})")),
            J(R"({"env":{"API_KEY":"<redacted>","LOG_LEVEL":"info"},"headers":{"Authorization":"<redacted>"}})"));
  EXPECT_EQ(ds::sanitize_mcp_value(std::nullopt, J(R"({"token":5,"secret":true,"password":null,"apiKey":[1],
                                                      "access_token":{"a":1}})")),
            J(R"({"access_token":"<redacted>","apiKey":"<redacted>","password":null,"secret":true,"token":5})"));
  struct Case {
    std::string_view args;
    std::string_view expected;
  };
  const Case cases[] = {
      {R"(["--api-key","v"])", R"(["--api-key","<redacted>"])"},
      {R"(["--api-key","--verbose"])", R"(["--api-key","<redacted>"])"},
      {R"(["--token",""," "])", R"(["--token",""," "])"},
      {R"(["--token",5,"plain"])", R"(["--token",5,"plain"])"},
      {R"(["--token=abc"])", R"(["--token=<redacted>"])"},
      {R"(["-k","v"])", R"(["-k","v"])"},
      {R"(["  --password  ","v"])", R"(["  --password  ","<redacted>"])"},
      {R"(["--","v"])", R"(["--","v"])"},
      {R"(["----secret","v"])", R"(["----secret","<redacted>"])"},
      {R"(["x","--token"])", R"(["x","--token"])"},
      {R"(["--token",["a"],"b"])", R"(["--token",["a"],"b"])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.args));
    EXPECT_EQ(ds::sanitize_mcp_value(std::nullopt, J(c.args)), J(c.expected));
  }
}

TEST(CredentialSanitizer, OriginalJsonComesBackCompactSortedAndMasked) {
  EXPECT_EQ(ds::sanitize_mcp_original_json(std::nullopt), std::nullopt);
  EXPECT_EQ(ds::sanitize_mcp_original_json("token=abc"), "token=<redacted>");
  EXPECT_EQ(ds::sanitize_mcp_original_json("not json --api-key=abc"), "not json --api-key=<redacted>");
  EXPECT_EQ(ds::sanitize_mcp_original_json(R"({ "z": 1,
      "command": "npx", "env": { "API_KEY": "k" },
      "url": "https://u:pw@host/sse" })"),
            R"({"command":"npx","env":{"API_KEY":"<redacted>"},"url":"https://u:<redacted>@host/sse","z":1})");
  EXPECT_EQ(ds::sanitize_mcp_original_json("12"), "12");
  EXPECT_EQ(ds::sanitize_mcp_original_json(R"("token=abc")"), R"("token=<redacted>")");
}

TEST(FailureSummary, ClassifiesToolExitAndErrorFindings) {
  const auto summary = [](std::string_view content) {
    return sd::message_failure_summary(sd::json_value_or_string(content));
  };
  EXPECT_EQ(summary("bash: foo: command not found (exit code 127)"),
            J(R"({"kind":"tool","tool_name":null,"exit_code":127,"error_code":null,
                  "stderr_class":"command_not_found","terminal_id":null,"cwd_present":false})"));
  EXPECT_EQ(summary(R"({"text":"Permission denied"})"), std::nullopt);
  EXPECT_EQ(summary(R"({"error":{"code":"AUTH","message":"rate limit hit"}})"),
            J(R"({"kind":"error","tool_name":null,"exit_code":null,"error_code":"AUTH",
                  "stderr_class":"rate_limited","terminal_id":null,"cwd_present":false})"));
  EXPECT_EQ((*summary(R"({"error":{"code":-32000},"code":"X"})"))["error_code"], "X");
  EXPECT_EQ((*summary(R"({"_meta":{"terminal_exit":{"exit_code":-1}}})"))["exit_code"], -1);
  EXPECT_EQ(summary(R"({"_meta":{"terminal_exit":{"exit_code":1.0}}})"), std::nullopt);
  EXPECT_EQ(summary(R"({"_meta":{"terminal_exit":{"exit_code":"1"}}})"), std::nullopt);
  EXPECT_EQ((*summary(R"({"_meta":{"terminal_exit":{"exit_code":"1"}},"t":"Exit Code 9"})"))["exit_code"], 9);
  EXPECT_EQ(summary(R"({"a":"exit code x","b":"exit code 5"})"), std::nullopt);
  EXPECT_EQ(summary(R"({"t":"exit code 99999999999999999999"})"), std::nullopt);
  const auto both = summary(R"({"code":"E","t":"network down, Permission denied"})");
  EXPECT_EQ((*both)["stderr_class"], "permission_denied");
  const auto tool = summary(R"({"_meta":{"claudeCode":{"toolName":3},"terminal_info":{"cwd":null},
                                "terminal_exit":{"terminal_id":"t1"}},"update":{"title":"Bash"}})");
  EXPECT_EQ(tool, J(R"({"kind":"tool","tool_name":"Bash","exit_code":null,"error_code":null,
                        "stderr_class":null,"terminal_id":"t1","cwd_present":true})"));
  EXPECT_EQ((*summary(R"({"raw_input":{"tool":")" + std::string(5000, 'x') + R"("}})"))["tool_name"],
            std::string(5000, 'x'));
  EXPECT_EQ((*summary(R"({"code":"E","x":"rate_limit"})"))["stderr_class"], nullptr);
}

TEST(ProviderHelpers, HostsAndModelCounts) {
  struct Host {
    std::string_view url;
    std::string_view host;
  };
  const Host hosts[] = {
      {"https://user:pw@Api.Example.com:8443/v1/chat?x=1#f", "Api.Example.com"},
      {"localhost:11434", "localhost"},
      {"http://[::1]:8080/v1", "[::1]"},
      {"http://[::1:8080/v1", "[::1:8080]"},
      {"https://host/path/a@evil.com/x", "evil.com"},
      {"https://  host.io  /v1", "host.io"},
      {"", ""},
      {"https:///x", ""},
  };
  for (const auto& h : hosts) {
    SCOPED_TRACE(std::string(h.url));
    EXPECT_EQ(sd::base_url_host(h.url), h.host);
  }
  EXPECT_EQ(sd::disabled_model_count(std::nullopt), 0);
  EXPECT_EQ(sd::disabled_model_count("not json"), 0);
  EXPECT_EQ(sd::disabled_model_count("[false]"), 0);
  EXPECT_EQ(sd::disabled_model_count(R"({"a":false,"b":true,"c":"false","d":0})"), 1);
  EXPECT_EQ(sd::unhealthy_model_count(R"({"a":{"ok":false,"status":"available"},"b":{"ok":true,"status":"error"},
      "c":{"ok":"no","status":"degraded"},"d":{"status":"Healthy"},"e":{"status":"ok"},"f":{"status":3},"g":{},
      "h":"bad","i":{"status":""}})"),
            4);
  EXPECT_EQ(sd::json_array_count(std::nullopt), 0);
  EXPECT_EQ(sd::json_array_count(" [1, [2, 3], {}] "), 3);
  EXPECT_EQ(sd::json_array_count("{}"), 0);
  EXPECT_EQ(sd::json_array_count(""), 0);
  EXPECT_EQ(sd::json_array_count("[1,"), 0);
}

TEST(CountingMaps, BumpCountAddsWrapsAndResetsNonIntegers) {
  json counts = J(R"({"f":1.5,"u":18446744073709551615,"s":"3"})");
  sd::bump_count(counts, "new", 2);
  sd::bump_count(counts, "new", 3);
  sd::bump_count(counts, "f", 1);
  sd::bump_count(counts, "u", 1);
  sd::bump_count(counts, "s", 1);
  counts["max"] = std::numeric_limits<std::int64_t>::max();
  sd::bump_count(counts, "max", 1);
  EXPECT_EQ(counts, J(R"({"f":1,"u":1,"s":1,"new":5,"max":-9223372036854775808})"));
}

TEST(RuntimeConfigSelections, KeepsSafeChoicesInKeyOrder) {
  const auto s = sd::runtime_config_selection_summary(
      R"({"runtime":{"config_selections":{"model":"m1","mode":3,"reasoning":{"level":"hi","apiKey":"k"},
         "token_budget":5}}})");
  EXPECT_EQ(s.keys, (std::vector<std::string>{"mode", "model", "reasoning"}));
  EXPECT_EQ(s.selections, J(R"({"mode":3,"model":"m1","reasoning":{"level":"hi"}})"));
  EXPECT_EQ(s.mode_selection, std::nullopt);
  EXPECT_EQ(s.model_selection, "m1");
  for (std::string_view text : {"{}", "[1]", "nope", R"({"runtime":{"config_selections":[1]}})"}) {
    const auto empty = sd::runtime_config_selection_summary(text);
    EXPECT_TRUE(empty.keys.empty()) << text;
    EXPECT_EQ(empty.selections, json::object()) << text;
  }
}

TEST(RecentTeamGroups, WriteEveryFieldWithTheFixedLimit) {
  sd::RecentTeamGroup g;
  g.team_id = "t1";
  g.name = "Alpha";
  g.name_length = 5;
  g.latest_updated_at = -5;
  g.conversations.push_back(json::object());
  EXPECT_EQ(sd::recent_team_group_row(std::move(g)),
            J(R"({"id":"t1","team_id":"t1","name":"Alpha","name_length":5,"workspace_mode":null,"session_mode":null,
                  "lead_agent_id":null,"agent_count":0,"agents_version":null,"created_at":null,"updated_at":null,
                  "latest_updated_at":-5,"conversation_count":1,"message_count":0,"error_message_count":0,
                  "conversations":{"limit":20,"items":[{}]}})"));
}

}  // namespace
}  // namespace kalvex::db
