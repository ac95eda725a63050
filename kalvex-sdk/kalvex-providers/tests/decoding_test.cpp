#include <gtest/gtest.h>

#include <functional>
#include <sstream>

#include "kalvex-providers/framing.hpp"
#include "kalvex-providers/parsers.hpp"
#include "kalvexcore-common/base64.hpp"
#include "kalvexcore-common/record.hpp"
#include "kalvex-testing/fixtures.hpp"

#include "../src/chat_chunk_scan.hpp"

namespace {

using namespace kalvex_providers;

std::vector<std::string> all(const std::vector<LlmEvent>& evs) {
  std::vector<std::string> out;
  for (const auto& e : evs) out.push_back(describe(e));
  return out;
}

// Feeds `text` in two pieces split at every byte position and checks that the
// frames are the same as when fed whole.
template <class Push>
void expect_split_invariant(const std::string& text, Push push) {
  const auto whole = push(std::vector<std::string>{text});
  for (std::size_t i = 1; i < text.size(); ++i) {
    EXPECT_EQ(push(std::vector<std::string>{text.substr(0, i), text.substr(i)}), whole) << "split at " << i;
  }
}

TEST(Utf8Decoder, CarriesASplitCharacterAndReplacesInvalidBytes) {
  const std::string text = "aé€😀b";
  for (std::size_t i = 0; i <= text.size(); ++i) {
    Utf8Decoder d;
    std::string out(d.push(text.substr(0, i)));
    out += d.push(text.substr(i));
    out += d.finish();
    EXPECT_EQ(out, text) << i;
  }
  Utf8Decoder d;
  EXPECT_EQ(d.push("a\xFF" "b\xC3"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(d.finish(), "\xEF\xBF\xBD");
  EXPECT_EQ(Utf8Decoder().push("\xE2\x82" "x"), "\xEF\xBF\xBD" "x");
}

TEST(SseLineFramer, Frames) {
  using Owned = std::pair<std::string, bool>;  // data, is_done
  struct Case {
    std::vector<std::string> chunks;
    std::vector<Owned> frames;
  };
  const std::vector<Case> cases = {
      {{"da", "ta: {\"a\":1}\n"}, {{"{\"a\":1}", false}}},
      {{"data:{\"a\":1}\n", "data: x\n"}, {{"x", false}}},
      {{"data: [DONE]  \n"}, {{"[DONE]", true}}},
      {{": comment\nevent: x\nid: 1\ndata: \n\ndata: 12\n"}, {{"12", false}}},
      {{"data: a\r\ndata: b\r\n", "data: c"}, {{"a", false}, {"b", false}}},
      {{"data: a", "", "b", "c\nda", "ta: d\n"}, {{"abc", false}, {"d", false}}},
      {{"\ndata: ", "\n", "data: [DO", "NE]\n"}, {{"[DONE]", true}}},
      // Unicode space at the end and ASCII space at the start are trimmed too.
      {{"data: x\xC2\xA0\n", "  data: y\n", "data: \xC3\xA9\n"}, {{"x", false}, {"y", false}, {"\xC3\xA9", false}}},
  };
  for (const auto& c : cases) {
    SseLineFramer f;
    std::vector<Owned> got;
    for (const auto& ch : c.chunks) {
      // Each push's frames are copied before the next push: they view its text.
      const std::string text = ch;
      for (const auto& fr : f.push_text(text, "[DONE]")) got.emplace_back(fr.data, fr.is_done);
    }
    EXPECT_EQ(got, c.frames) << c.chunks[0];
  }
}

TEST(SseBlockFramer, EventNamesLastAndCrlfOnlyBlocksWait) {
  SseBlockFramer f;
  auto a = f.push_text("event: message_start\ndata: {\"x\":1}\n\ndata: {\"y\":2}\n\n");
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a[0].event, std::optional<std::string>("message_start"));
  EXPECT_EQ(a[1].event, std::optional<std::string>("message_start"));
  SseBlockFramer crlf;
  EXPECT_TRUE(crlf.push_text("event: ping\r\ndata: {}\r\n\r\n").empty());
  SseBlockFramer nospace;
  EXPECT_TRUE(nospace.push_text("data:{}\n\n").empty());
  expect_split_invariant("event: a\ndata: 1\n\nevent: b\r\ndata: 2\r\n\n", [](const std::vector<std::string>& parts) {
    SseBlockFramer fr;
    std::vector<Frame> out;
    for (const auto& p : parts) {
      auto x = fr.push_text(p);
      out.insert(out.end(), x.begin(), x.end());
    }
    return out;
  });
}

// Body bytes through the UTF-8 step, the line framer and the chat parser,
// as the stream decoder chains them: the events and the stream's summary
// are the same wherever the body is cut, whether the cut falls inside a
// line, a key, an escape or a character, or in a line that lies whole in
// one part.
TEST(ChatDecoding, EventsAndSummaryAreTheSameAtEveryCut) {
  const std::string body =
      ": keep-alive\n\n"
      "data: {\"id\":\"c\",\"choices\":[{\"index\":0,\"delta\":{\"content\":\"tok \"},\"finish_reason\":null}]}\n\n"
      "data: {\"choices\":[{\"delta\":{\"reasoning_content\":\"pens\u00e9\",\"con\\u0074ent\":\"Gr\xC3\xBC\xC3\x9F"
      "e \xF0\x9F\x98\x80\\n\\\"q\\\"\"}}]}\r\n\r\n"
      "data: {\"choices\":[{\"delta\":{\"content\":\"bad \xFF\xC3 byte\"}}]}\n\n"
      "data: not json\n"
      "data: {\"choices\":[{\"delta\":{\"content\":\"a\"},\"finish_reason\":\"stop\"}],"
      "\"usage\":{\"prompt_tokens\":7,\"completion_tokens\":2}}\n\n"
      "data: [DONE]\n\n";
  struct Run {
    std::vector<std::string> events;
    std::string summary;
    bool operator==(const Run&) const = default;
  };
  const auto decode = [](const std::vector<std::string_view>& parts) {
    Utf8Decoder utf8;
    SseLineFramer lines;
    OpenAiParser parser(false);
    ChatStreamState st;
    std::vector<LlmEvent> evs;
    const auto text = [&](std::string_view t) {
      for (const LineFrame& f : lines.push_text(t, "[DONE]")) parser.parse_frame(f, st, evs);
    };
    for (const auto part : parts) {
      // The decoder may hand back a view of the part: it is read before the
      // part goes, as the stream does with a body chunk.
      const std::string owned(part);
      text(utf8.push(owned));
    }
    text(utf8.finish());
    return Run{all(evs), st.diagnostics.summary_fields(StreamTermination::Done, {}, st.input_tokens, st.output_tokens).dump()};
  };
  const Run whole = decode({body});
  EXPECT_EQ(whole.events, (std::vector<std::string>{"text:tok ", "thinking:pensé", "text:Grüße 😀\n\"q\"",
                                                    "text:bad \xEF\xBF\xBD\xEF\xBF\xBD byte", "text:a",
                                                    "done:end_turn:7/2/0/0"}));
  EXPECT_NE(whole.summary.find(R"("invalid_json_frame_count":1)"), std::string::npos) << whole.summary;
  const std::string_view b = body;
  for (std::size_t i = 1; i < b.size(); ++i) {
    EXPECT_EQ(decode({b.substr(0, i), b.substr(i)}), whole) << "cut at " << i;
  }
  for (std::size_t n = 1; n <= 7; ++n) {
    std::vector<std::string_view> parts;
    for (std::size_t at = 0; at < b.size(); at += n) parts.push_back(b.substr(at, n));
    EXPECT_EQ(decode(parts), whole) << "parts of " << n;
  }
}

// The chat decoder reads the lines of a plain shape where they lie and
// frames the others one at a time; at every cut of the body that gives the
// events, counts and summary of framing every line (as it did before). The body has plain lines
// and lines that only look like one: other text (quotes, escapes, control
// characters, invalid UTF-8), other line ends, spaces the framer trims, other
// fields, a comment, a line split by the cut.
TEST(ChatDecoding, PlainLinesReadWhereTheyLieDecodeAsFramed) {
  const std::string before = R"(data: {"id":"c","object":"chat.completion.chunk","choices":[{"index":0,"delta":{"content":")";
  const std::string after = R"("},"finish_reason":null}]})";
  std::string body = ": keep-alive\n\n";
  for (const std::string t : {"tok ", "a", "", "tok", "x\\\"y", "\\u00e9", "caf\xC3\xA9", "\xFF", "\x01", "a\"b", "twelve bytes!",
                              "\xC3\xA9\\n", "\xC3\xA9\x01", "\xC3\xA9\\\"x"}) {
    body += before + t + after + "\n\n";
  }
  for (const std::string end : {"\r\n", " \n", "\xC2\xA0\n", "\n \n", "\n\r\n"}) body += before + "tok" + after + end;
  body += "  " + before.substr(0) + "lead" + after + "\n";
  body += before + "tok" + after + "x\n";
  body += before + "tok" + R"("},"finish_reason":"stop"}]})" + "\n";
  body += before + "tok" + after + "\n";
  body += "data: {\"choices\":[{\"delta\":{\"content\":\"other\"}}]}\n";
  body += before + "tok" + after + "\n" + before + "tok" + after + "\n";
  body += "data: [DONE]\n\n";
  struct Run {
    std::vector<std::string> events;
    std::string summary;
    bool operator==(const Run&) const = default;
  };
  // As the decoder frames a line, with its counts.
  const auto framed = [](SseLineFramer& lines, std::string_view t, ChatStreamState& st, std::vector<LlmEvent>& evs) {
    OpenAiParser parser(false);
    for (const LineFrame& f : lines.push_text(t, "[DONE]")) {
      bump(st.diagnostics.sse_frame_count);
      if (f.is_done) {
        st.diagnostics.done_seen = true;
      } else {
        bump(st.diagnostics.sse_data_frame_count);
      }
      parser.parse_frame(f, st, evs);
    }
  };
  // `batch`: as the stream decoder reads, each call stops once it has that
  // many more events and the next goes on with the rest.
  const auto decode = [&](const std::vector<std::string_view>& parts, bool quick, std::size_t batch = SIZE_MAX) {
    Utf8Decoder utf8;
    SseLineFramer lines;
    ChatStreamState st;
    std::vector<LlmEvent> evs;
    const auto text = [&](std::string_view t) {
      if (!quick) return framed(lines, t, st, evs);
      if (batch == SIZE_MAX) {
        (void)read_chat_text(t, lines, OpenAiParser(false), st, evs);
        return;
      }
      while (!t.empty()) {
        const ChatTextRead read = read_chat_text(t, lines, OpenAiParser(false), st, evs, evs.size() + batch);
        if (read.done) return;
        ASSERT_GT(read.used, 0u);
        t.remove_prefix(read.used);
      }
    };
    for (const auto part : parts) {
      const std::string owned(part);
      text(utf8.push(owned));
    }
    text(utf8.finish());
    return Run{all(evs), st.diagnostics.summary_fields(StreamTermination::Done, {}, st.input_tokens, st.output_tokens).dump()};
  };
  const std::string_view b = body;
  const Run whole = decode({b}, false);
  EXPECT_EQ(decode({b}, true), whole);
  EXPECT_GE(whole.events.size(), 20u);
  for (std::size_t i = 1; i < b.size(); ++i) {
    EXPECT_EQ(decode({b.substr(0, i), b.substr(i)}, true), whole) << "cut at " << i;
  }
  for (std::size_t n = 1; n <= 9; n += 4) {
    std::vector<std::string_view> parts;
    for (std::size_t at = 0; at < b.size(); at += n) parts.push_back(b.substr(at, n));
    EXPECT_EQ(decode(parts, true), whole) << "parts of " << n;
    for (const std::size_t batch : {1u, 3u}) {
      EXPECT_EQ(decode(parts, true, batch), whole) << "parts of " << n << ", batches of " << batch;
    }
  }
  for (const std::size_t batch : {1u, 2u, 5u, 64u}) EXPECT_EQ(decode({b}, true, batch), whole) << "batches of " << batch;
}

std::vector<std::uint8_t> aws_message(const std::string& payload, std::size_t header_len = 0) {
  const std::uint32_t total = static_cast<std::uint32_t>(16 + header_len + payload.size());
  std::vector<std::uint8_t> out;
  const auto put = [&](std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
  };
  put(total);
  put(static_cast<std::uint32_t>(header_len));
  put(0);
  out.insert(out.end(), header_len, 'h');
  out.insert(out.end(), payload.begin(), payload.end());
  put(0);
  return out;
}

TEST(AwsEventStream, MessagesAndTheirLimits) {
  auto empty = aws_message("");
  auto r = parse_aws_event(empty);
  ASSERT_TRUE(std::holds_alternative<AwsMessage>(r));
  EXPECT_EQ(std::get<AwsMessage>(r).size, 16u);
  EXPECT_FALSE(std::get<AwsMessage>(r).payload);
  EXPECT_TRUE(std::holds_alternative<AwsIncomplete>(parse_aws_event(std::span(empty).first(11))));
  auto full = aws_message("{}", 5);
  EXPECT_TRUE(std::holds_alternative<AwsIncomplete>(parse_aws_event(std::span(full).first(full.size() - 1))));
  auto m = std::get<AwsMessage>(parse_aws_event(full));
  EXPECT_EQ(std::string(m.payload->begin(), m.payload->end()), "{}");
  auto shorty = aws_message("");
  shorty[3] = 12;
  EXPECT_TRUE(std::holds_alternative<AwsMalformed>(parse_aws_event(shorty)));
}

TEST(AwsEventStream, BedrockPayloads) {
  const std::string inner = R"({"type":"content_block_delta","delta":{"type":"text_delta","text":"hé"}})";
  const std::string b64 = kalvex::base64::encode(std::span(reinterpret_cast<const std::uint8_t*>(inner.data()), inner.size()));
  const std::string ok = R"({"bytes":")" + b64 + R"("})";
  auto f = bedrock_payload_to_frame(std::span(reinterpret_cast<const std::uint8_t*>(ok.data()), ok.size()));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->data, inner);
  EXPECT_EQ(f->event, std::optional<std::string>("content_block_delta"));
  for (std::string bad : {std::string("{\"message\":\"x\"}"), std::string("nope"), std::string("{\"bytes\":\"@@\"}"),
                          std::string("{\"bytes\":\"bm90IGpzb24=\"}")}) {
    EXPECT_FALSE(bedrock_payload_to_frame(std::span(reinterpret_cast<const std::uint8_t*>(bad.data()), bad.size()))) << bad;
  }
}

TEST(ChatParser, ToolCallsReasoningUsageAndFinishReasons) {
  ChatStreamState st;
  OpenAiParser p(false);
  std::vector<LlmEvent> evs;
  const auto feed = [&](std::string data, bool done = false) {
    p.parse_frame(LineFrame{data, done}, st, evs);
  };
  feed(R"({"choices":[{"delta":{"reasoning_content":"think","content":"hi"}}]})");
  feed(R"({"choices":[{"delta":{"content":""}}]})");
  feed(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"c1","function":{"name":"Read","arguments":"{\"pa"}}]}}]})");
  feed(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":"th\":1}"}},{"index":2,"id":"c3","function":{"name":"X","arguments":"bad"}}]}}]})");
  feed(R"({"choices":[{"delta":{"tool_calls":[{"index":4294967295,"id":"huge"}]}}]})");
  feed("not json");
  feed(R"({"choices":[{"delta":{},"finish_reason":"tool_calls"}],"usage":{"prompt_tokens":100,"prompt_cache_hit_tokens":40,"completion_tokens":7}})");
  feed("[DONE]", true);
  EXPECT_EQ(all(evs), (std::vector<std::string>{"thinking:think", "text:hi", "tool:c1:Read:{\"path\":1}", "tool:::{}",
                                                "tool:c3:X:{}", "done:tool_use:140/7/0/0"}));
  EXPECT_EQ(st.diagnostics.invalid_json_frame_count, 1u);

  struct Case {
    std::string finish;
    bool with_call;
    std::vector<std::string> events;
  };
  for (const auto& c : std::vector<Case>{{"stop", false, {"done:end_turn:0/0/0/0"}},
                                         {"stop", true, {"tool:a:f:{}", "done:tool_use:0/0/0/0"}},
                                         {"length", true, {"done:max_tokens:0/0/0/0"}},
                                         {"content_filter", false, {}}}) {
    ChatStreamState s;
    std::vector<LlmEvent> got;
    std::vector<LlmEvent> call;
    if (c.with_call) p.parse_frame(LineFrame{R"({"choices":[{"delta":{"tool_calls":[{"id":"a","function":{"name":"f"}}]}}]})", false}, s, call);
    EXPECT_TRUE(call.empty());
    const std::string finish = R"({"choices":[{"delta":{},"finish_reason":")" + c.finish + R"("}]})";
    p.parse_frame(LineFrame{finish, false}, s, got);
    p.parse_frame(LineFrame{"[DONE]", true}, s, got);
    EXPECT_EQ(all(got), c.events) << c.finish;
  }
}

std::string describe_view(const ChatChunkView& v) {
  const auto text = [](const std::optional<std::string>& s) { return s ? "\"" + *s + "\"" : std::string("none"); };
  std::ostringstream o;
  o << "object=" << v.object << " top=" << v.output << v.output_text << v.type << v.delta_top
    << " usage=" << (v.usage != nullptr) << " choices=" << v.choices << v.choices_array << " count=" << v.choice_count
    << " first=" << v.first_object << " message=" << v.message << v.message_content << " text=" << v.text
    << " finish=" << v.finish << text(v.finish_reason) << " delta=" << v.delta << v.delta_object
    << " keys=" << v.reasoning << v.thinking << v.analysis << v.delta_output_text << " content=" << v.content
    << text(v.content_text) << " reasoning_content=" << v.reasoning_content << text(v.reasoning_text)
    << " tool_calls=" << (v.tool_calls != nullptr);
  return o.str();
}

// The quick scan reads a chunk as the full parse does, and hands back to it
// whatever it does not read itself.
TEST(ChatChunkScan, ReadsAsTheFullParseOrLeavesTheChunkToIt) {
  const std::vector<std::string> scanned = {
      R"({"id":"c","object":"chat.completion.chunk","created":1,"model":"m","choices":[{"index":0,"delta":{"role":"assistant","content":"tok "},"finish_reason":null}]})",
      R"( {"choices":[{"delta":{"content":"a\nb\u00e9\ud83d\ude00","x":[1,{"y":2.5}]},"finish_reason":"stop"},{"delta":{}},3]} )",
      R"({"choices":[{"text":"x","delta":{"reasoning":1,"thinking":[],"analysis":{},"output_text":"q","reasoning_content":"r","content":null},"finish_reason":7}]})",
      R"({"choices":[{"delta":{"con\u0074ent":"escaped key"},"finish_reason":"length"}],"a":{"b":{"c":[{"choices":1}]}}})",
      R"({"choices":[1]})",
      R"({"choices":[[{"delta":{"content":"x"}}]]})",
      R"({"choices":{"0":{"delta":{"content":"x"}}}})",
      R"({"choices":[]})",
      R"({"choices":[{"delta":1,"finish_reason":["stop"]}]})",
      R"({"choices":[{"delta":{"content":5,"reasoning_content":{}}}]})",
      R"({"type":1,"output":[],"delta":{"content":"top"},"output_text":2})",
      "{}",
  };
  for (const auto& c : scanned) {
    ChatChunkView quick;
    ASSERT_TRUE(scan_chat_chunk(c, quick)) << c;
    const auto doc = kalvex::json::parse(c);
    EXPECT_EQ(describe_view(quick), describe_view(ChatChunkView::of(doc))) << c;
  }
  const std::vector<std::string> left = {
      R"({"choices":[{"delta":{"content":"a"}}],"usage":{"prompt_tokens":3}})",
      R"({"choices":[{"delta":{"tool_calls":[{"index":0}]}}]})",
      R"({"choices":[{"message":{"content":"m"}}]})",
      R"({"choices":[{"delta":{"content":"a","content":"b"}}]})",  // the last one wins
      R"({"choices":[],"choices":[{"delta":{"content":"b"}}]})",
      R"([{"choices":[]}])", R"("text")", "", "{", R"({"a":1} x)", R"({"a":1}{})", R"({"a":1e999})",
      "\xEF\xBB\xBF{}",  // a byte order mark
      std::string(40, '[') + std::string(40, ']'),
  };
  for (const auto& c : left) {
    ChatChunkView quick;
    EXPECT_FALSE(scan_chat_chunk(c, quick)) << c;
  }
  // What it leaves is still read: the repeated key and the usage.
  ChatStreamState st;
  EXPECT_EQ(all(parse_chat_chunk(left[3], st, false)), std::vector<std::string>{"text:b"});
  parse_chat_chunk(left[0], st, false);
  EXPECT_EQ(st.input_tokens, 3u);
  EXPECT_EQ(st.diagnostics.valid_json_frame_count, 2u);
  parse_chat_chunk(left[9], st, false);
  EXPECT_EQ(st.diagnostics.invalid_json_frame_count, 1u);
}

// Read through the shape of the chunks before it, each chunk of a stream
// reads as the scan alone reads it: same answer, same view. The chunks keep
// the bytes around the text and put in its place what could change how the
// rest reads (quotes, escapes, control characters, invalid UTF-8), or change
// the bytes around it.
TEST(ChatChunkScan, TheShapeOfEarlierChunksReadsAsTheScan) {
  const std::string before = R"({"id":"c","object":"chat.completion.chunk","model":"m","choices":[{"index":0,"delta":{"content":")";
  const std::string after = R"("},"finish_reason":null}]})";
  const std::vector<std::string> texts = {
      "tok ", "", R"(caf\u00e9)", R"(\")", R"(a\\b)", R"(x\ny)", R"(\u0022)", "\xC3\xA9\xF0\x9F\x98\x80", "\xFF", "\xC3",
      R"(a")", R"("},"finish_reason":"stop"}]})", "\x01", " ", R"(tok"}}],"usage":{"prompt_tokens":1},"x":{"y":")",
      "content", R"(\"content\":\"x)",
  };
  std::vector<std::string> chunks;
  for (const auto& t : texts) chunks.push_back(before + t + after);
  chunks.push_back(before + "tok" + R"("},"finish_reason":"stop"}]})");
  chunks.push_back(R"({"id":"d")" + before.substr(9) + "tok" + after);
  chunks.push_back(before + "tok" + after + " ");
  chunks.push_back(R"({"choices":[{"delta":{"content":"tok"},"message":{"content":"tok"}}]})");
  chunks.push_back(R"({"choices":[{"delta":{"reasoning_content":"tok","content":"tok"}}]})");
  chunks.push_back(R"({"choices":[{"delta":{"reasoning_content":"tok","content":"tok"}}]})");
  chunks.push_back(R"({"choices":[{"delta":{"reasoning_content":"tok","content":"ok"}}]})");
  chunks.push_back(R"({"choices":[{"delta":{"content":"x"}},{"delta":{"content":"tok"}}]})");
  chunks.push_back(R"({"choices":[{"delta":{"content":"x"}},{"delta":{"content":"y"}}]})");
  // Every order of the chunks two by two: the first sets the shape the
  // second is read through.
  for (const auto& first : chunks) {
    for (const auto& second : chunks) {
      ChatChunkShape shape;
      ChatChunkView v1, v2;
      const bool read1 = scan_chat_chunk(first, v1, shape) != nullptr;
      const ChatChunkView* read2 = scan_chat_chunk(second, v2, shape);
      ChatChunkView alone;
      ASSERT_EQ(read2 != nullptr, scan_chat_chunk(second, alone)) << first << "\n" << second;
      if (read2) {
        EXPECT_EQ(describe_view(*read2), describe_view(alone)) << first << "\n" << second;
      }
      ChatChunkView first_alone;
      ASSERT_EQ(read1, scan_chat_chunk(first, first_alone)) << first;
    }
  }
  // And all in a row, each through what the ones before left.
  ChatChunkShape running;
  for (int pass = 0; pass < 2; ++pass) {
    for (const auto& c : chunks) {
      ChatChunkView scratch, alone;
      ChatChunkView* read = scan_chat_chunk(c, scratch, running);
      ASSERT_EQ(read != nullptr, scan_chat_chunk(c, alone)) << c;
      if (read) {
        EXPECT_EQ(describe_view(*read), describe_view(alone)) << c;
        // As the chunk parser does, which moves the texts out.
        read->content_text.reset();
        read->reasoning_text.reset();
      }
    }
  }
  // A plain chunk is the shape: the next of its kind is read through it.
  ChatChunkShape shape;
  ChatChunkView v;
  ASSERT_TRUE(scan_chat_chunk(chunks[0], v, shape) != nullptr);
  EXPECT_TRUE(shape.known);
  EXPECT_EQ(shape.before, before);
  EXPECT_EQ(shape.after, after);
}

// A stream parsed with the shapes its chunks leave gives the events, counts
// and state it gives when each chunk is read with no shape at all. Plain
// content chunks (the bulk of a stream) are among them, so are chunks that
// look like one but end it, reason, count usage or call tools.
TEST(ChatParser, ChunksReadThroughTheirShapeParseAsWithout) {
  const std::string before = R"({"id":"c","object":"chat.completion.chunk","choices":[{"index":0,"delta":{"content":")";
  const std::string after = R"("},"finish_reason":null}]})";
  std::vector<std::string> chunks;
  for (const std::string t : {"tok ", "", " ", "\n", "\"", "\xC3\xA9", "\xFF", "a\"b", "tok\"},\"finish_reason\":\"stop\"}]})",
                              "twelve bytes", "\x01", "x\\\"y"}) {
    chunks.push_back(before + t + after);
  }
  chunks.push_back(before + "tok" + R"("},"finish_reason":"stop"}]})");
  chunks.push_back(before + "tok" + R"("},"finish_reason":"length"}]})");
  chunks.push_back(R"({"choices":[{"delta":{"content":"tok"}}]})");
  chunks.push_back(R"({"choices":[{"delta":{"content":"tok"}}],"usage":{"prompt_tokens":4,"completion_tokens":2}})");
  chunks.push_back(R"({"choices":[{"delta":{"reasoning_content":"hm","content":"tok"}}]})");
  chunks.push_back(R"({"choices":[{"delta":{"content":"tok","tool_calls":[{"index":0,"id":"c1","function":{"name":"Read","arguments":"{}"}}]}}]})");
  chunks.push_back(R"({"choices":[{"delta":{"content":"tok"}},{"delta":{"content":"x"}}]})");
  chunks.push_back(R"({"choices":[],"x":{"content":"tok"}})");
  chunks.push_back(R"({"choices":[{"delta":{"content":"tok"},"text":"t"}]})");
  chunks.push_back(R"({"type":"t","choices":[{"delta":{"content":"tok"}}]})");
  const auto state_of = [](const ChatStreamState& st, const std::vector<LlmEvent>& evs) {
    std::string s = st.diagnostics.summary_fields(StreamTermination::Done, {}, st.input_tokens, st.output_tokens).dump();
    for (const auto& e : all(evs)) s += "\n" + e;
    s += "\npending=" + (st.pending ? describe(*st.pending) : std::string("none"));
    return s + " calls=" + std::to_string(st.tool_calls.size());
  };
  const auto both = [&](const std::vector<std::string>& stream) {
    ChatStreamState shaped, bare;
    std::vector<LlmEvent> a, b;
    for (const auto& c : stream) {
      parse_chat_chunk(c, shaped, false, a);
      bare.shape = ChatChunkShape{};
      parse_chat_chunk(c, bare, false, b);
    }
    EXPECT_EQ(state_of(shaped, a), state_of(bare, b)) << ::testing::PrintToString(stream);
  };
  for (const auto& first : chunks) {
    for (const auto& second : chunks) both({first, second, second});
  }
  std::vector<std::string> row = chunks;
  row.insert(row.end(), chunks.begin(), chunks.end());
  both(row);
}

TEST(ChatParser, GeneratedIdsDifferWithinOneStream) {
  ChatStreamState st;
  auto evs = parse_chat_chunk(
      R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"name":"a"}},{"index":1,"function":{"name":"b"}}]},"finish_reason":"tool_calls"}]})",
      st, true);
  ASSERT_EQ(evs.size(), 2u);
  const auto& a = std::get<ToolCall>(evs[0]).id;
  const auto& b = std::get<ToolCall>(evs[1]).id;
  EXPECT_TRUE(a.starts_with("call_"));
  EXPECT_EQ(a.size(), 21u);
  EXPECT_NE(a, b);
}

TEST(AnthropicParser, BlocksUsageAndErrors) {
  AnthropicStreamState st;
  std::vector<LlmEvent> evs;
  const auto feed = [&](std::string_view ev, std::string_view data) {
    auto x = parse_sse_data(ev, data, st);
    evs.insert(evs.end(), x.begin(), x.end());
  };
  feed("message_start", R"({"message":{"usage":{"input_tokens":12,"cache_creation_input_tokens":3,"cache_read_input_tokens":5}}})");
  feed("content_block_start", R"({"content_block":{"type":"thinking","thinking":"ignored"}})");
  feed("content_block_delta", R"({"delta":{"type":"thinking_delta","thinking":"hm"}})");
  feed("content_block_delta", R"({"delta":{"type":"signature_delta","signature":"sig"}})");
  feed("content_block_stop", "{}");
  feed("content_block_start", R"({"content_block":{"type":"text","text":"ignored"}})");
  feed("content_block_delta", R"({"delta":{"type":"text_delta","text":""}})");
  feed("content_block_delta", R"({"delta":{"type":"text_delta","text":"hi"}})");
  feed("content_block_stop", "{}");
  feed("content_block_start", R"({"content_block":{"type":"tool_use","id":"toolu_1","name":"Read"}})");
  feed("content_block_delta", R"({"delta":{"type":"input_json_delta","partial_json":"{\"a\":"}})");
  feed("content_block_delta", R"({"delta":{"type":"input_json_delta","partial_json":"[1]}"}})");
  feed("content_block_stop", "{}");
  feed("content_block_start", R"({"content_block":{"type":"tool_use","id":"toolu_2","name":"X"}})");
  feed("content_block_stop", "{}");
  feed("error", R"({"error":{"type":"overloaded"}})");
  feed("", R"({"type":"ping"})");
  feed("message_delta", R"({"delta":{"stop_reason":"tool_use"},"usage":{"output_tokens":7}})");
  feed("message_delta", R"({"delta":{"stop_reason":"stop_sequence"},"usage":{}})");
  EXPECT_EQ(all(evs), (std::vector<std::string>{"thinking:hm", "signature:sig", "text:", "text:hi",
                                                "tool:toolu_1:Read:{\"a\":[1]}", "tool:toolu_2:X:{}",
                                                "error:Unknown API error", "done:tool_use:12/7/3/5",
                                                "done:end_turn:12/0/3/5"}));
}

TEST(ResponsesParser, ItemsTerminalsAndErrors) {
  ResponsesStreamState st;
  std::vector<LlmEvent> evs;
  const auto feed = [&](std::string_view data) {
    auto x = parse_responses_chunk(data, st);
    evs.insert(evs.end(), x.begin(), x.end());
  };
  const std::string call = R"({"id":"fc_1","type":"function_call","call_id":"c1","name":"Read","arguments":"{\"p\":1}"})";
  feed(R"({"type":"response.output_text.delta","delta":"hi"})");
  feed(R"({"type":"response.output_text.delta","delta":""})");
  feed(R"({"type":"response.reasoning_summary_text.delta","delta":"th"})");
  feed(R"({"type":"response.output_item.done","item":)" + call + "}");
  feed(R"({"type":"response.completed","response":{"output":[)" + call +
       R"(,{"type":"reasoning","summary":[]},{"type":"function_call","name":"nocall"}],"usage":{"input_tokens":50,"output_tokens":9,"input_tokens_details":{"cached_tokens":20}}}})");
  EXPECT_TRUE(st.terminal);
  EXPECT_EQ(all(evs), (std::vector<std::string>{
                          "text:hi", "thinking:th",
                          "tool:c1:Read:{\"p\":1}:{\"openai_responses\":{\"function_call\":" + kalvex::json::parse(call).dump() + "}}",
                          "item:openai_responses:{\"summary\":[],\"type\":\"reasoning\"}", "done:tool_use:50/9/0/20"}));
  struct Case {
    std::string data;
    std::string event;
  };
  for (const auto& c : std::vector<Case>{
           {R"({"type":"response.incomplete","response":{"incomplete_details":{"reason":"max_output_tokens"}}})", "done:max_tokens:0/0/0/0"},
           {R"({"type":"response.incomplete","response":{"incomplete_details":{"reason":"content_filter"}}})", "error:OpenAI response incomplete: content_filter"},
           {R"({"type":"response.incomplete","response":{}})", "error:OpenAI response incomplete: unknown"},
           {R"({"type":"response.failed","response":{"error":{"message":"boom"}}})", "error:boom"},
           {R"({"type":"response.failed","response":{}})", "error:OpenAI response failed"},
           {R"({"type":"error","message":"m"})", "error:m"},
           {R"({"type":"error"})", "error:OpenAI Responses stream error"}}) {
    ResponsesStreamState s;
    EXPECT_EQ(all(parse_responses_chunk(c.data, s)), std::vector<std::string>{c.event}) << c.data;
    EXPECT_TRUE(s.terminal);
  }
}

// Arguments `levels` deep, the object around them counting as one.
std::string nested_arguments(std::size_t levels) {
  return "{\"a\":" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
}

// Each family takes arguments nested as deep as a vendor's JSON may be and
// refuses the answer with one error past that, running none of its calls; a
// chunk nested too deep is skipped as one that does not parse.
TEST(VendorJson, ToolArgumentsPastTheDepthLimitRefuseTheAnswer) {
  const auto quoted = [](const std::string& text) { return kalvex::json(text).dump(); };
  const auto chat = [&](const std::string& args) {
    ChatStreamState st;
    std::vector<LlmEvent> evs;
    OpenAiParser p(false);
    p.parse_frame(LineFrame{R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"ok","function":{"name":"Read","arguments":"{}"}},)"
                                R"({"index":1,"id":"c2","function":{"name":"Read","arguments":)" + quoted(args) + "}}]}}]}", false},
                  st, evs);
    p.parse_frame(LineFrame{R"({"choices":[{"delta":{},"finish_reason":"tool_calls"}]})", false}, st, evs);
    return evs;
  };
  const auto anthropic = [&](const std::string& args) {
    AnthropicStreamState st;
    std::vector<LlmEvent> evs;
    for (const auto& [ev, data] : std::vector<std::pair<std::string, std::string>>{
             {"content_block_start", R"({"content_block":{"type":"tool_use","id":"c2","name":"Read"}})"},
             {"content_block_delta", R"({"delta":{"type":"input_json_delta","partial_json":)" + quoted(args) + "}}"},
             {"content_block_stop", "{}"}}) {
      auto x = parse_sse_data(ev, data, st);
      evs.insert(evs.end(), x.begin(), x.end());
    }
    return evs;
  };
  const auto responses = [&](const std::string& args) {
    ResponsesStreamState st;
    return parse_responses_chunk(R"({"type":"response.output_item.done","item":{"id":"fc","type":"function_call","call_id":"c2","name":"Read","arguments":)" +
                                     quoted(args) + "}}",
                                 st);
  };
  const std::string refused =
      "error:The model called tool 'Read' with arguments nested deeper than 128 levels; the call was not run.";
  struct Family {
    const char* name;
    std::function<std::vector<LlmEvent>(const std::string&)> run;
  };
  for (const auto& f : std::vector<Family>{{"chat", chat}, {"anthropic", anthropic}, {"responses", responses}}) {
    SCOPED_TRACE(f.name);
    const auto at_limit = all(f.run(nested_arguments(kMaxVendorJsonDepth)));
    ASSERT_FALSE(at_limit.empty());
    EXPECT_NE(at_limit.back().find("tool:c2:Read:{\"a\":[["), std::string::npos) << at_limit.back();
    for (const std::size_t levels : {kMaxVendorJsonDepth + 1, kalvex::kMaxJsonDepth + 1, std::size_t{100000}}) {
      EXPECT_EQ(all(f.run(nested_arguments(levels))), std::vector<std::string>{refused}) << levels;
    }
  }

  ChatStreamState st;
  const std::string deep_chunk = R"({"choices":[{"delta":{"content":"lost"},"x":)" + nested_arguments(100000) + "}]}";
  EXPECT_TRUE(parse_chat_chunk(deep_chunk, st, false).empty());
  EXPECT_EQ(st.diagnostics.invalid_json_frame_count, 1u);
  EXPECT_TRUE(parse_vendor_json(nested_arguments(100000)).is_discarded());
  EXPECT_TRUE(parse_vendor_json(nested_arguments(kMaxVendorJsonDepth + 1)).is_discarded());
  EXPECT_FALSE(parse_vendor_json(nested_arguments(kMaxVendorJsonDepth)).is_discarded());
  EXPECT_EQ(parse_vendor_json(R"({"k":1,"k":2})"), kalvex::json({{"k", 2}}));
}

TEST(ChatDiagnostics, Verdicts) {
  struct Case {
    std::vector<std::string> chunks;
    StreamTermination termination;
    bool done_seen;
    std::vector<bool> verdicts;  // empty_answer, incomplete, malformed, unexpected
  };
  const std::vector<Case> cases = {
      {{R"({"choices":[{"delta":{"content":"hi"},"finish_reason":"stop"}]})"}, StreamTermination::Done, true, {false, false, false, false}},
      {{R"({"choices":[{"delta":{"reasoning_content":"x"},"finish_reason":"stop"}]})"}, StreamTermination::Done, true, {true, false, false, false}},
      {{R"({"choices":[{"delta":{"content":" \n"},"finish_reason":"stop"}]})"}, StreamTermination::Eof, false, {true, true, false, false}},
      {{R"({"choices":[{"delta":{"content":"a"},"finish_reason":"content_filter"}]})", R"({"choices":[{"delta":{},"finish_reason":null}]})", "{"},
       StreamTermination::Done, true, {false, false, true, true}},
      {{"{"}, StreamTermination::ConsumerDropped, false, {false, false, false, false}},
  };
  for (const auto& c : cases) {
    ChatStreamState st;
    for (const auto& ch : c.chunks) parse_chat_chunk(ch, st, false);
    st.diagnostics.done_seen = c.done_seen;
    auto f = st.diagnostics.summary_fields(c.termination, std::chrono::milliseconds(5), 1, 2);
    EXPECT_EQ((std::vector<bool>{f["empty_answer"], f["incomplete_stream"], f["malformed_json"], f["unexpected_finish_reason"]}),
              c.verdicts) << c.chunks[0];
    EXPECT_EQ(f["duration_ms"], 5);
  }
  OpenAiStreamDiagnostics d;
  d.observe_response(200, {{"X-Request-Id", "r\xC3\xA9"}, {"request-id", "req_2"}});
  EXPECT_EQ(d.request_id, std::optional<std::string>("req_2"));
  d.observe_response(200, {});
  EXPECT_EQ(d.summary_fields(StreamTermination::Eof, {}, 0, 0)["request_id"], "none");
}

// A stream's summary is a debug record, or a warning when the stream went
// wrong (here: cut off before its end); it is left out only where its level
// is not kept, and what is written is the whole summary.
TEST(StreamSummary, IsADebugRecordOrAWarningLeftOutOnlyWhereItsLevelIsNotKept) {
  using kalvex::log::Level;
  struct Case {
    const char* what;
    bool whole;
    Level kept_from;
    std::optional<Level> written;
  };
  const std::vector<Case> cases = {
      {"a whole stream, debug kept", true, Level::trace, Level::debug},
      {"a whole stream, from info on", true, Level::info, std::nullopt},
      {"a cut stream, debug kept", false, Level::trace, Level::warn},
      {"a cut stream, from info on", false, Level::info, Level::warn},
      {"a cut stream, only errors", false, Level::error, std::nullopt},
  };
  for (const auto& c : cases) {
    ChatStreamState st;
    std::vector<LlmEvent> evs;
    parse_chat_chunk(R"({"choices":[{"delta":{"content":"hi"},"finish_reason":"stop"}]})", st, false, evs);
    st.diagnostics.done_seen = c.whole;
    const auto termination = c.whole ? StreamTermination::Done : StreamTermination::Eof;
    kalvex::testkit::LogCapture logs(c.kept_from);
    st.diagnostics.emit_summary(termination, {}, 3, 4);
    const auto got = logs.with_message("provider stream response shape");
    if (!c.written) {
      EXPECT_TRUE(got.empty()) << c.what;
      continue;
    }
    ASSERT_EQ(got.size(), 1u) << c.what;
    EXPECT_EQ(got[0].level, *c.written) << c.what;
    EXPECT_EQ(got[0].target, "kalvex_providers") << c.what;
    EXPECT_EQ(got[0].fields, st.diagnostics.summary_fields(termination, {}, 3, 4)) << c.what;
  }
}

}  // namespace
