#include "kalvexcore-runtime/async_http.hpp"

#include <curl/curl.h>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "kalvexcore-common/mpsc.hpp"
#include "kalvexcore-common/oneshot.hpp"
#include "kalvexcore-runtime/http_client.hpp"

namespace kalvexcore_runtime::http_client {

namespace {

// What is held ahead of the reader before the transfer pauses: at most this
// many parts and about this many bytes. A resume wakes this thread, and the
// peer's writer after it; on a busy machine that takes up to a millisecond,
// which the reader of a fast stream must be able to spend on the half window
// still queued, so a paused transfer resumes once the reader is down to half
// of both.
constexpr std::size_t kBodyWindow = 64;
constexpr std::size_t kBodyWindowBytes = 1u << 20;

// libcurl hands the body over 16 KiB at a time. What one pass of the driver
// reads for a transfer goes to the reader as one part of up to this size:
// one wake-up of the reader and one allocation per part instead of one per
// 16 KiB, and a stream's small events still go out after the pass that read
// them.
constexpr std::size_t kPartBytes = 64 * 1024;

// Each read from the socket takes up to this much.
constexpr long kReadBuffer = 64 * 1024;

// Connections kept open for reuse, idle or not. libcurl's default keeps four
// per running transfer, so after a burst it closed all but a few, and the
// next burst connected again (a preview server with a short accept queue
// then drops the connects, which retry only after a second).
constexpr long kPooledConnections = 64;

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// `limited`: the request carries a time limit of its own. Whether the
// connection was already made says nothing about which limit passed (a
// pooled connection reports no connect time at all), so a passed limit is a
// time-out at any stage; only the library's own connect limit, which applies
// when the request sets none, stands for a connection that could not be made.
RequestError classify_async(CURLcode rc, const char* errbuf, bool limited) {
  std::string text = errbuf && errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
  using K = RequestError::Kind;
  switch (rc) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return {K::Connect, std::move(text)};
    case CURLE_OPERATION_TIMEDOUT:
      return {limited ? K::Timeout : K::Connect, std::move(text)};
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return {K::InvalidUrl, std::move(text)};
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ENGINE_INITFAILED:
      return {K::Tls, std::move(text)};
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_BAD_CONTENT_ENCODING:
      return {K::Transfer, std::move(text)};
    default:
      return {K::Other, std::move(text)};
  }
}

}  // namespace

using HeadResult = std::expected<void, RequestError>;

// One exchange. Fields marked "driver" are touched only on the driver thread
// once the transfer is handed to it; status and headers are written before the
// head is announced and only read after it.
class AsyncTransfer {
 public:
  AsyncTransfer(kalvex::OneShotSender<HeadResult> head, kalvex::MpscSender<std::string> body_tx,
                kalvex::MpscReceiver<std::string> body_rx)
      : head_tx(std::move(head)), body_tx(std::move(body_tx)), body_rx(std::move(body_rx)) {}
  ~AsyncTransfer() {
    if (easy) curl_easy_cleanup(easy);
    if (list) curl_slist_free_all(list);
    if (resolve) curl_slist_free_all(resolve);
  }
  AsyncTransfer(const AsyncTransfer&) = delete;
  AsyncTransfer& operator=(const AsyncTransfer&) = delete;

  CURL* easy = nullptr;
  curl_slist* list = nullptr;
  std::string body;
  char errbuf[CURL_ERROR_SIZE] = {0};

  // driver
  bool in_multi = false;
  bool paused = false;
  bool head_sent = false;
  // The head is complete. It is announced once the pass that read it has
  // queued its body part (or, when the transfer ends in that pass, the end
  // too): the requester then wakes once and finds both, instead of once for
  // the head and again for the part.
  bool head_seen = false;
  bool limited = false;  // a time limit was set on the transfer
  // The silence limit (zero: none) and the last sign of life: a byte
  // either way, the start, or a resume.
  std::chrono::milliseconds idle{0};
  std::chrono::steady_clock::time_point last_activity{};
  curl_off_t seen_up = 0, seen_down = 0;
  std::optional<kalvex::OneShotSender<HeadResult>> head_tx;
  std::optional<kalvex::MpscSender<std::string>> body_tx;

  // driver: body read in this pass, not queued yet. While it is not empty
  // it holds a place in the window (room was checked when it was started).
  std::string pending;
  bool reader_gone = false;

  // Set by the driver before it checks for room, so that a reader who makes
  // room meanwhile knows to ask for a resume.
  std::atomic<bool> may_pause{false};
  // Parts and bytes queued and not yet taken. A paused transfer is resumed
  // once the reader is down to half the window, so that one wake-up of this
  // thread refills several parts instead of one.
  std::atomic<std::ptrdiff_t> queued{0};
  std::atomic<std::ptrdiff_t> queued_bytes{0};

  // Set by the driver once the transfer has left it.
  std::atomic<bool> finished{false};
  // Set by a reader that takes the whole body: parts then go over only once
  // full (kPartBytes) or at the end, not after every pass. Parts stay that
  // size: larger ones are fresh mappings of the allocator, and faulting their
  // pages in costs this thread more than the wake-ups they save.
  std::atomic<bool> gather{false};

  bool has_room() const {
    return queued.load() < static_cast<std::ptrdiff_t>(kBodyWindow) &&
           queued_bytes.load() < static_cast<std::ptrdiff_t>(kBodyWindowBytes);
  }

  // driver: hands the pending part to the reader; its place was reserved.
  void flush_pending() {
    if (pending.empty() || !body_tx) return;
    const auto size = static_cast<std::ptrdiff_t>(pending.size());
    // Counted first: the reader may take the part before try_send returns.
    queued.fetch_add(1);
    queued_bytes.fetch_add(size);
    if (!body_tx->try_send(std::move(pending))) {
      queued.fetch_sub(1);
      queued_bytes.fetch_sub(size);
      reader_gone = true;  // closed: the window is never full while a part is pending
    }
    pending = std::string();
  }

  int status = 0;
  HeaderList headers;
  bool follow = false;                       // redirects are followed
  bool public_peers_after_redirect = false;  // see Request
  curl_slist* resolve = nullptr;

  // reader
  kalvex::MpscReceiver<std::string> body_rx;
  std::mutex mu;
  std::optional<RequestError> failure;  // how the body ended, once it has

  void announce_head(HeadResult r) {
    if (head_sent) return;
    head_sent = true;
    if (head_tx) {
      (void)head_tx->send(std::move(r));
      head_tx.reset();
    }
  }
};

namespace {

class Driver {
 public:
  static Driver& instance() {
    // Never destroyed: transfers may still be running when static objects go.
    static Driver* d = new Driver();
    return *d;
  }

  void post(std::function<void()> cmd) {
    {
      std::lock_guard lock(mu_);
      commands_.push_back(std::move(cmd));
    }
    curl_multi_wakeup(multi_);
  }

  void add(std::shared_ptr<AsyncTransfer> t) {
    post([this, t = std::move(t)] {
      if (curl_multi_add_handle(multi_, t->easy) != CURLM_OK) {
        t->announce_head(std::unexpected(RequestError{RequestError::Kind::Other, "could not start the transfer"}));
        return;
      }
      t->in_multi = true;
      t->last_activity = std::chrono::steady_clock::now();
      active_.emplace(t->easy, t);
    });
  }

  void resume(std::shared_ptr<AsyncTransfer> t) {
    post([t = std::move(t)] {
      if (!t->in_multi || !t->paused) return;
      t->paused = false;
      t->last_activity = std::chrono::steady_clock::now();
      curl_easy_pause(t->easy, CURLPAUSE_CONT);
    });
  }

  void remove(std::shared_ptr<AsyncTransfer> t) {
    post([this, t = std::move(t)] {
      if (!t->in_multi) return;
      finish(*t, std::unexpected(RequestError{RequestError::Kind::Cancelled, "the transfer was abandoned"}));
    });
  }

 private:
  Driver() : multi_(curl_multi_init()) {
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, kPooledConnections);
    std::thread([this] { run(); }).detach();
  }

  void finish(AsyncTransfer& t, HeadResult outcome) {
    // Removing a transfer that is still running closes its connection.
    curl_multi_remove_handle(multi_, t.easy);
    t.in_multi = false;
    const bool had_head = t.head_sent || t.head_seen;
    if (had_head && !outcome) {
      std::lock_guard lock(t.mu);
      t.failure = std::move(outcome.error());
    }
    t.flush_pending();
    t.finished.store(true);
    t.body_tx.reset();  // the reader drains what is queued, then sees the end
    // Announced last, so that the requester finds the body and its end.
    if (had_head) {
      t.announce_head({});
    } else {
      if (outcome) outcome = std::unexpected(RequestError{RequestError::Kind::Transfer, "empty reply from server"});
      t.announce_head(std::move(outcome));
    }
    active_.erase(t.easy);
  }

  void run() {
    for (;;) {
      std::vector<std::function<void()>> cmds;
      {
        std::lock_guard lock(mu_);
        cmds.swap(commands_);
      }
      for (auto& c : cmds) c();
      int running = 0;
      curl_multi_perform(multi_, &running);
      // What this pass read goes to the readers now (a reader of the whole
      // body takes full parts and the end only).
      for (auto& [easy, t] : active_)
        if (!t->gather.load()) t->flush_pending();
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
        if (msg->msg != CURLMSG_DONE) continue;
        auto it = active_.find(msg->easy_handle);
        if (it == active_.end()) continue;
        auto t = it->second;
        const CURLcode rc = msg->data.result;
        if (rc == CURLE_OK) {
          finish(*t, {});
        } else {
          finish(*t, std::unexpected(classify_async(rc, t->errbuf, t->limited)));
        }
      }
      // Heads completed in this pass, after their parts.
      for (auto& [easy, t] : active_)
        if (t->head_seen && !t->head_sent) t->announce_head({});
      curl_multi_poll(multi_, nullptr, 0, expire_silent(), nullptr);
    }
  }

  // Fails the transfers silent for their limit; returns how long the poll
  // may wait before the next one is due (at most a second).
  int expire_silent() {
    using namespace std::chrono;
    const auto now = steady_clock::now();
    milliseconds wait(1000);
    std::vector<std::shared_ptr<AsyncTransfer>> due;
    for (auto& [easy, t] : active_) {
      if (t->idle.count() <= 0 || t->paused) continue;
      const auto left = duration_cast<milliseconds>(t->last_activity + t->idle - now);
      if (left.count() <= 0) {
        due.push_back(t);
      } else {
        wait = std::min(wait, left);
      }
    }
    for (auto& t : due) {
      const std::string text = "no data received for " + std::to_string(t->idle.count()) + " ms";
      finish(*t, std::unexpected(RequestError{RequestError::Kind::Timeout, text}));
    }
    return static_cast<int>(std::max<milliseconds::rep>(wait.count(), 1));
  }

  CURLM* multi_;
  std::mutex mu_;
  std::vector<std::function<void()>> commands_;
  std::map<CURL*, std::shared_ptr<AsyncTransfer>> active_;  // driver
};

size_t async_on_header(char* data, size_t size, size_t n, void* user) {
  auto& t = *static_cast<AsyncTransfer*>(user);
  const size_t len = size * n;
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  t.last_activity = std::chrono::steady_clock::now();
  if (t.head_sent || t.head_seen) return len;  // trailers
  if (line.starts_with("HTTP/")) {
    t.headers.clear();
    return len;
  }
  if (line.empty()) {
    long code = 0;
    curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &code);
    // A redirect that the library follows is not the response.
    const bool followed = t.follow && code >= 300 && code < 400 &&
                          std::any_of(t.headers.begin(), t.headers.end(),
                                      [](const auto& h) { return iequals(h.first, "location"); });
    if (code >= 200 && !followed) {
      t.status = static_cast<int>(code);
      t.head_seen = true;
    }
    return len;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  t.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  return len;
}

// Loopback, private (RFC 1918, unique local), link-local, unspecified and
// the like, in their text form as the library reports the peer.
bool is_internal_address(const char* ip) {
  std::string_view a(ip ? ip : "");
  if (a.starts_with("::ffff:")) a.remove_prefix(7);
  unsigned b[4];
  if (std::sscanf(std::string(a).c_str(), "%u.%u.%u.%u", &b[0], &b[1], &b[2], &b[3]) == 4) {
    return b[0] == 0 || b[0] == 10 || b[0] == 127 || (b[0] == 169 && b[1] == 254) ||
           (b[0] == 172 && (b[1] & 0xF0) == 16) || (b[0] == 192 && b[1] == 168) ||
           (b[0] == 100 && (b[1] & 0xC0) == 64) || b[0] >= 224;
  }
  std::string lower(a);
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return lower.empty() || lower == "::" || lower == "::1" || lower.starts_with("fe8") || lower.starts_with("fe9") ||
         lower.starts_with("fea") || lower.starts_with("feb") || lower.starts_with("fc") || lower.starts_with("fd") ||
         lower.starts_with("ff");
}

int async_on_prereq(void* user, char* primary_ip, char*, int, int) {
  auto& t = *static_cast<AsyncTransfer*>(user);
  long redirects = 0;
  curl_easy_getinfo(t.easy, CURLINFO_REDIRECT_COUNT, &redirects);
  if (redirects > 0 && is_internal_address(primary_ip)) return CURL_PREREQFUNC_ABORT;
  return CURL_PREREQFUNC_OK;
}

size_t async_on_write(char* data, size_t size, size_t n, void* user) {
  auto& t = *static_cast<AsyncTransfer*>(user);
  const size_t len = size * n;
  t.last_activity = std::chrono::steady_clock::now();
  if (!t.head_sent && !t.head_seen) {
    long code = 0;
    curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &code);
    t.status = static_cast<int>(code);
    t.head_seen = true;
  }
  if (len == 0 || !t.body_tx) return len;
  if (t.reader_gone) return CURL_WRITEFUNC_ERROR;
  if (t.pending.empty()) {
    // A new part needs a place in the window.
    t.may_pause.store(true);
    if (!t.has_room()) {
      // libcurl hands the same bytes again once the transfer is resumed.
      t.paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    t.may_pause.store(false);
    // A full block means bulk: room for a whole part at once.
    if (len >= CURL_MAX_WRITE_SIZE) t.pending.reserve(kPartBytes);
  }
  t.pending.append(data, len);
  if (t.pending.size() >= kPartBytes) t.flush_pending();
  return len;
}

// Bytes of the request going out count as life too (a large body on a slow
// link); the library calls this about once a second when nothing moves.
int async_on_progress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  auto& t = *static_cast<AsyncTransfer*>(user);
  if (ulnow != t.seen_up || dlnow != t.seen_down) {
    t.seen_up = ulnow;
    t.seen_down = dlnow;
    t.last_activity = std::chrono::steady_clock::now();
  }
  return 0;
}

curl_slist* build_header_list(const HeaderList& headers) {
  curl_slist* list = nullptr;
  for (const auto& [name, value] : headers) {
    // libcurl leaves out "Name:" without a value; "Name;" sends it empty.
    const std::string line = value.empty() ? name + ";" : name + ": " + value;
    list = curl_slist_append(list, line.c_str());
  }
  // No "Expect: 100-continue" round trip before a body.
  list = curl_slist_append(list, "Expect:");
  return list;
}

}  // namespace

// --- Response ---------------------------------------------------------------

Response::Response(std::shared_ptr<AsyncTransfer> t) : transfer_(std::move(t)) {}
Response::Response(Response&&) noexcept = default;
Response& Response::operator=(Response&& o) noexcept {
  if (this != &o) {
    if (transfer_ && !transfer_->finished.load()) Driver::instance().remove(std::move(transfer_));
    transfer_ = std::move(o.transfer_);
  }
  return *this;
}
Response::~Response() {
  // A finished transfer has nothing left to end: no wake-up of the driver.
  if (transfer_ && !transfer_->finished.load()) Driver::instance().remove(std::move(transfer_));
}

int Response::status() const { return transfer_->status; }
const HeaderList& Response::headers() const { return transfer_->headers; }

std::optional<std::string_view> Response::header(std::string_view name) const {
  for (const auto& [k, v] : transfer_->headers) {
    if (iequals(k, name)) return std::string_view(v);
  }
  return std::nullopt;
}

namespace {

// What a receive from the body queue means to the reader: a part (asking for
// a resume of a paused transfer once the reader is down to half the window),
// the end of the body, or how it failed.
std::expected<std::optional<std::string>, RequestError> body_part(const std::shared_ptr<AsyncTransfer>& t,
                                                                  kalvex::RecvResult<std::string> r) {
  if (r) {
    const std::ptrdiff_t left = t->queued.fetch_sub(1) - 1;
    const std::ptrdiff_t left_bytes = t->queued_bytes.fetch_sub(static_cast<std::ptrdiff_t>(r->size())) - static_cast<std::ptrdiff_t>(r->size());
    if (left <= static_cast<std::ptrdiff_t>(kBodyWindow / 2) &&
        left_bytes <= static_cast<std::ptrdiff_t>(kBodyWindowBytes / 2) && t->may_pause.load())
      Driver::instance().resume(t);
    return std::optional<std::string>(std::move(*r));
  }
  if (r.error().code == kalvex::ChannelErrc::cancelled) {
    return std::unexpected(RequestError{RequestError::Kind::Cancelled, "the read was cancelled"});
  }
  std::lock_guard lock(t->mu);
  if (t->failure) return std::unexpected(*t->failure);
  return std::optional<std::string>();
}

}  // namespace

boost::asio::awaitable<std::expected<std::optional<std::string>, RequestError>> Response::next_chunk() {
  auto t = transfer_;
  co_return body_part(t, co_await t->body_rx.async_recv());
}

std::optional<std::expected<std::optional<std::string>, RequestError>> Response::try_next_chunk() {
  auto r = transfer_->body_rx.try_recv();
  if (!r && r.error().code == kalvex::ChannelErrc::empty) return std::nullopt;
  return body_part(transfer_, std::move(r));
}

boost::asio::awaitable<std::expected<std::vector<std::string>, RequestError>> Response::read_parts(std::size_t limit) {
  std::vector<std::string> parts;
  std::size_t total = 0;
  // From now on the driver hands over full parts and the end only.
  transfer_->gather.store(true);
  for (;;) {
    // Parts already queued are taken as they are: each wait, even for a
    // part that is there, is one more pass through the executor.
    std::expected<std::optional<std::string>, RequestError> part;
    if (auto ready = try_next_chunk()) {
      part = std::move(*ready);
    } else {
      part = co_await next_chunk();
    }
    if (!part) co_return std::unexpected(std::move(part.error()));
    if (!*part) co_return parts;
    if (total + (*part)->size() > limit) {
      co_return std::unexpected(RequestError{RequestError::Kind::Transfer, "response body is too large"});
    }
    total += (*part)->size();
    if (!(*part)->empty()) parts.push_back(std::move(**part));
  }
}

boost::asio::awaitable<std::expected<std::string, RequestError>> Response::read_to_end(std::size_t limit) {
  auto parts = co_await read_parts(limit);
  if (!parts) co_return std::unexpected(std::move(parts.error()));
  // A body of one part (most often) is taken as it is; more are joined once,
  // into a string of the exact size.
  if (parts->size() == 1) co_return std::move(parts->front());
  std::size_t total = 0;
  for (const auto& p : *parts) total += p.size();
  std::string out;
  out.reserve(total);
  for (const auto& p : *parts) out += p;
  co_return out;
}

// --- AsyncHttpClient ----------------------------------------------------------

AsyncHttpClient::AsyncHttpClient(ClientSettings settings) : settings_(std::move(settings)) {
  if (settings_.user_agent.empty()) settings_.user_agent = user_agent();
}

boost::asio::awaitable<std::expected<Response, RequestError>> AsyncHttpClient::send(Request request) const {
  auto [head_tx, head_rx] = kalvex::OneShot<HeadResult>::make();
  auto [body_tx, body_rx] = kalvex::Mpsc<std::string>::make(kBodyWindow);
  auto t = std::make_shared<AsyncTransfer>(std::move(head_tx), std::move(body_tx), std::move(body_rx));
  t->easy = curl_easy_init();
  if (!t->easy) co_return std::unexpected(RequestError{RequestError::Kind::Other, "failed to create a transfer"});
  CURL* c = t->easy;
  bool has_ua = false;
  for (const auto& h : request.headers) has_ua = has_ua || iequals(h.first, "user-agent");
  t->list = build_header_list(request.headers);
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  if (settings_.path_as_is) curl_easy_setopt(c, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, t->errbuf);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, t->list);
  if (!has_ua) curl_easy_setopt(c, CURLOPT_USERAGENT, settings_.user_agent.c_str());
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (settings_.ca_file) curl_easy_setopt(c, CURLOPT_CAINFO, settings_.ca_file->c_str());
  if (settings_.connect_timeout) {
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings_.connect_timeout->count()));
  }
  if (settings_.timeout) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(settings_.timeout->count()));
  // Zero means "no limit" to the library.
  t->limited = (settings_.timeout && settings_.timeout->count() > 0) ||
               (settings_.connect_timeout && settings_.connect_timeout->count() > 0);
  if (settings_.idle_timeout && settings_.idle_timeout->count() > 0) {
    t->idle = *settings_.idle_timeout;
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, async_on_progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, t.get());
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  }
  if (request.max_redirects > 0) {
    t->follow = true;
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, request.max_redirects);
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  }
  if (request.public_peers_after_redirect) {
    t->public_peers_after_redirect = true;
    curl_easy_setopt(c, CURLOPT_PREREQFUNCTION, async_on_prereq);
    curl_easy_setopt(c, CURLOPT_PREREQDATA, t.get());
  }
  for (const auto& entry : request.resolve) t->resolve = curl_slist_append(t->resolve, entry.c_str());
  if (t->resolve) curl_easy_setopt(c, CURLOPT_RESOLVE, t->resolve);
  curl_easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(c, CURLOPT_BUFFERSIZE, kReadBuffer);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, async_on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, async_on_write);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, t.get());
  if (request.method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else {
    t->body = std::move(request.body);
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->body.size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, t->body.data());
    if (request.method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  // Whichever way this frame ends before a Response owns the transfer
  // (failure, cancellation, or being destroyed while it waits), the
  // transfer is dropped with it.
  struct Abandon {
    std::shared_ptr<AsyncTransfer> t;
    ~Abandon() {
      if (t) Driver::instance().remove(std::move(t));
    }
  } guard{t};
  Driver::instance().add(t);
  auto head = co_await head_rx.async_recv();
  if (!head) {
    if (head.error().code == kalvex::ChannelErrc::cancelled) {
      co_return std::unexpected(RequestError{RequestError::Kind::Cancelled, "the request was cancelled"});
    }
    co_return std::unexpected(RequestError{RequestError::Kind::Other, "the transfer ended without an answer"});
  }
  if (!*head) co_return std::unexpected(std::move(head->error()));
  guard.t.reset();
  co_return Response(std::move(t));
}

}  // namespace kalvexcore_runtime::http_client
