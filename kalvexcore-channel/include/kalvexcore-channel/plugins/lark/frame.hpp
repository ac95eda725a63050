#pragma once
// The frames of the Lark event stream: one Protocol Buffers message per binary
// WebSocket message, decoded and encoded by hand (the two messages are small
// and fixed), with the acknowledgement and the ping the plugin builds.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <unordered_map>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace kalvex::channel::lark {

struct PbHeader {
  std::string key;
  std::string value;
  friend bool operator==(const PbHeader&, const PbHeader&) = default;
};

struct PbFrame {
  std::uint64_t seq_id = 0;
  std::uint64_t log_id = 0;
  std::int32_t service = 0;
  std::int32_t method = 0;  // 0 control, 1 data
  std::vector<PbHeader> headers;
  std::string payload_encoding;
  std::string payload_type;
  std::string payload;  // bytes
  std::string log_id_new;

  // The first header with exactly this key; later ones are never read.
  const std::string* header(std::string_view key) const;
  friend bool operator==(const PbFrame&, const PbFrame&) = default;
};

inline constexpr std::int32_t kControlFrame = 0;
inline constexpr std::int32_t kDataFrame = 1;

// The failure names the message ("PbFrame", "PbHeader") and the field.
std::expected<PbFrame, std::string> decode_frame(std::string_view bytes);
// Fields in number order, defaults left out; sized first, allocated once.
std::string encode_frame(const PbFrame& frame);
PbFrame build_ack_frame(const PbFrame& received);
PbFrame build_ping_frame(std::int32_t service);

// "sum" (1 when absent or not an unsigned decimal) and "seq" (0 likewise).
std::uint64_t fragment_sum(const PbFrame& frame);
std::uint64_t fragment_seq(const PbFrame& frame);

// The fragments of the data messages of one connection, by message id. Parts
// are kept sparsely: an announced "sum" sizes nothing, so a frame claiming
// 2^64 - 1 parts costs what it carries, not what it claims.
class FragmentCache {
 public:
  using Clock = std::chrono::steady_clock;

  // The whole payload (parts joined in seq order) once every part is there.
  // The first fragment of an id fixes its sum; a seq at or past it is
  // ignored; a repeated seq replaces the earlier part.
  std::optional<std::string> push(const std::string& message_id, std::uint64_t sum, std::uint64_t seq,
                                  std::string_view payload, Clock::time_point now = Clock::now());
  // Drops the entries at least `age` old; returns how many.
  std::size_t remove_older_than(Clock::time_point now, std::chrono::seconds age);
  std::size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    std::uint64_t sum = 1;
    Clock::time_point created;
    std::map<std::uint64_t, std::string> parts;
  };
  std::unordered_map<std::string, Entry> entries_;
};

}  // namespace kalvex::channel::lark
