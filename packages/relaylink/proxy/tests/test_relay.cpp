#include "test_relay.hpp"

#include <algorithm>
#include <thread>

#include "relaylink/proxy/pack.hpp"

namespace relaylink::testing {

using namespace relaylink::proxy;

TestRelay::TestRelay(boost::asio::any_io_executor ex, TlsConfig tls) {
  auto l = new_listener(ex, "127.0.0.1:0", std::move(tls),
                        [this](std::string network, ConnPtr conn) { return serve(std::move(network), std::move(conn)); });
  if (!l) throw std::runtime_error("test relay: " + l.error().text);
  listener_ = *l;
  port_ = listener_->port();
}

TestRelay::~TestRelay() { close(); }

void TestRelay::close() {
  if (listener_) listener_->close();
  break_sessions();
}

void TestRelay::set_refusal(std::string text) {
  std::lock_guard lock(mu_);
  refusal_ = std::move(text);
}

boost::asio::awaitable<void> TestRelay::serve(std::string network, ConnPtr conn) {
  auto session = mux::Session::server(conn);
  auto stream = co_await session->accept_stream();
  if (!stream) co_return;
  auto body = co_await read_msg_shared(**stream);
  if (!body) co_return;
  std::string refusal;
  {
    std::lock_guard lock(mu_);
    refusal = refusal_;
  }
  const Message resp = AuthResp{refusal};
  (void)co_await write_msg(**stream, resp, std::chrono::seconds(10));
  // Counted once answered: a test that breaks the session then breaks an
  // authenticated one, not an attempt still waiting for its answer.
  {
    std::lock_guard lock(mu_);
    seen_.push_back({network, *body, session});
    if (refusal.empty()) accepted_.push_back(session);
  }
  cv_.notify_all();
}

bool TestRelay::wait_auths(std::size_t n, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return seen_.size() >= n; });
}

std::vector<TestRelay::Seen> TestRelay::auths() const {
  std::lock_guard lock(mu_);
  return seen_;
}

std::size_t TestRelay::auths_on(const std::string& network) const {
  std::lock_guard lock(mu_);
  return std::count_if(seen_.begin(), seen_.end(), [&](const Seen& s) { return s.network == network; });
}

mux::SessionPtr TestRelay::live(const std::string& network, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    {
      std::lock_guard lock(mu_);
      for (auto it = accepted_.rbegin(); it != accepted_.rend(); ++it)
        if (!(*it)->is_closed() && (*it)->network() == network) return *it;
    }
    if (std::chrono::steady_clock::now() > until) return nullptr;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::size_t TestRelay::live_count() const {
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  for (const auto& s : accepted_) n += s->is_closed() ? 0 : 1;
  return n;
}

bool TestRelay::wait_none_live(std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (live_count() > 0) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

void TestRelay::break_sessions() {
  std::vector<mux::SessionPtr> all;
  {
    std::lock_guard lock(mu_);
    all = accepted_;
  }
  for (auto& s : all) s->close();
}

}  // namespace relaylink::testing
