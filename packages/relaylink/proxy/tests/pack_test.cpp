// Framed tunnel messages: the exact bytes written, reading by type name and
// into a given record, member names without regard to case, the length
// prefix's limits, deadlines, and a read that never takes more than its frame.
#include <gtest/gtest.h>

#include "kalvex-testing/run_coroutine.hpp"
#include "memory_conn.hpp"
#include "relaylink/proxy/pack.hpp"

namespace {

using namespace relaylink::proxy;
using relaylink::testing::frame;
using relaylink::testing::MemoryConn;
using kalvex::testkit::run_coroutine;
using std::chrono::milliseconds;

TEST(TunnelFrames, StartProxyRespIsThe52ByteBodyBehindItsPrefix) {
  MemoryConn conn;
  auto r = run_coroutine(write_msg(conn, StartProxyResp{true}, kIoTimeout));
  ASSERT_TRUE(r) << r.error().text;
  const std::string body = R"({"Type":"StartProxyResp","Payload":{"Success":true}})";
  ASSERT_EQ(body.size(), 52u);
  ASSERT_EQ(conn.writes().size(), 2u);  // the prefix, then the body
  EXPECT_EQ(conn.writes()[0], std::string("\x34\x00\x00\x00", 4));
  EXPECT_EQ(conn.writes()[1], body);
}

TEST(TunnelFrames, EveryTypeIsWrittenWithAllItsFieldsAndReadBack) {
  struct Case {
    Message message;
    std::string body;
  };
  const std::vector<Case> cases{
      {Auth{"id", "tok"}, R"({"Type":"Auth","Payload":{"ControlId":"id","Token":"tok"}})"},
      {AuthResp{}, R"({"Type":"AuthResp","Payload":{"Error":""}})"},
      {ReqHop{"c", "t"}, R"({"Type":"ReqHop","Payload":{"ControlId":"c","TargetAddr":"t"}})"},
      {HopResp{"e"}, R"({"Type":"HopResp","Payload":{"Error":"e"}})"},
      {ReqPush{"t", "p"}, R"({"Type":"ReqPush","Payload":{"TargetControlId":"t","Payload":"p"}})"},
      {PushResp{}, R"({"Type":"PushResp","Payload":{"Error":""}})"},
      {ReqStop{"c"}, R"({"Type":"ReqStop","Payload":{"ControlId":"c"}})"},
      {StopResp{}, R"({"Type":"StopResp","Payload":{"Error":""}})"},
      {ReqBackup{"a"}, R"({"Type":"ReqBackup","Payload":{"Addr":"a"}})"},
      {BackupResp{}, R"({"Type":"BackupResp","Payload":{"Error":""}})"},
      {StartProxy{"127.0.0.1:80"}, R"({"Type":"StartProxy","Payload":{"TargetAddr":"127.0.0.1:80"}})"},
      {StartProxyResp{false}, R"({"Type":"StartProxyResp","Payload":{"Success":false}})"},
      {ReqHip{"t", "c", "1.2.3.4:5", std::nullopt},
       R"({"Type":"ReqHip","Payload":{"TargetControlId":"t","ControlId":"c","Addr":"1.2.3.4:5","Addrs":null}})"},
      {HipResp{"", "a:1", std::vector<std::string>{"b:1", "[fe80::1]:1"}},
       R"({"Type":"HipResp","Payload":{"Error":"","Addr":"a:1","Addrs":["b:1","[fe80::1]:1"]}})"},
      {HipResp{"", "", std::vector<std::string>{}}, R"({"Type":"HipResp","Payload":{"Error":"","Addr":"","Addrs":[]}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(pack(c.message), c.body);
    MemoryConn conn(frame(c.body));
    auto got = run_coroutine(read_msg(conn, kIoTimeout));
    ASSERT_TRUE(got) << got.error().text;
    EXPECT_EQ(*got, c.message);
  }
}

TEST(TunnelFrames, ReqHopIsReadAsItsOwnTypeAndAnUnknownNameIsRefused) {
  MemoryConn known(frame(R"({"Type":"ReqHop","Payload":{"ControlId":"peer","TargetAddr":"x:1"}})"));
  auto hop = run_coroutine(read_msg(known, kIoTimeout));
  ASSERT_TRUE(hop) << hop.error().text;
  ASSERT_TRUE(std::holds_alternative<ReqHop>(*hop));
  EXPECT_EQ(std::get<ReqHop>(*hop).control_id, "peer");

  MemoryConn unknown(frame(R"({"Type":"ReqTeleport","Payload":{}})"));
  auto bad = run_coroutine(read_msg(unknown, kIoTimeout));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, ErrorKind::Unsupported);
  EXPECT_EQ(bad.error().text, "unsupported message type ReqTeleport");
}

TEST(TunnelFrames, MemberNamesMatchWithoutCaseAndUnknownOnesAreIgnored) {
  MemoryConn conn(frame(R"({"type":"Auth","PAYLOAD":{"controlid":"abc","tOkEn":"t","Extra":[1,2]}})"));
  auto got = run_coroutine(read_msg(conn, kIoTimeout));
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_EQ(std::get<Auth>(*got), (Auth{"abc", "t"}));
}

TEST(TunnelFrames, ReadIntoTakesThePayloadWhateverTheTypeSays) {
  MemoryConn conn(frame(pack(Auth{"someone", "secret"})));
  Message record = AuthResp{"kept unless the payload says otherwise"};
  auto r = run_coroutine(read_msg_into(conn, record, kIoTimeout));
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(std::get<AuthResp>(record).error, "kept unless the payload says otherwise");

  MemoryConn refusal(frame(R"({"Type":"Auth","Payload":{"ControlId":"x","error":"duplicate"}})"));
  Message resp = AuthResp{};
  ASSERT_TRUE(run_coroutine(read_msg_into(refusal, resp, kIoTimeout)));
  EXPECT_EQ(std::get<AuthResp>(resp).error, "duplicate");
}

TEST(TunnelFrames, BodiesTheReaderCannotTakeAreJsonErrors) {
  for (const std::string body : {R"(not json)", R"([1,2])", R"({"Type":"Auth","Payload":{"ControlId":5}})",
                                 R"({"Type":"StartProxyResp","Payload":{"Success":"yes"}})",
                                 R"({"Type":"HipResp","Payload":{"Addrs":[1]}})", R"({"Type":"Auth"})",
                                 R"({"Type":"Auth","Payload":"text"})"}) {
    SCOPED_TRACE(body);
    MemoryConn conn(frame(body));
    auto got = run_coroutine(read_msg(conn, kIoTimeout));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, ErrorKind::Json);
  }
}

TEST(TunnelFrames, LengthPrefixesOutsideTheLimitsFailBeforeAnyBodyIsRead) {
  struct Case {
    std::string prefix;
    ErrorKind kind;
  };
  const std::uint32_t over = kMaxFrameBody + 1;
  const std::vector<Case> cases{
      {std::string("\xff\xff\xff\xff", 4), ErrorKind::Protocol},
      {std::string("\x00\x00\x00\x80", 4), ErrorKind::Protocol},  // INT32_MIN
      {std::string{char(over & 0xff), char((over >> 8) & 0xff), char((over >> 16) & 0xff), char(over >> 24)},
       ErrorKind::TooLarge},
  };
  for (const auto& c : cases) {
    MemoryConn conn(c.prefix + std::string(64, 'x'));
    auto got = run_coroutine(read_msg(conn, kIoTimeout));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, c.kind) << got.error().text;
    EXPECT_EQ(conn.consumed(), 4u);
  }
}

TEST(TunnelFrames, AShortFrameReturnsTheStreamsError) {
  const std::string whole = frame(pack(Auth{"a", "b"}));
  for (std::size_t cut : {std::size_t(0), std::size_t(2), std::size_t(4), whole.size() - 1}) {
    SCOPED_TRACE(cut);
    MemoryConn conn(whole.substr(0, cut));
    auto got = run_coroutine(read_msg(conn, kIoTimeout));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, cut == 0 ? ErrorKind::Eof : ErrorKind::Io) << got.error().text;
  }
}

TEST(TunnelFrames, AReadTakesExactlyItsFrameAndLeavesTheRestUnread) {
  const std::string first = frame(pack(StartProxy{"ignored:1"}));
  MemoryConn conn(first + "piped bytes", 1000);
  auto got = run_coroutine(read_msg(conn, kIoTimeout));
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_EQ(conn.consumed(), first.size());
  std::string rest(11, '\0');
  auto r = run_coroutine(read_full(conn, std::as_writable_bytes(std::span(rest))));
  ASSERT_TRUE(r);
  EXPECT_EQ(rest, "piped bytes");
}

TEST(TunnelFrames, APositiveLimitSetsADeadlineThatStaysAndZeroSetsNone) {
  const std::string f = frame(pack(AuthResp{}));
  MemoryConn conn(f + f + f);
  const auto before = Clock::now();
  ASSERT_TRUE(run_coroutine(read_msg(conn, milliseconds(1500))));
  ASSERT_EQ(conn.read_deadlines().size(), 1u);  // set once, never cleared
  ASSERT_TRUE(conn.read_deadlines()[0]);
  EXPECT_GE(*conn.read_deadlines()[0], before + milliseconds(1500));
  EXPECT_LE(*conn.read_deadlines()[0], Clock::now() + milliseconds(1500));

  ASSERT_TRUE(run_coroutine(read_msg(conn, milliseconds(0))));
  Message into = AuthResp{};
  ASSERT_TRUE(run_coroutine(read_msg_into(conn, into, milliseconds(-5))));
  EXPECT_EQ(conn.read_deadlines().size(), 1u);

  ASSERT_TRUE(run_coroutine(write_msg(conn, AuthResp{}, milliseconds(0))));
  EXPECT_TRUE(conn.write_deadlines().empty());
  ASSERT_TRUE(run_coroutine(write_msg(conn, AuthResp{}, kIoTimeout)));
  EXPECT_EQ(conn.write_deadlines().size(), 1u);
}

TEST(TunnelFrames, TheTypeTableKnowsExactlyTheFourteenNames) {
  int known = 0;
  for (const char* name : {"Auth", "AuthResp", "ReqHop", "HopResp", "ReqPush", "PushResp", "ReqStop", "StopResp",
                           "ReqBackup", "BackupResp", "StartProxy", "StartProxyResp", "ReqHip", "HipResp"}) {
    auto m = new_message(name);
    ASSERT_TRUE(m) << name;
    EXPECT_EQ(type_name(*m), name);
    ++known;
  }
  EXPECT_EQ(known, 14);
  EXPECT_FALSE(new_message("auth"));  // type names are exact
  EXPECT_FALSE(new_message(""));
}

}  // namespace
