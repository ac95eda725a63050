// The Lark stream frames: the codec at its edges, the acknowledgement and
// ping bytes, the fragment headers.
#include <gtest/gtest.h>

#include "kalvexcore-channel/plugins/lark/frame.hpp"
#include "kalvexcore-channel/plugins/lark/helpers.hpp"

namespace kalvex::channel::lark {
namespace {

std::string bytes(std::initializer_list<int> list) {
  std::string out;
  for (int b : list) out += static_cast<char>(b);
  return out;
}

TEST(LarkFrame, PingAndAcknowledgementBytes) {
  EXPECT_EQ(encode_frame(build_ping_frame(5)),
            bytes({0x18, 0x05, 0x2A, 0x0C, 0x0A, 0x04, 't', 'y', 'p', 'e', 0x12, 0x04, 'p', 'i', 'n', 'g'}));
  const auto negative = encode_frame(build_ping_frame(-1));
  EXPECT_EQ(negative.substr(0, 11), bytes({0x18, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}));
  EXPECT_EQ(decode_frame(negative).value().service, -1);

  PbFrame data;
  data.seq_id = 7;
  data.log_id = 300;
  data.service = 9;
  data.method = kDataFrame;
  data.log_id_new = "L2";
  data.payload = "{\"event\":1}";
  data.headers = {{"sum", "1"}, {"type", "event"}, {"message_id", "m1"}, {"seq", "0"}, {"trace_id", "t1"},
                  {"type", "card"}};
  const PbFrame ack = build_ack_frame(data);
  EXPECT_EQ(ack.headers, (std::vector<PbHeader>{{"type", "event"}, {"message_id", "m1"}, {"trace_id", "t1"},
                                                {"type", "card"}, {"biz_rt", "0"}}));
  EXPECT_EQ(ack.method, 1);
  EXPECT_EQ(ack.seq_id, 7u);
  EXPECT_EQ(ack.log_id, 300u);
  EXPECT_EQ(ack.service, 9);
  EXPECT_EQ(ack.log_id_new, "L2");
  EXPECT_EQ(ack.payload, "{\"code\":200}");
  EXPECT_EQ(ack.payload.size(), 12u);
  EXPECT_TRUE(ack.payload_encoding.empty());
  // Field order on the wire: numbers ascending, headers in list order.
  const auto wire = encode_frame(ack);
  EXPECT_EQ(wire.substr(0, 9), bytes({0x08, 0x07, 0x10, 0xAC, 0x02, 0x18, 0x09, 0x20, 0x01}));
  EXPECT_EQ(decode_frame(wire).value(), ack);
}

TEST(LarkFrame, DecodingAtTheEdges) {
  const auto empty = decode_frame("");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, PbFrame{});

  struct Case {
    std::string wire;
    bool ok;
  };
  const std::string header = bytes({0x2A, 0x05, 0x0A, 0x01, 'k', 0x12, 0x00});  // a header with an empty value
  const Case cases[] = {
      {header, true},
      {bytes({0x50, 0x01}) + bytes({0x20, 0x01}) + bytes({0x7A, 0x02, 'x', 'y'}) + bytes({0x18, 0x02}), true},
      {bytes({0x5B, 0x08, 0x01, 0x5C, 0x20, 0x01}), true},  // a skipped group (field 11)
      {bytes({0x42, 0x02, 0xFF, 0xFE}), true},              // a payload need not be text
      {bytes({0x42, 0x01, 'a', 0x42, 0x01, 'b'}), true},
      {bytes({0x00, 0x01}), false},                          // field number 0
      {bytes({0x0E, 0x01}), false},                          // wire type 6
      {bytes({0x0F, 0x01}), false},                          // wire type 7
      {bytes({0x0A, 0x01, 'x'}), false},                     // seq_id length-delimited
      {bytes({0x2A, 0x03, 0x0A, 0x01, 0xFF}), false},        // a header key that is not UTF-8
      {bytes({0x2A, 0x09, 0x0A, 0x01, 'k'}), false},         // a header running past the end
      {bytes({0x32, 0x01, 0xC3}), false},                    // payload_encoding not UTF-8
      {bytes({0x08, 0x80}), false},                          // input ends inside a varint
      {bytes({0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02}), false},  // a 10th byte above 1
      {bytes({0x80, 0x80, 0x80, 0x80, 0x10}), false},        // a key above 2^32 - 1
      {bytes({0x5B, 0x08, 0x01, 0x64}), false},              // a group ended by another field
      {bytes({0x5C}), false},                                // an end group alone
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.wire));
    auto got = decode_frame(c.wire);
    EXPECT_EQ(got.has_value(), c.ok) << (got ? "" : got.error());
  }
  EXPECT_EQ(decode_frame(header).value().headers, (std::vector<PbHeader>{{"k", ""}}));
  EXPECT_EQ(decode_frame(bytes({0x42, 0x01, 'a', 0x42, 0x01, 'b'})).value().payload, "b");
  auto skipped = decode_frame(bytes({0x50, 0x01}) + bytes({0x20, 0x01}) + bytes({0x7A, 0x02, 'x', 'y'}) +
                              bytes({0x18, 0x02}));
  EXPECT_EQ(skipped->method, 1);
  EXPECT_EQ(skipped->service, 2);
  auto bad_key = decode_frame(bytes({0x2A, 0x03, 0x0A, 0x01, 0xFF}));
  EXPECT_NE(bad_key.error().find("PbHeader.key"), std::string::npos) << bad_key.error();
  EXPECT_NE(decode_frame(bytes({0x0A, 0x01, 'x'})).error().find("PbFrame.seq_id"), std::string::npos);

  // Groups nested past 100 levels.
  std::string deep;
  for (int i = 0; i < 101; ++i) deep += static_cast<char>(0x5B);
  for (int i = 0; i < 101; ++i) deep += static_cast<char>(0x5C);
  EXPECT_FALSE(decode_frame(deep));
  std::string ok;
  for (int i = 0; i < 99; ++i) ok += static_cast<char>(0x5B);
  for (int i = 0; i < 99; ++i) ok += static_cast<char>(0x5C);
  EXPECT_TRUE(decode_frame(ok));
}

TEST(LarkFrame, FragmentHeaders) {
  struct Case {
    const char* sum;
    const char* seq;
    std::uint64_t want_sum;
    std::uint64_t want_seq;
  };
  const Case cases[] = {
      {"+3", "2", 3, 2},    {"0x3", "-1", 1, 0}, {"-1", "18446744073709551616", 1, 0},
      {"", "", 1, 0},       {nullptr, nullptr, 1, 0}, {"18446744073709551615", "+0", 18446744073709551615ULL, 0},
  };
  for (const auto& c : cases) {
    PbFrame f;
    if (c.sum) f.headers.push_back({"sum", c.sum});
    if (c.seq) f.headers.push_back({"seq", c.seq});
    f.headers.push_back({"sum", "9"});  // later duplicates are never read
    EXPECT_EQ(fragment_sum(f), c.sum ? c.want_sum : 9u) << (c.sum ? c.sum : "none");
    EXPECT_EQ(fragment_seq(f), c.want_seq);
  }
}

TEST(LarkFragments, JoinedInSeqOrderAndKeptSparsely) {
  FragmentCache cache;
  const auto t0 = FragmentCache::Clock::now();
  EXPECT_FALSE(cache.push("m", 3, 2, "c", t0));
  EXPECT_FALSE(cache.push("m", 5, 0, "a", t0));  // the first fragment's sum holds
  EXPECT_FALSE(cache.push("m", 3, 7, "x", t0));  // past the sum: ignored
  EXPECT_FALSE(cache.push("m", 3, 0, "A", t0));  // a repeated seq replaces
  EXPECT_EQ(cache.push("m", 3, 1, "b", t0), "Abc");
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_EQ(cache.push("one", 1, 0, "whole", t0), "whole");

  // A claim of 2^64 - 1 parts holds only what arrived, until it is old.
  for (std::uint64_t i = 0; i < 1000; ++i) EXPECT_FALSE(cache.push("huge", UINT64_MAX, i * 1000003, "p", t0));
  EXPECT_FALSE(cache.push("late", 2, 0, "p", t0 + std::chrono::seconds(200)));
  EXPECT_EQ(cache.remove_older_than(t0 + std::chrono::seconds(299), std::chrono::seconds(300)), 0u);
  EXPECT_EQ(cache.remove_older_than(t0 + std::chrono::seconds(300), std::chrono::seconds(300)), 1u);
  EXPECT_EQ(cache.size(), 1u);
}

TEST(LarkHelpers, ServiceIdAndTruncation) {
  struct Case {
    const char* url;
    std::int32_t id;
  };
  const Case cases[] = {
      {"wss://h/ws?device_id=1&service_id=42", 42},
      {"wss://h/ws?service_id=&service_id=x&service_id=-7", -7},
      {"wss://h/ws?service_id=+9", 9},
      {"wss://h/ws?service_id=2147483648&service_id=3", 3},
      {"wss://h/ws?a=1?service_id=5", 0},
      {"wss://h/ws?Service_id=5&service_id", 0},
      {"wss://h/ws", 0},
      {"wss://h/ws?service_id=+-1", 0},
      {"wss://h/ws?&&service_id=1=2&service_id=8", 8},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_service_id(c.url), c.id) << c.url;

  const std::string short_text(4000, 'a');
  EXPECT_EQ(truncate_message(short_text), short_text);
  const std::string long_text(4001, 'a');
  EXPECT_EQ(truncate_message(long_text), std::string(3997, 'a') + "...");
  // A character across the cut goes whole: the result stays within 4000 bytes.
  const std::string wide = std::string(3996, 'a') + "\xE2\x82\xAC" + std::string(10, 'b');
  EXPECT_EQ(truncate_message(wide), std::string(3996, 'a') + "...");
}

}  // namespace
}  // namespace kalvex::channel::lark
