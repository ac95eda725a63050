// One Lark data frame as the event stream brings it (an event's JSON payload
// of about 1 KiB with its headers) decoded, and its acknowledgement built and
// encoded: the plugin's hand-written codec against libprotobuf's generated
// code for the same two messages, in the same run. Reports frames per second
// of each and their ratio (goal: ours >= 0.5x).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "../support/rate_comparison.hpp"
#include "kalvexcore-channel/plugins/lark/frame.hpp"
#include "lark_frame.pb.h"

namespace {

namespace lark = kalvex::channel::lark;

std::string sample_payload() {
  std::string text = R"({"schema":"2.0","header":{"event_id":"5e3702a84e847582be8db7fb73283c02","event_type":)"
                     R"("im.message.receive_v1","create_time":"1608725989000","token":"rvaYgkR9dPG1gUhxQzHqKc",)"
                     R"("app_id":"cli_9f5343c580712544","tenant_key":"2ca1d211f64f6438"},"event":{"sender":)"
                     R"({"sender_id":{"open_id":"ou_84aad35d084aa403a838cf73ee18467"},"sender_type":"user"},)"
                     R"("message":{"message_id":"om_5ce6d572455d361153b7cb51da133945","chat_id":)"
                     R"("oc_5ce6d572455d361153b7cb5xxfsdfsdfdsf","chat_type":"p2p","message_type":"text",)"
                     R"("content":"{\"text\":\")";
  while (text.size() < 1000) text += "a message of some length ";
  return text + R"(\"}"}}})";
}

lark::PbFrame sample_frame() {
  lark::PbFrame f;
  f.seq_id = 1234567;
  f.log_id = 987654321012;
  f.service = 5;
  f.method = lark::kDataFrame;
  f.headers = {{"type", "event"},        {"message_id", "9a1b2c3d4e5f60718293a4b5c6d7e8f9"},
               {"sum", "1"},             {"seq", "0"},
               {"trace_id", "f3a1c2d4e5b6a7980123456789abcdef"}};
  f.payload = sample_payload();
  f.log_id_new = "20240101000000ABCDEF0123456789";
  return f;
}

const std::string& wire() {
  static const std::string bytes = lark::encode_frame(sample_frame());
  return bytes;
}

void BM_HandWrittenCodec(benchmark::State& state) {
  const std::string& bytes = wire();
  for (auto _ : state) {
    auto frame = lark::decode_frame(bytes);
    if (!frame) state.SkipWithError("decode failed");
    std::string ack = lark::encode_frame(lark::build_ack_frame(*frame));
    benchmark::DoNotOptimize(ack);
  }
}
BENCHMARK(BM_HandWrittenCodec);

void BM_Libprotobuf(benchmark::State& state) {
  const std::string& bytes = wire();
  for (auto _ : state) {
    larkframes::PbFrame frame;
    if (!frame.ParseFromString(bytes)) state.SkipWithError("parse failed");
    // The same acknowledgement: the ids, the three headers kept, "biz_rt", the payload.
    larkframes::PbFrame ack;
    ack.set_seq_id(frame.seq_id());
    ack.set_log_id(frame.log_id());
    ack.set_service(frame.service());
    ack.set_method(1);
    for (const auto& h : frame.headers())
      if (h.key() == "type" || h.key() == "trace_id" || h.key() == "message_id") *ack.add_headers() = h;
    auto* rt = ack.add_headers();
    rt->set_key("biz_rt");
    rt->set_value("0");
    ack.set_payload(R"({"code":200})");
    ack.set_log_id_new(frame.log_id_new());
    std::string out = ack.SerializeAsString();
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_Libprotobuf);

}  // namespace

int main(int argc, char** argv) {
  // Both sides must read the same frame and write the same acknowledgement.
  larkframes::PbFrame check;
  if (!check.ParseFromString(wire()) || check.payload() != sample_payload()) return 1;
  larkframes::PbFrame their_ack;
  const std::string ours = lark::encode_frame(lark::build_ack_frame(*lark::decode_frame(wire())));
  if (!their_ack.ParseFromString(ours) || their_ack.headers_size() != 4 || their_ack.SerializeAsString() != ours) {
    std::fprintf(stderr, "the acknowledgements differ\n");
    return 1;
  }
  return kalvex::bench::run_rate_comparison(
      argc, argv, {"BM_HandWrittenCodec", "BM_Libprotobuf", 1, "frames: %.0f/s vs libprotobuf %.0f/s; ratio %.3f\n"});
}
