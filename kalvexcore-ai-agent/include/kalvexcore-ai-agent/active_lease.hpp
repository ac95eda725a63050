#pragma once
// Activity leases: a client renews the lease of a conversation (or of every
// member of a team) while it wants the agent kept; a conversation whose lease
// has not ended is protected from idle clean-up. Nothing is persisted.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "api-types/team.hpp"
#include "kalvexcore-common/sharded_map.hpp"

namespace kalvexcore_ai_agent {

inline constexpr std::int64_t kDefaultLeaseMs = 90'000;

class ActiveLeaseRegistry {
 public:
  explicit ActiveLeaseRegistry(std::int64_t lease_ms = kDefaultLeaseMs) : lease_ms_(lease_ms) {}

  // Stores now + lease length (saturating) for the id, as given, and returns it.
  std::int64_t renew(const std::string& conversation_id);
  struct RenewedMany {
    std::size_t count = 0;
    std::int64_t lease_end = 0;
  };
  // One lease end for every member whose conversation id is not blank.
  RenewedMany renew_many(std::span<const kalvex::api::TeamAgent> members);
  // The lease end when it is later than now; an ended lease is dropped.
  std::optional<std::int64_t> active_until(const std::string& conversation_id);

  std::int64_t lease_ms() const { return lease_ms_; }

 private:
  std::int64_t lease_end_from_now() const;

  kalvex::ShardedMap<std::string, std::int64_t> leases_;
  std::int64_t lease_ms_;
};

}  // namespace kalvexcore_ai_agent
