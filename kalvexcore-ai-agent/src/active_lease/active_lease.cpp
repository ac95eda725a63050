#include "kalvexcore-ai-agent/active_lease.hpp"

#include <limits>

#include "kalvexcore-common/text.hpp"
#include "kalvexcore-common/timestamp.hpp"

namespace kalvexcore_ai_agent {

namespace {

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_add_overflow(a, b, &out)) {
    return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  return out;
}

}  // namespace

std::int64_t ActiveLeaseRegistry::lease_end_from_now() const {
  return saturating_add(kalvex::timestamp::now_ms(), lease_ms_);
}

std::int64_t ActiveLeaseRegistry::renew(const std::string& conversation_id) {
  const std::int64_t end = lease_end_from_now();
  leases_.insert_or_assign(conversation_id, end);
  return end;
}

ActiveLeaseRegistry::RenewedMany ActiveLeaseRegistry::renew_many(std::span<const kalvex::api::TeamAgent> members) {
  RenewedMany out;
  out.lease_end = lease_end_from_now();
  for (const auto& member : members) {
    if (kalvex::text::is_blank(member.conversation_id)) continue;
    leases_.insert_or_assign(member.conversation_id, out.lease_end);
    ++out.count;
  }
  return out;
}

std::optional<std::int64_t> ActiveLeaseRegistry::active_until(const std::string& conversation_id) {
  const std::int64_t now = kalvex::timestamp::now_ms();
  const auto end = leases_.read(conversation_id, [](const std::int64_t* v) -> std::optional<std::int64_t> {
    if (v == nullptr) return std::nullopt;
    return *v;
  });
  if (!end) return std::nullopt;
  if (*end > now) return end;
  // Ended: drop it unless it was renewed since it was read.
  leases_.write(conversation_id, [&](auto& map) {
    auto it = map.find(conversation_id);
    if (it != map.end() && it->second <= now) map.erase(it);
  });
  return std::nullopt;
}

}  // namespace kalvexcore_ai_agent
