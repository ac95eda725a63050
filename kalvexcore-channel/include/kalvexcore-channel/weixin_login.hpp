#pragma once
// The WeChat QR login: a flow task fills a queue of login steps, which the
// login route relays as server-sent events.
#include <functional>
#include <string>
#include <string_view>

#include "kalvexcore-common/mpsc.hpp"

namespace kalvex::channel {

struct WeixinLoginEvent {
  enum class Kind { Qr, Scanned, Done, Error };
  Kind kind = Kind::Error;
  std::string data;  // the JSON text of the step

  // "qr", "scanned", "done", "error".
  std::string_view event_name() const;
  const std::string& to_json_data() const { return data; }
};

inline constexpr std::size_t kWeixinLoginQueue = 16;

// Starts one login flow and returns what it reports; the queue closes when
// the flow ends, and a closed receiver ends the flow at its next step.
using WeixinLoginStarter = std::function<MpscReceiver<WeixinLoginEvent>()>;
MpscReceiver<WeixinLoginEvent> weixin_login_stream();

}  // namespace kalvex::channel
