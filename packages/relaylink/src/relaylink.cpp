// The C layer: the six exports over one tunnel client. Its state sits under
// `mu`; the client's own threads never take `mu` (init and stop hold it while
// the client stops, which waits for those threads): the state reports land
// in an atomic tagged with the client's generation, and each client is given
// its target when it is made. The two readers take nothing `mu` guards, so
// they answer while a stop is under way: the state is that atomic, the last
// error a copy under a lock of its own.
#include "relaylink.h"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "cert.hpp"
#include "relaylink/proxy/proxy_client.hpp"
#include "relaylink/proxy/tcp.hpp"
#include "relaylink/proxy/tls.hpp"

namespace {

namespace proxy = relaylink::proxy;
using boost::asio::awaitable;

std::shared_mutex mu;
std::shared_ptr<proxy::Client> client;  // under mu
// The client id is the relays' token: kept here, never logged or reported.
std::string client_id;     // under mu
std::string target_addr;   // under mu
std::mutex error_mu;
std::string last_error;    // under mu and error_mu; read under error_mu alone
std::uint64_t generation;  // under mu; a new value for every client made or discarded
// generation << 2 | state: a report of an older generation changes nothing.
std::atomic<std::uint64_t> state_word{0};

void set_error(std::string text) {
  std::lock_guard lock(error_mu);
  last_error = std::move(text);
}

void discard_locked() {
  if (client) {
    client->stop();
    client.reset();
  }
  ++generation;
  state_word.store(generation << 2);
}

void report(std::uint64_t gen, int state) {
  auto cur = state_word.load();
  while ((cur >> 2) == gen && !state_word.compare_exchange_weak(cur, gen << 2 | std::uint64_t(state & 3))) {
  }
}

awaitable<void> start_proxy(std::string target, std::chrono::milliseconds limit, proxy::ConnPtr stream,
                            proxy::Context ctx) {
  if (target.empty()) {
    stream->close();
    co_return;
  }
  auto socket = co_await proxy::connect_tcp(ctx, target, limit);
  if (!socket) {
    stream->close();
    co_return;
  }
  auto conn = proxy::tcp_conn(std::move(*socket));
  stream->set_deadline(std::nullopt);
  conn->set_deadline(std::nullopt);
  (void)co_await proxy::join(stream, conn, std::move(ctx));
  conn->close();
}

int init_locked(const char* id_arg, const char* target_arg) {
  discard_locked();
  set_error({});
  const std::string id = id_arg ? id_arg : "";
  const std::string target = target_arg ? target_arg : "";
  if (id.empty() || target.empty()) {
    set_error("client_id and target_addr are required");
    return -1;
  }
  if (id.size() < 32) {
    set_error("client_id must be >= 32 chars (tunnel auth requires ControlId == Token)");
    return -1;
  }
  auto pem = relaylink::read_identity();
  if (!pem) {
    set_error(pem.error().text);
    return -1;
  }
  auto identity = proxy::TlsIdentity::load(pem->ca, pem->cert, pem->key);
  if (!identity) {
    set_error(identity.error().text);
    return -1;
  }
  const auto settings = relaylink::read_settings();
  client_id = id;
  target_addr = target;
  const auto gen = generation;
  proxy::Client::Callbacks cb;
  cb.on_auth_err = [](const proxy::Error&) { return false; };
  cb.on_req_push = [](const proxy::ReqPush&) {};
  cb.on_conn_state_changed = [gen](int state) { report(gen, state); };
  cb.on_start_proxy = [target, limit = settings.target_dial_limit](proxy::ConnPtr stream, proxy::StartProxy,
                                                                   proxy::Context ctx) {
    // TargetAddr is ignored: every proxied stream goes to init's target.
    return start_proxy(target, limit, std::move(stream), std::move(ctx));
  };
  client = proxy::Client::create(id, proxy::TlsConfig{*identity}, std::move(cb), settings.options);
  return 0;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int relaylink_init(const char* id, const char* target) {
  try {
    std::unique_lock lock(mu);
    return init_locked(id, target);
  } catch (const std::exception& e) {
    std::unique_lock lock(mu);
    set_error(std::string("init: ") + e.what());
    return -1;
  }
}

__attribute__((visibility("default"))) int relaylink_start(void) {
  try {
    std::unique_lock lock(mu);
    if (!client) {
      set_error("relaylink_init not called");
      return -1;
    }
    const auto settings = relaylink::read_settings();
    auto r = client->start(client_id, ":0", settings.servers);
    if (!r) {
      set_error("start: " + r.error().text);
      return -1;
    }
    set_error({});
    return 0;
  } catch (const std::exception& e) {
    std::unique_lock lock(mu);
    set_error(std::string("start: ") + e.what());
    return -1;
  }
}

__attribute__((visibility("default"))) void relaylink_stop(void) {
  try {
    std::unique_lock lock(mu);
    discard_locked();
    set_error({});
  } catch (...) {
  }
}

__attribute__((visibility("default"))) int relaylink_state(void) {
  return static_cast<int>(state_word.load() & 3);
}

__attribute__((visibility("default"))) char* relaylink_last_error(void) {
  std::string copy;
  try {
    std::lock_guard lock(error_mu);
    copy = last_error;
  } catch (...) {
  }
  char* out = static_cast<char*>(std::malloc(copy.size() + 1));
  if (!out) return nullptr;
  std::memcpy(out, copy.data(), copy.size());
  out[copy.size()] = '\0';
  return out;
}

__attribute__((visibility("default"))) void relaylink_free_string(char* s) { std::free(s); }

}  // extern "C"
