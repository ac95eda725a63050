#include "kalvexcore-channel/plugins/lark/frame.hpp"

#include <charconv>

#include "kalvexcore-common/text.hpp"

namespace kalvex::channel::lark {
namespace {

constexpr int kMaxNesting = 100;

enum Wire : std::uint32_t { Varint = 0, Fixed64 = 1, Length = 2, StartGroup = 3, EndGroup = 4, Fixed32 = 5 };

class Reader {
 public:
  explicit Reader(std::string_view bytes) : bytes_(bytes) {}

  bool done() const { return pos_ >= bytes_.size(); }

  bool varint(std::uint64_t& out) {
    out = 0;
    for (int i = 0; i < 10; ++i) {
      if (pos_ >= bytes_.size()) return false;
      const auto b = static_cast<std::uint8_t>(bytes_[pos_++]);
      if (i == 9 && b > 1) return false;
      out |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
      if ((b & 0x80) == 0) return true;
    }
    return false;
  }

  bool bytes(std::string_view& out) {
    std::uint64_t n = 0;
    if (!varint(n) || n > bytes_.size() - pos_) return false;
    out = bytes_.substr(pos_, static_cast<std::size_t>(n));
    pos_ += static_cast<std::size_t>(n);
    return true;
  }

  bool skip_fixed(std::size_t n) {
    if (n > bytes_.size() - pos_) return false;
    pos_ += n;
    return true;
  }

 private:
  std::string_view bytes_;
  std::size_t pos_ = 0;
};

struct Key {
  std::uint32_t field = 0;
  std::uint32_t wire = 0;
};

// The key of the next field; the failure text when it is not one.
bool read_key(Reader& r, Key& key, std::string& error) {
  std::uint64_t raw = 0;
  if (!r.varint(raw)) return error = "invalid varint in field key", false;
  if (raw > 0xFFFFFFFFULL) return error = "field key out of range", false;
  key.wire = static_cast<std::uint32_t>(raw & 7);
  key.field = static_cast<std::uint32_t>(raw >> 3);
  if (key.wire > 5) return error = "invalid wire type " + std::to_string(key.wire), false;
  if (key.field == 0) return error = "invalid field number 0", false;
  return true;
}

// Skips one value of an undeclared field, groups included.
bool skip_value(Reader& r, Key key, int depth, std::string& error) {
  switch (key.wire) {
    case Varint: {
      std::uint64_t v = 0;
      if (!r.varint(v)) return error = "invalid varint", false;
      return true;
    }
    case Fixed64:
      if (!r.skip_fixed(8)) return error = "unexpected end of input", false;
      return true;
    case Length: {
      std::string_view v;
      if (!r.bytes(v)) return error = "length runs past the end of input", false;
      return true;
    }
    case Fixed32:
      if (!r.skip_fixed(4)) return error = "unexpected end of input", false;
      return true;
    case StartGroup: {
      if (depth >= kMaxNesting) return error = "recursion limit exceeded", false;
      while (true) {
        if (r.done()) return error = "unterminated group", false;
        Key inner;
        if (!read_key(r, inner, error)) return false;
        if (inner.wire == EndGroup) {
          if (inner.field != key.field) return error = "mismatched end group", false;
          return true;
        }
        if (!skip_value(r, inner, depth + 1, error)) return false;
      }
    }
    default: return error = "unexpected end group", false;
  }
}

std::string failure(std::string_view message, std::string_view field, const std::string& why) {
  std::string out = "failed to decode Protobuf message: ";
  out += message;
  if (!field.empty()) {
    out += '.';
    out += field;
  }
  out += ": ";
  out += why;
  return out;
}

bool decode_header(std::string_view bytes, PbHeader& out, std::string& error) {
  Reader r(bytes);
  while (!r.done()) {
    Key key;
    std::string why;
    if (!read_key(r, key, why)) return error = failure("PbHeader", "", why), false;
    if (key.field == 1 || key.field == 2) {
      const std::string_view name = key.field == 1 ? "key" : "value";
      std::string_view v;
      if (key.wire != Length) return error = failure("PbHeader", name, "invalid wire type"), false;
      if (!r.bytes(v)) return error = failure("PbHeader", name, "length runs past the end of input"), false;
      if (!text::is_utf8(v)) return error = failure("PbHeader", name, "invalid string value: data is not UTF-8 encoded"), false;
      (key.field == 1 ? out.key : out.value) = std::string(v);
      continue;
    }
    if (!skip_value(r, key, 1, why)) return error = failure("PbHeader", "", why), false;
  }
  return true;
}

// Varint bytes of a value.
std::size_t varint_size(std::uint64_t v) {
  std::size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

void put_varint(std::string& out, std::uint64_t v) {
  while (v >= 0x80) {
    out += static_cast<char>((v & 0x7F) | 0x80);
    v >>= 7;
  }
  out += static_cast<char>(v);
}

// Negative int32 values are sign-extended to 64 bits, as the format says.
std::uint64_t int32_wire(std::int32_t v) { return static_cast<std::uint64_t>(static_cast<std::int64_t>(v)); }

std::size_t string_field_size(std::string_view s) { return s.empty() ? 0 : 1 + varint_size(s.size()) + s.size(); }

void put_string_field(std::string& out, char key, std::string_view s) {
  if (s.empty()) return;
  out += key;
  put_varint(out, s.size());
  out.append(s);
}

std::size_t header_body_size(const PbHeader& h) { return string_field_size(h.key) + string_field_size(h.value); }

std::uint64_t decimal_or(const std::string* text, std::uint64_t fallback) {
  if (text == nullptr || text->empty()) return fallback;
  std::string_view digits(*text);
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return fallback;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, 10);
  if (ec != std::errc() || end != digits.data() + digits.size()) return fallback;
  return value;
}

}  // namespace

const std::string* PbFrame::header(std::string_view key) const {
  for (const auto& h : headers)
    if (h.key == key) return &h.value;
  return nullptr;
}

std::expected<PbFrame, std::string> decode_frame(std::string_view bytes) {
  PbFrame frame;
  Reader r(bytes);
  static constexpr std::string_view names[] = {"",        "seq_id",       "log_id",  "service",   "method",
                                               "headers", "payload_encoding", "payload_type", "payload", "log_id_new"};
  while (!r.done()) {
    Key key;
    std::string why;
    if (!read_key(r, key, why)) return std::unexpected(failure("PbFrame", "", why));
    if (key.field > 9) {
      if (!skip_value(r, key, 1, why)) return std::unexpected(failure("PbFrame", "", why));
      continue;
    }
    const std::string_view name = names[key.field];
    if (key.field <= 4) {
      std::uint64_t v = 0;
      if (key.wire != Varint) return std::unexpected(failure("PbFrame", name, "invalid wire type"));
      if (!r.varint(v)) return std::unexpected(failure("PbFrame", name, "invalid varint"));
      switch (key.field) {
        case 1: frame.seq_id = v; break;
        case 2: frame.log_id = v; break;
        case 3: frame.service = static_cast<std::int32_t>(static_cast<std::uint32_t>(v)); break;
        default: frame.method = static_cast<std::int32_t>(static_cast<std::uint32_t>(v)); break;
      }
      continue;
    }
    std::string_view v;
    if (key.wire != Length) return std::unexpected(failure("PbFrame", name, "invalid wire type"));
    if (!r.bytes(v)) return std::unexpected(failure("PbFrame", name, "length runs past the end of input"));
    if (key.field == 5) {
      PbHeader header;
      std::string error;
      if (!decode_header(v, header, error)) return std::unexpected(failure("PbFrame", "headers", error));
      frame.headers.push_back(std::move(header));
      continue;
    }
    if (key.field != 8 && !text::is_utf8(v))
      return std::unexpected(failure("PbFrame", name, "invalid string value: data is not UTF-8 encoded"));
    switch (key.field) {
      case 6: frame.payload_encoding = std::string(v); break;
      case 7: frame.payload_type = std::string(v); break;
      case 8: frame.payload = std::string(v); break;
      default: frame.log_id_new = std::string(v); break;
    }
  }
  return frame;
}

std::string encode_frame(const PbFrame& f) {
  std::size_t size = 0;
  if (f.seq_id != 0) size += 1 + varint_size(f.seq_id);
  if (f.log_id != 0) size += 1 + varint_size(f.log_id);
  if (f.service != 0) size += 1 + varint_size(int32_wire(f.service));
  if (f.method != 0) size += 1 + varint_size(int32_wire(f.method));
  for (const auto& h : f.headers) {
    const std::size_t body = header_body_size(h);
    size += 1 + varint_size(body) + body;
  }
  size += string_field_size(f.payload_encoding) + string_field_size(f.payload_type) + string_field_size(f.payload) +
          string_field_size(f.log_id_new);

  std::string out;
  out.reserve(size);
  if (f.seq_id != 0) {
    out += '\x08';
    put_varint(out, f.seq_id);
  }
  if (f.log_id != 0) {
    out += '\x10';
    put_varint(out, f.log_id);
  }
  if (f.service != 0) {
    out += '\x18';
    put_varint(out, int32_wire(f.service));
  }
  if (f.method != 0) {
    out += '\x20';
    put_varint(out, int32_wire(f.method));
  }
  for (const auto& h : f.headers) {
    out += '\x2A';
    put_varint(out, header_body_size(h));
    put_string_field(out, '\x0A', h.key);
    put_string_field(out, '\x12', h.value);
  }
  put_string_field(out, '\x32', f.payload_encoding);
  put_string_field(out, '\x3A', f.payload_type);
  put_string_field(out, '\x42', f.payload);
  put_string_field(out, '\x4A', f.log_id_new);
  return out;
}

PbFrame build_ack_frame(const PbFrame& received) {
  PbFrame ack;
  ack.seq_id = received.seq_id;
  ack.log_id = received.log_id;
  ack.service = received.service;
  ack.method = kDataFrame;
  for (const auto& h : received.headers)
    if (h.key == "type" || h.key == "trace_id" || h.key == "message_id") ack.headers.push_back(h);
  ack.headers.push_back(PbHeader{"biz_rt", "0"});
  ack.payload = R"({"code":200})";
  ack.log_id_new = received.log_id_new;
  return ack;
}

PbFrame build_ping_frame(std::int32_t service) {
  PbFrame ping;
  ping.method = kControlFrame;
  ping.service = service;
  ping.headers.push_back(PbHeader{"type", "ping"});
  return ping;
}

std::uint64_t fragment_sum(const PbFrame& frame) {
  const auto sum = decimal_or(frame.header("sum"), 1);
  return sum == 0 ? 1 : sum;
}

std::uint64_t fragment_seq(const PbFrame& frame) { return decimal_or(frame.header("seq"), 0); }

std::optional<std::string> FragmentCache::push(const std::string& message_id, std::uint64_t sum, std::uint64_t seq,
                                               std::string_view payload, Clock::time_point now) {
  auto [it, inserted] = entries_.try_emplace(message_id);
  Entry& entry = it->second;
  if (inserted) {
    entry.sum = sum == 0 ? 1 : sum;
    entry.created = now;
  }
  if (seq < entry.sum) entry.parts.insert_or_assign(seq, std::string(payload));
  if (entry.parts.size() < entry.sum) {
    if (entry.parts.empty()) entries_.erase(it);  // nothing kept for a frame that was ignored
    return std::nullopt;
  }
  std::size_t total = 0;
  for (const auto& [_, part] : entry.parts) total += part.size();
  std::string joined;
  joined.reserve(total);
  for (const auto& [_, part] : entry.parts) joined += part;  // the map keeps seq order
  entries_.erase(it);
  return joined;
}

std::size_t FragmentCache::remove_older_than(Clock::time_point now, std::chrono::seconds age) {
  return std::erase_if(entries_, [&](const auto& e) { return now - e.second.created >= age; });
}

}  // namespace kalvex::channel::lark
