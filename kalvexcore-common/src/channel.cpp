#include "kalvexcore-common/channel.hpp"

namespace kalvex {

std::string_view to_string(ChannelErrc code) noexcept {
  switch (code) {
    case ChannelErrc::closed: return "closed";
    case ChannelErrc::empty: return "empty";
    case ChannelErrc::full: return "full";
    case ChannelErrc::lagged: return "lagged";
    case ChannelErrc::cancelled: return "cancelled";
  }
  return "unknown";
}

}  // namespace kalvex
