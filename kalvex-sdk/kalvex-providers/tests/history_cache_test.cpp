// Bodies made from a history cache are the bodies the whole projection makes,
// byte for byte, in every vendor form and over histories of every shape:
// random ones grown turn by turn, with a finalization message after some,
// and messages changed behind the cache (which its keeper reports).
#include <gtest/gtest.h>

#include <random>

#include "kalvex-providers/projector.hpp"

namespace {

using namespace kalvex_providers;
using kalvex_types::ContentBlock;
using kalvex_types::ImageBlock;
using kalvex_types::ImageInputCapability;
using kalvex_types::ProviderItemBlock;
using kalvex_types::Role;
using kalvex_types::TextBlock;
using kalvex_types::ThinkingBlock;
using kalvex_types::ToolResultBlock;
using kalvex_types::ToolUseBlock;

struct Form {
  std::string name;
  ProviderCompat compat;
  std::function<std::expected<json, ProjectionError>(const LlmRequest&, const ProviderCompat&)> whole;
  std::function<std::expected<std::string, ProjectionError>(const LlmRequest&, const ProviderCompat&)> cached;
  bool empty_ids = false;  // whether calls without id are deterministic here (no made-up ids)
};

std::vector<Form> forms() {
  std::vector<Form> out;
  const auto chat = [](std::string name, ProviderCompat c, bool empty_ids) {
    return Form{std::move(name), std::move(c), project_openai_chat, project_openai_chat_text, empty_ids};
  };
  ProviderCompat plain;
  out.push_back(chat("chat, plain", plain, true));
  out.push_back(chat("chat, OpenAI defaults", ProviderCompat::openai_defaults(), false));
  ProviderCompat stripped = ProviderCompat::openai_defaults();
  stripped.tool.auto_tool_id = false;
  stripped.message.strip_patterns = std::vector<std::string>{"<x>", ""};
  stripped.message.merge_assistant_messages = false;
  out.push_back(chat("chat, strip patterns, no merge, no made-up ids", stripped, true));
  ProviderCompat responses = ProviderCompat::openai_defaults();
  responses.transport.openai_api_mode = kalvex_config::OpenAiApiMode::Responses;
  out.push_back(Form{"responses, defaults", responses, project_openai_responses, project_openai_responses_text, false});
  ProviderCompat responses_plain;
  out.push_back(Form{"responses, plain", responses_plain, project_openai_responses, project_openai_responses_text, true});
  for (const bool caching : {false, true}) {
    AnthropicProjection settings;
    settings.prompt_caching = caching;
    const auto whole = [settings](const LlmRequest& r, const ProviderCompat& c) { return project_anthropic(r, c, settings); };
    const auto cached = [settings](const LlmRequest& r, const ProviderCompat& c) {
      return project_anthropic_text(r, c, settings);
    };
    out.push_back(Form{caching ? "anthropic, defaults, caching" : "anthropic, defaults", ProviderCompat::anthropic_defaults(),
                       whole, cached, false});
    ProviderCompat alternate;
    alternate.message.ensure_alternation = true;
    out.push_back(Form{"anthropic, alternation without merging", alternate, whole, cached, true});
    ProviderCompat merge_only;
    merge_only.message.merge_same_role = true;
    merge_only.tool.sanitize_malformed_tool_calls = true;
    out.push_back(Form{"anthropic, merging only", merge_only, whole, cached, true});
  }
  AnthropicProjection bedrock;
  bedrock.family = ProviderFamily::Bedrock;
  bedrock.send_model = false;
  bedrock.send_stream = false;
  bedrock.version = "bedrock-2023-05-31";
  out.push_back(Form{"bedrock, defaults", ProviderCompat::bedrock_defaults(),
                     [bedrock](const LlmRequest& r, const ProviderCompat& c) { return project_anthropic(r, c, bedrock); },
                     [bedrock](const LlmRequest& r, const ProviderCompat& c) { return project_anthropic_text(r, c, bedrock); },
                     false});
  return out;
}

const std::string kPng = "data:image/png;base64,iVBORw0KGgo=";

// A random history that grows the way conversations do, with the odd shapes
// they take: calls answered later or never, answers without calls, repeated
// ids, two assistant or two user messages in a row, system messages,
// provider items, images (some invalid), text with escapes and bad UTF-8.
class Grower {
 public:
  Grower(unsigned seed, bool empty_ids) : rng_(seed), empty_ids_(empty_ids) {}

  std::vector<Message> next() {
    std::vector<Message> out;
    const int kind = pick(100);
    const auto text_of = [&] {
      static const std::vector<std::string> texts = {"plain", "quote \" back \\ slash", "é ü 中", "tab\tnl\n",
                                                     "bad \xff\xfe utf8", "<x>strip<x>me", ""};
      return texts[static_cast<std::size_t>(pick(static_cast<int>(texts.size())))] + std::to_string(n_++);
    };
    if (kind < 25) {
      std::vector<ContentBlock> blocks{TextBlock{text_of()}};
      if (pick(5) == 0) blocks.emplace_back(ImageBlock{kalvex_types::ImageUrl{pick(3) == 0 ? "data:bad" : kPng}});
      if (pick(6) == 0) blocks.emplace_back(TextBlock{text_of()});
      out.push_back(Message{Role::User, std::move(blocks), std::nullopt});
    } else if (kind < 55) {
      std::vector<ContentBlock> blocks;
      if (pick(4) == 0) blocks.emplace_back(ProviderItemBlock{pick(2) ? "openai_responses" : "other",
                                                              json{{"type", "reasoning"}, {"id", "r" + std::to_string(n_++)}}});
      if (pick(3) == 0) blocks.emplace_back(ThinkingBlock{text_of(), pick(2) ? std::optional<std::string>("sig") : std::nullopt});
      if (pick(4) != 0) blocks.emplace_back(TextBlock{text_of()});
      const int calls = pick(3);
      for (int i = 0; i < calls; ++i) {
        std::string id = "call" + std::to_string(n_++);
        if (empty_ids_ && pick(12) == 0) id.clear();
        if (!open_.empty() && pick(25) == 0) id = open_.front();  // a repeated id
        std::string name = pick(30) == 0 ? "" : "Read";
        std::optional<json> extra;
        if (pick(6) == 0) {
          extra = json{{"openai_responses",
                        {{"function_call", {{"type", "function_call"}, {"call_id", id}, {"name", name}, {"arguments", "{}"}}}}}};
        }
        blocks.emplace_back(ToolUseBlock{id, name, json{{"path", text_of()}}, extra});
        open_.push_back(id);
      }
      out.push_back(Message{Role::Assistant, std::move(blocks), std::nullopt});
      // Most rounds are answered at once, as the engine does.
      if (calls > 0 && pick(8) != 0) out.push_back(answers());
    } else if (kind < 70) {
      if (!open_.empty()) out.push_back(answers());
      else out.push_back(Message{Role::Tool, {ToolResultBlock{"ghost" + std::to_string(n_++), text_of(), true}}, std::nullopt});
    } else if (kind < 78) {
      out.push_back(Message{Role::System, {TextBlock{text_of()}}, std::nullopt});
    } else if (kind < 85) {
      // A cut-off answer and its finalization: two assistant messages.
      out.push_back(Message{Role::Assistant, {TextBlock{text_of()}}, std::nullopt});
      out.push_back(Message{Role::Assistant, {TextBlock{text_of()}}, std::nullopt});
    } else {
      out.push_back(Message{Role::User, {TextBlock{text_of()}}, std::nullopt});
    }
    return out;
  }

  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }

 private:
  Message answers() {
    std::vector<ContentBlock> blocks;
    while (!open_.empty()) {
      if (pick(15) != 0) blocks.emplace_back(ToolResultBlock{open_.front(), "out " + std::to_string(n_++), pick(5) == 0});
      open_.pop_front();
    }
    return Message{pick(4) == 0 ? Role::Tool : Role::User, std::move(blocks), std::nullopt};
  }

  std::mt19937 rng_;
  bool empty_ids_;
  std::deque<std::string> open_;
  int n_ = 0;
};

std::string whole_text(const Form& form, const LlmRequest& request) {
  LlmRequest plain = request;
  plain.history_cache = nullptr;
  auto body = form.whole(plain, form.compat);
  return body ? compact(*body) : "error: " + body.error().display();
}

std::string cached_text(const Form& form, const LlmRequest& request) {
  auto body = form.cached(request, form.compat);
  return body ? *body : "error: " + body.error().display();
}

TEST(HistoryCache, BodiesFromTheCacheAreTheWholeProjectionsBytes) {
  const unsigned seed = std::random_device{}();
  for (const auto& form : forms()) {
    std::size_t cached_turns = 0;
    for (int history = 0; history < 8; ++history) {
      const unsigned s = seed + static_cast<unsigned>(history);
      Grower grow(s, form.empty_ids);
      LlmRequest request;
      request.model = "m";
      request.system = history % 3 == 0 ? "" : "system text";
      request.tools = {ToolDef{"Read", "reads", json{{"type", "object"}}, false}};
      request.max_tokens = 64;
      if (history % 4 == 1) request.image_input = ImageInputCapability::Supported;
      if (history % 4 == 2) request.image_input = ImageInputCapability::Unsupported;
      request.history_cache = std::make_shared<HistoryCache>();
      for (int turn = 0; turn < 40; ++turn) {
        for (auto& m : grow.next()) request.messages.push_back(std::move(m));
        request.history_size = request.messages.size();
        // Now and then a message the cache holds changes, and its keeper says so.
        if (grow.pick(20) == 0 && !request.messages.empty()) {
          const std::size_t at = static_cast<std::size_t>(grow.pick(static_cast<int>(request.messages.size())));
          request.messages[at].content.emplace_back(TextBlock{"changed"});
          request.history_cache->forget_from(at);
        }
        // Now and then the tools change (plan mode, a policy): their text is never an earlier request's.
        if (grow.pick(6) == 0) {
          const std::vector<std::vector<ToolDef>> sets = {
              {},
              {ToolDef{"Read", "reads", json{{"type", "object"}}, false}},
              {ToolDef{"Read", "reads", json{{"type", "object"}, {"required", json::array({"path"})}}, false},
               ToolDef{"Grep", "searches", json{{"type", "object"}}, true}}};
          request.tools = sets[static_cast<std::size_t>(grow.pick(3))];
        }
        const bool finalization = grow.pick(5) == 0;
        if (finalization) request.messages.push_back(Message{Role::User, {TextBlock{"finish now"}}, std::nullopt});
        ASSERT_EQ(cached_text(form, request), whole_text(form, request))
            << form.name << ", seed " << s << ", turn " << turn;
        if (request.history_cache->size() == request.history_size) ++cached_turns;
        if (finalization) request.messages.pop_back();
      }
    }
    // Each form served some turns from the cache (a history that needs a
    // repair the cache does not follow is projected whole from then on).
    EXPECT_GT(cached_turns, 0u) << form.name << ", seed " << seed;
  }
}

// The histories a conversation has nearly always (calls answered at once,
// nothing to repair) stay cached in every form, so a turn serializes only
// its new messages; the request of each turn is still the whole one's.
TEST(HistoryCache, ARegularConversationIsServedFromTheCacheInEveryForm) {
  for (const auto& form : forms()) {
    LlmRequest request;
    request.model = "m";
    request.system = "sys";
    request.image_input = ImageInputCapability::Unknown;
    request.history_cache = std::make_shared<HistoryCache>();
    for (int turn = 0; turn < 40; ++turn) {
      const std::string n = std::to_string(turn);
      request.messages.push_back(Message{Role::User, {TextBlock{"question " + n}}, std::nullopt});
      if (turn % 3 == 0) {
        request.messages.push_back(
            Message{Role::Assistant, {TextBlock{"looking"}, ToolUseBlock{"c" + n, "Read", json{{"p", n}}, std::nullopt}},
                    std::nullopt});
        request.messages.push_back(Message{Role::User, {ToolResultBlock{"c" + n, "text " + n, false}}, std::nullopt});
      }
      if (turn % 7 == 0) request.messages.push_back(Message{Role::User, {ImageBlock{{kPng}}}, std::nullopt});
      request.messages.push_back(Message{Role::Assistant, {TextBlock{"answer " + n}}, std::nullopt});
      request.history_size = request.messages.size();
      ASSERT_EQ(cached_text(form, request), whole_text(form, request)) << form.name << " turn " << turn;
      EXPECT_EQ(request.history_cache->size(), request.history_size) << form.name << " turn " << turn;
    }
  }
}

}  // namespace
