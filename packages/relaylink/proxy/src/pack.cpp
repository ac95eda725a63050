// The envelope codec. JSON comes straight from nlohmann here: this library
// links nothing of the server, so not its shared JSON instantiation either,
// and this is its only unit that reads or writes JSON.
#include "relaylink/proxy/pack.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cstring>
#include <type_traits>

namespace relaylink::proxy {
namespace {

using ojson = nlohmann::ordered_json;
using StringList = std::optional<std::vector<std::string>>;

// One field of a record: its JSON name and where it lives.
template <class F>
struct Field {
  std::string_view name;
  F* value;
};

// Calls fn(Field) for every field of `m`, in the written order.
template <class M, class Fn>
void for_fields(M& m, Fn&& fn) {
  using T = std::remove_const_t<M>;
  if constexpr (std::is_same_v<T, Auth>) {
    fn(Field{"ControlId", &m.control_id}), fn(Field{"Token", &m.token});
  } else if constexpr (std::is_same_v<T, AuthResp> || std::is_same_v<T, HopResp> || std::is_same_v<T, PushResp> ||
                       std::is_same_v<T, StopResp> || std::is_same_v<T, BackupResp>) {
    fn(Field{"Error", &m.error});
  } else if constexpr (std::is_same_v<T, ReqHop>) {
    fn(Field{"ControlId", &m.control_id}), fn(Field{"TargetAddr", &m.target_addr});
  } else if constexpr (std::is_same_v<T, ReqPush>) {
    fn(Field{"TargetControlId", &m.target_control_id}), fn(Field{"Payload", &m.payload});
  } else if constexpr (std::is_same_v<T, ReqStop>) {
    fn(Field{"ControlId", &m.control_id});
  } else if constexpr (std::is_same_v<T, ReqBackup>) {
    fn(Field{"Addr", &m.addr});
  } else if constexpr (std::is_same_v<T, StartProxy>) {
    fn(Field{"TargetAddr", &m.target_addr});
  } else if constexpr (std::is_same_v<T, StartProxyResp>) {
    fn(Field{"Success", &m.success});
  } else if constexpr (std::is_same_v<T, ReqHip>) {
    fn(Field{"TargetControlId", &m.target_control_id}), fn(Field{"ControlId", &m.control_id});
    fn(Field{"Addr", &m.addr}), fn(Field{"Addrs", &m.addrs});
  } else if constexpr (std::is_same_v<T, HipResp>) {
    fn(Field{"Error", &m.error}), fn(Field{"Addr", &m.addr}), fn(Field{"Addrs", &m.addrs});
  } else {
    static_assert(sizeof(T) == 0, "a message type without its field table");
  }
}

constexpr std::array<std::string_view, std::variant_size_v<Message>> kTypeNames{
    "Auth",      "AuthResp",   "ReqHop",     "HopResp",        "ReqPush", "PushResp", "ReqStop",
    "StopResp",  "ReqBackup",  "BackupResp", "StartProxy", "StartProxyResp", "ReqHip",  "HipResp"};

template <std::size_t... I>
std::array<Message, sizeof...(I)> make_prototypes(std::index_sequence<I...>) {
  return {Message(std::in_place_index<I>)...};
}
// `TypeMap`, filled before main and only read afterwards.
const std::array<Message, std::variant_size_v<Message>> kPrototypes =
    make_prototypes(std::make_index_sequence<std::variant_size_v<Message>>{});

bool ascii_iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

std::string_view json_kind(const ojson& v) {
  switch (v.type()) {
    case ojson::value_t::null: return "null";
    case ojson::value_t::boolean: return "bool";
    case ojson::value_t::string: return "string";
    case ojson::value_t::array: return "array";
    case ojson::value_t::object: return "object";
    default: return "number";
  }
}

Error type_error(const ojson& v, std::string_view field, std::string_view type, std::string_view want) {
  return {ErrorKind::Json, "json: cannot unmarshal " + std::string(json_kind(v)) + " into field " + std::string(type) +
                               "." + std::string(field) + " of type " + std::string(want)};
}

// A null leaves a text or a flag as it was and empties a list.
Result<void> decode_field(const ojson& v, std::string_view type, std::string_view name, std::string* out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return std::unexpected(type_error(v, name, type, "string"));
  *out = v.get<std::string>();
  return {};
}
Result<void> decode_field(const ojson& v, std::string_view type, std::string_view name, bool* out) {
  if (v.is_null()) return {};
  if (!v.is_boolean()) return std::unexpected(type_error(v, name, type, "bool"));
  *out = v.get<bool>();
  return {};
}
Result<void> decode_field(const ojson& v, std::string_view type, std::string_view name, StringList* out) {
  if (v.is_null()) {
    out->reset();
    return {};
  }
  if (!v.is_array()) return std::unexpected(type_error(v, name, type, "[]string"));
  std::vector<std::string> list;
  list.reserve(v.size());
  for (const auto& item : v) {
    if (!item.is_string()) return std::unexpected(type_error(item, name, type, "string"));
    list.push_back(item.get<std::string>());
  }
  *out = std::move(list);
  return {};
}

void encode_field(ojson& obj, std::string_view name, const std::string* v) { obj[std::string(name)] = *v; }
void encode_field(ojson& obj, std::string_view name, const bool* v) { obj[std::string(name)] = *v; }
void encode_field(ojson& obj, std::string_view name, const StringList* v) {
  if (*v) {
    obj[std::string(name)] = **v;
  } else {
    obj[std::string(name)] = nullptr;
  }
}

template <class M>
Result<void> decode_record(const ojson& payload, M& record, std::string_view type) {
  if (payload.is_null()) return {};
  if (!payload.is_object())
    return fail(ErrorKind::Json,
                "json: cannot unmarshal " + std::string(json_kind(payload)) + " into a " + std::string(type) + " payload");
  for (auto it = payload.begin(); it != payload.end(); ++it) {
    Result<void> r;
    bool matched = false;
    for_fields(record, [&](auto field) {
      if (matched || !ascii_iequal(field.name, it.key())) return;
      matched = true;
      r = decode_field(it.value(), type, field.name, field.value);
    });
    if (!r) return r;
  }
  return {};
}

// The envelope's two members, found without regard to case as the records'
// are; later duplicates win.
struct Envelope {
  std::string type;
  const ojson* payload = nullptr;
};

Result<Envelope> decode_envelope(const ojson& doc) {
  if (!doc.is_object())
    return fail(ErrorKind::Json, "json: cannot unmarshal " + std::string(json_kind(doc)) + " into the message envelope");
  Envelope env;
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    if (ascii_iequal(it.key(), "Type")) {
      if (it.value().is_null()) continue;
      if (!it.value().is_string()) return std::unexpected(type_error(it.value(), "Type", "envelope", "string"));
      env.type = it.value().get<std::string>();
    } else if (ascii_iequal(it.key(), "Payload")) {
      env.payload = &it.value();
    }
  }
  return env;
}

Result<ojson> parse_body(std::string_view body) {
  ojson doc = ojson::parse(body.begin(), body.end(), nullptr, false);
  if (doc.is_discarded()) return fail(ErrorKind::Json, "json: the frame body is not valid JSON");
  return doc;
}

Result<void> decode_payload(const Envelope& env, Message& record) {
  const std::string_view type = type_name(record);
  if (!env.payload) return fail(ErrorKind::Json, "json: the envelope has no Payload");
  return std::visit([&](auto& r) { return decode_record(*env.payload, r, type); }, record);
}

}  // namespace

std::string_view type_name(const Message& message) { return kTypeNames[message.index()]; }

std::optional<Message> new_message(std::string_view type) {
  for (std::size_t i = 0; i < kTypeNames.size(); ++i)
    if (kTypeNames[i] == type) return kPrototypes[i];
  return std::nullopt;
}

std::string pack(const Message& message) {
  ojson payload = ojson::object();
  std::visit([&](const auto& r) { for_fields(r, [&](auto field) { encode_field(payload, field.name, field.value); }); },
             message);
  ojson env = ojson::object();
  env["Type"] = std::string(type_name(message));
  env["Payload"] = std::move(payload);
  // Invalid UTF-8 in a text becomes U+FFFD rather than failing the write.
  return env.dump(-1, ' ', false, ojson::error_handler_t::replace);
}

Result<Message> unpack(std::string_view body) {
  auto doc = parse_body(body);
  if (!doc) return std::unexpected(doc.error());
  auto env = decode_envelope(*doc);
  if (!env) return std::unexpected(env.error());
  auto record = new_message(env->type);
  if (!record) return fail(ErrorKind::Unsupported, "unsupported message type " + env->type);
  if (auto r = decode_payload(*env, *record); !r) return std::unexpected(r.error());
  return std::move(*record);
}

Result<void> unpack_into(std::string_view body, Message& record) {
  auto doc = parse_body(body);
  if (!doc) return std::unexpected(doc.error());
  auto env = decode_envelope(*doc);
  if (!env) return std::unexpected(env.error());
  return decode_payload(*env, record);
}

boost::asio::awaitable<Result<void>> write_msg(Conn& conn, const Message& message, std::chrono::milliseconds limit) {
  const std::string body = pack(message);
  if (limit.count() > 0) conn.set_write_deadline(Clock::now() + limit);
  const auto n = static_cast<std::uint32_t>(body.size());
  const std::array<std::byte, 4> prefix{std::byte(n & 0xff), std::byte((n >> 8) & 0xff), std::byte((n >> 16) & 0xff),
                                        std::byte((n >> 24) & 0xff)};
  if (auto r = co_await conn.write(prefix); !r) co_return r;
  co_return co_await conn.write(std::as_bytes(std::span(body)));
}

boost::asio::awaitable<Result<std::string>> read_msg_shared(Conn& conn) {
  std::array<std::byte, 4> prefix{};
  if (auto r = co_await read_full(conn, prefix); !r) co_return std::unexpected(r.error());
  const std::uint32_t raw = std::uint32_t(prefix[0]) | std::uint32_t(prefix[1]) << 8 | std::uint32_t(prefix[2]) << 16 |
                            std::uint32_t(prefix[3]) << 24;
  const auto n = static_cast<std::int32_t>(raw);
  if (n < 0) co_return fail(ErrorKind::Protocol, "negative frame length " + std::to_string(n));
  if (n > kMaxFrameBody)
    co_return fail(ErrorKind::TooLarge, "frame body of " + std::to_string(n) + " bytes exceeds the limit of " +
                                            std::to_string(kMaxFrameBody) + " bytes");
  std::string body(static_cast<std::size_t>(n), '\0');
  if (auto r = co_await read_full(conn, std::as_writable_bytes(std::span(body))); !r) {
    // The stream ending inside the body is a short frame, not a clean end.
    if (r.error().kind == ErrorKind::Eof && n > 0) co_return fail(ErrorKind::Io, "unexpected EOF inside a frame body");
    co_return std::unexpected(r.error());
  }
  co_return body;
}

boost::asio::awaitable<Result<Message>> read_msg(Conn& conn, std::chrono::milliseconds limit) {
  if (limit.count() > 0) conn.set_read_deadline(Clock::now() + limit);
  auto body = co_await read_msg_shared(conn);
  if (!body) co_return std::unexpected(body.error());
  co_return unpack(*body);
}

boost::asio::awaitable<Result<void>> read_msg_into(Conn& conn, Message& record, std::chrono::milliseconds limit) {
  if (limit.count() > 0) conn.set_read_deadline(Clock::now() + limit);
  auto body = co_await read_msg_shared(conn);
  if (!body) co_return std::unexpected(body.error());
  co_return unpack_into(*body, record);
}

}  // namespace relaylink::proxy
