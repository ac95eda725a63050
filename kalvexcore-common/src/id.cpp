#include "kalvexcore-common/id.hpp"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "kalvexcore-common/timestamp.hpp"
#include "os_random.hpp"

namespace kalvex::id {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

void random_or_abort(std::span<std::uint8_t> out) {
  // Without the kernel's random source no id can be unique or unguessable;
  // handing out predictable ids would be worse than stopping.
  if (auto r = detail::fill_os_random(out); !r) {
    std::fprintf(stderr, "kalvexcore: cannot read random bytes for identifiers: %s\n", r.error().c_str());
    std::abort();
  }
}

// Ids made in one process keep their creation order even within a
// millisecond: the 12 bits of rand_a and the top 14 bits of rand_b form a
// 26-bit counter. A new millisecond seeds it at random with its top bit clear
// (at least 2^25 further ids fit before it could overflow); each further id
// in the same millisecond adds one. Should it overflow, or should the clock
// step back, the time field is carried forward from the last id instead of
// going backwards. The lower 48 bits of rand_b are fresh randomness in every id.
constexpr unsigned kCounterBits = 26;
constexpr std::uint32_t kCounterMax = (1u << kCounterBits) - 1;

std::mutex g_v7_mutex;
std::int64_t g_last_ms = -1;
std::uint32_t g_last_counter = 0;

std::uint32_t seed_counter(const std::uint8_t* r) {
  const std::uint32_t v = (std::uint32_t{r[0]} << 24) | (std::uint32_t{r[1]} << 16) | (std::uint32_t{r[2]} << 8) | r[3];
  return v & (kCounterMax >> 1);
}

std::string uuid_v7() {
  // 4 bytes seed a counter, 6 bytes fill the random tail.
  std::array<std::uint8_t, 10> rnd{};
  random_or_abort(rnd);

  std::int64_t ms = timestamp::now_ms();
  std::uint32_t counter = 0;
  {
    std::lock_guard lock(g_v7_mutex);
    if (ms > g_last_ms) {
      counter = seed_counter(rnd.data());
    } else if (g_last_counter < kCounterMax) {
      ms = g_last_ms;
      counter = g_last_counter + 1;
    } else {
      ms = g_last_ms + 1;
      counter = seed_counter(rnd.data());
    }
    g_last_ms = ms;
    g_last_counter = counter;
  }

  std::array<std::uint8_t, 16> b{};
  const auto t = static_cast<std::uint64_t>(ms);
  for (int i = 0; i < 6; ++i) b[i] = static_cast<std::uint8_t>(t >> (40 - 8 * i));
  const std::uint32_t rand_a = counter >> 14;           // 12 bits
  const std::uint32_t rand_b_top = counter & 0x3fffu;   // 14 bits
  b[6] = static_cast<std::uint8_t>(0x70 | (rand_a >> 8));
  b[7] = static_cast<std::uint8_t>(rand_a & 0xff);
  b[8] = static_cast<std::uint8_t>(0x80 | (rand_b_top >> 8));
  b[9] = static_cast<std::uint8_t>(rand_b_top & 0xff);
  for (int i = 0; i < 6; ++i) b[10 + i] = rnd[4 + i];

  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHexDigits[b[i] >> 4]);
    out.push_back(kHexDigits[b[i] & 0x0f]);
  }
  return out;
}

std::string short_hex(std::size_t length) {
  std::vector<std::uint8_t> bytes((length + 1) / 2);
  random_or_abort(bytes);
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const auto byte : bytes) {
    out.push_back(kHexDigits[byte >> 4]);
    out.push_back(kHexDigits[byte & 0x0f]);
  }
  out.resize(length);
  return out;
}

}  // namespace

std::string generate_id_with_length(bool short_id, std::size_t length) {
  if (short_id && length < 36) return short_hex(length);
  return uuid_v7();
}

std::string generate_id() { return generate_id_with_length(false, 0); }

std::string generate_short_id() { return generate_id_with_length(true, 8); }

std::string generate_prefixed_id(std::string_view prefix) {
  std::string out(prefix);
  out.push_back('_');
  out += generate_id();
  return out;
}

}  // namespace kalvex::id
