// The Telegram plugin's reader of a getUpdates reply (100 updates: texts,
// commands, replies, photos, documents, button presses, and members the
// records do not declare) against nlohmann::json::parse of the same bytes,
// in the same run. Ours does more in its one pass over the bytes: keys given
// twice refused, every record read with its types and ranges checked.
#include <benchmark/benchmark.h>

#include <string>

#include "../support/rate_comparison.hpp"
#include "kalvexcore-channel/plugins/telegram/types.hpp"
#include "kalvexcore-common/json.hpp"

namespace {

using namespace kalvex::channel::telegram;

constexpr int kUpdates = 100;

std::string user(int i) {
  return R"({"id":)" + std::to_string(100000 + i) + R"(,"is_bot":false,"first_name":"User )" + std::to_string(i) +
         R"(","last_name":"Tester","username":"user_)" + std::to_string(i) + R"(","language_code":"en"})";
}

std::string chat(int i) {
  return R"({"id":-100)" + std::to_string(2000 + i % 7) +
         R"(,"title":"Team room","type":"supergroup","is_forum":false})";
}

std::string message(int i) {
  const std::string head = R"({"message_id":)" + std::to_string(5000 + i) + R"(,"from":)" + user(i) +
                           R"(,"chat":)" + chat(i) + R"(,"date":)" + std::to_string(1700000000 + i);
  switch (i % 5) {
    case 0:
      return head + R"(,"text":"Could you look at the failing build on the release branch and tell me why?",)"
                    R"("entities":[{"offset":0,"length":5,"type":"bold"}]})";
    case 1:
      return head + R"(,"text":"/new","entities":[{"offset":0,"length":4,"type":"bot_command"}]})";
    case 2:
      return head + R"(,"text":"yes, go ahead","reply_to_message":{"message_id":)" + std::to_string(4000 + i) +
             R"(,"chat":)" + chat(i) + R"(,"date":1699999000,"text":"Shall I run it?"}})";
    case 3:
      return head + R"(,"caption":"screenshot","photo":[)"
                    R"({"file_id":"AgACAgIAAxkBAAIBsmZ","file_unique_id":"AQADs","file_size":1203,"width":90,"height":51},)"
                    R"({"file_id":"AgACAgIAAxkBAAIBsmY","file_unique_id":"AQADt","file_size":21988,"width":320,"height":180},)"
                    R"({"file_id":"AgACAgIAAxkBAAIBsmX","file_unique_id":"AQADu","file_size":90011,"width":1280,"height":720}]})";
    default:
      return head + R"(,"document":{"file_name":"report.pdf","mime_type":"application/pdf",)"
                    R"("file_id":"BQACAgIAAxkBAAIBs2Z","file_unique_id":"AgADs","file_size":482113}})";
  }
}

std::string update(int i) {
  const std::string id = R"({"update_id":)" + std::to_string(900000 + i);
  if (i % 10 == 9)
    return id + R"(,"callback_query":{"id":"4382bfdwdsb323b2d9)" + std::to_string(i) + R"(","from":)" + user(i) +
           R"(,"message":)" + message(i - 1) + R"(,"chat_instance":"-8227","data":"chat:system.confirm:callId=c)" +
           std::to_string(i) + R"(,value=allow"}})";
  return id + R"(,"message":)" + message(i) + "}";
}

const std::string& reply() {
  static const std::string body = [] {
    std::string out = R"({"ok":true,"result":[)";
    for (int i = 0; i < kUpdates; ++i) {
      if (i) out += ",";
      out += update(i);
    }
    return out + "]}";
  }();
  return body;
}

void BM_TelegramReadReply(benchmark::State& state) {
  const std::string& body = reply();
  if (!read_reply<TgResponse<std::vector<TgUpdate>>>(body)) state.SkipWithError("the reply does not read");
  for (auto _ : state) {
    auto read = read_reply<TgResponse<std::vector<TgUpdate>>>(body);
    benchmark::DoNotOptimize(read);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

void BM_NlohmannParse(benchmark::State& state) {
  const std::string& body = reply();
  for (auto _ : state) {
    auto value = kalvex::json::parse(body);
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

BENCHMARK(BM_TelegramReadReply)->Unit(benchmark::kMicrosecond)->MinTime(2.0);
BENCHMARK(BM_NlohmannParse)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  return kalvex::bench::run_rate_comparison(
      argc, argv,
      {"BM_TelegramReadReply", "BM_NlohmannParse", 1.0,
       "100-update replies: read_reply %.0f/s; nlohmann::json::parse %.0f/s; ratio %.3f\n"});
}
