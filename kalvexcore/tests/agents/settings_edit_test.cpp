// Settings the user edits while the built server runs. A provider edit while
// the built-in engine streams an answer: the turn ends on the settings it began
// with (every word shown and stored, the answer finished, the vendor's stream
// read to its end), and the conversation's next turn goes to the new address or
// with the new key. The speech settings' keys: stored sealed, answered as given.
#include <set>

#include "agents/engine_server.hpp"

namespace kalvex::app {
namespace {

// "<prefix>1 <prefix>2 ... " as one delta per word.
std::vector<std::string> numbered_words(const std::string& prefix, std::size_t n) {
  std::vector<std::string> out;
  for (std::size_t i = 1; i <= n; ++i) out.push_back(prefix + std::to_string(i) + " ");
  return out;
}

std::string joined_words(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) out += w;
  return out;
}

// One word every 50 ms: a hundred take five seconds.
json paced_answer(const std::vector<std::string>& words) {
  json answer = text_answer(words);
  answer["delayMs"] = 50;
  return answer;
}

std::string content_of(const std::vector<json>& events) {
  std::string out;
  for (const auto& e : events)
    if (e.value("type", "") == "content") out += e["data"].value("content", "");
  return out;
}

class SettingsEdit : public EngineServer {
 protected:
  static json closed_answers(const Vendor& v) {
    const auto port = static_cast<std::uint16_t>(std::stoi(v.base().substr(v.base().rfind(':') + 1)));
    return json::parse(dechunked(testing::request(port, "GET", "/__closed").body), nullptr, false);
  }
};

// Turn 1 streams from vendor a when the address moves to b; turn 2 streams
// from b when the key changes; turn 3 is answered by b with the new key.
TEST_F(SettingsEdit, AProviderEditDuringAStreamLetsTheTurnEndOnItsSettingsAndTheNextUseTheNewOnes) {
  const auto from_a = numbered_words("a", 100);
  const auto from_b = numbered_words("b", 100);
  Vendor a(dir.path(), json::array({paced_answer(from_a), text_answer({"a again"})}));
  Vendor b(dir.path(), json::array({paced_answer(from_b), text_answer({"b with the new key"})}));
  add_provider("p1", a.base() + "/v1", "sk-one");
  const auto port = start_engine_server();
  Events events(port);
  const auto c = create_conversation(port);

  struct Step {
    std::string what;
    std::string edit;
    const Vendor* streaming;
    std::vector<std::string> words;
    std::string key_used;
  };
  const std::vector<Step> steps = {
      {"base_url", R"({"base_url":")" + b.base() + R"(/v1"})", &a, from_a, "Bearer sk-one"},
      {"api_key", R"({"api_key":"sk-two"})", &b, from_b, "Bearer sk-one"},
  };
  std::string stored_so_far;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const auto& step = steps[i];
    SCOPED_TRACE(step.what);
    send(port, c, "count " + std::to_string(i + 1));
    // About half a second into the five the answer takes.
    std::string shown = shown_until(events, c, 10);
    ASSERT_GE(std::count(shown.begin(), shown.end(), ' '), 10) << shown;
    const auto edited = request(port, "PUT", "/api/providers/p1", step.edit);
    ASSERT_EQ(edited.status, 200) << edited.body;

    const auto rest = events.turn(c);
    shown += content_of(rest);
    const std::string all = joined_words(step.words);
    EXPECT_EQ(shown, all);
    EXPECT_EQ(count_type(rest, "finish"), 1u) << json(rest).dump();
    EXPECT_EQ(count_type(rest, "error"), 0u) << json(rest).dump();
    stored_so_far += all;
    const auto stored = stored_answer(c);
    EXPECT_EQ(stored.text, stored_so_far);
    EXPECT_EQ(std::set<std::string>(stored.statuses.begin(), stored.statuses.end()), std::set<std::string>{"finish"});
    EXPECT_EQ(one("SELECT count(*) FROM messages WHERE conversation_id = '" + c + "' AND type = 'tips'"), "0");
    // The stream was read to its end on the settings the turn began with.
    const auto reached = step.streaming->requests();
    ASSERT_FALSE(reached.empty());
    EXPECT_EQ(Vendor::header(reached.back(), "authorization"), step.key_used);
    EXPECT_EQ(closed_answers(*step.streaming), json::array());
  }
  EXPECT_EQ(a.requests().size(), 1u);
  EXPECT_EQ(b.requests().size(), 1u);

  send(port, c, "once more");
  const auto last = events.turn(c);
  EXPECT_EQ(content_of(last), "b with the new key");
  EXPECT_EQ(count_type(last, "finish"), 1u) << json(last).dump();
  const auto reached = b.requests();
  ASSERT_EQ(reached.size(), 2u);
  EXPECT_EQ(Vendor::header(reached.back(), "authorization"), "Bearer sk-two");
  EXPECT_EQ(a.requests().size(), 1u);
  stop();

  const auto logs = logs_text();
  std::size_t deferred = 0;
  for (std::size_t at = 0;
       (at = logs.find("Provider changed during a turn; the session moves to it when the turn ends", at)) !=
       std::string::npos;
       ++at)
    ++deferred;
  EXPECT_EQ(deferred, 2u);
}

// PUT /api/settings/client stores the speech services' keys sealed with the
// key provider keys are sealed with; GET answers what was put. A row an older
// server wrote in the clear reads as it is and is sealed by the next write.
TEST_F(SettingsEdit, SpeechKeysAreStoredSealedAndAnsweredAsGiven) {
  const json settings = json::parse(R"({"enabled": true, "provider": "openai",
      "openai": {"api_key": "sk-speech-e2e", "model": "whisper-1"},
      "deepgram": {"api_key": "dg-speech-e2e", "model": "nova-2"}})");
  auto port = start_engine_server();
  const auto put = request(port, "PUT", "/api/settings/client", json{{"tools.speechToText", settings}}.dump());
  ASSERT_EQ(put.status, 200) << put.body;
  const auto row = one("SELECT value FROM client_preferences WHERE key = 'tools.speechToText'");
  EXPECT_EQ(row.find("speech-e2e"), std::string::npos) << row;
  const auto stored = json::parse(row);
  EXPECT_EQ(unseal(stored["openai"].value("api_key_encrypted", "")), "sk-speech-e2e");
  EXPECT_EQ(unseal(stored["deepgram"].value("api_key_encrypted", "")), "dg-speech-e2e");
  EXPECT_EQ(data_of(request(port, "GET", "/api/settings/client?keys=tools.speechToText"))["tools.speechToText"],
            settings);
  stop();

  exec("UPDATE client_preferences SET value = '" + settings.dump() + "' WHERE key = 'tools.speechToText'");
  port = start_engine_server();
  EXPECT_EQ(data_of(request(port, "GET", "/api/settings/client"))["tools.speechToText"], settings);
  ASSERT_EQ(request(port, "PUT", "/api/settings/client", json{{"tools.speechToText", settings}}.dump()).status, 200);
  EXPECT_EQ(one("SELECT value FROM client_preferences WHERE key = 'tools.speechToText'").find("speech-e2e"),
            std::string::npos);
  stop();
}

}  // namespace
}  // namespace kalvex::app
