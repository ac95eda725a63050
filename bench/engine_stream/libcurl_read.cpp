// Built on its own, with its jump targets aligned (see CMakeLists.txt).
#include "libcurl_read.hpp"

#include <curl/curl.h>

#include <chrono>
#include <stdexcept>

namespace engine_stream_bench {

namespace {

std::size_t count_events(char* data, std::size_t size, std::size_t nmemb, void* user) {
  // An event ends with a blank line; counting "\n\n" pairs across writes.
  auto* state = static_cast<std::pair<std::size_t, bool>*>(user);
  const std::size_t len = size * nmemb;
  for (std::size_t i = 0; i < len; ++i) {
    const bool nl = data[i] == '\n';
    if (nl && state->second) ++state->first;
    state->second = nl;
  }
  return len;
}

}  // namespace

std::pair<std::size_t, double> curl_read(const std::string& url) {
  CURL* curl = curl_easy_init();
  std::pair<std::size_t, bool> state{0, false};
  const std::string body = R"({"model":"m","stream":true,"messages":[{"role":"user","content":"stream"}]})";
  curl_slist* headers = curl_slist_append(nullptr, "content-type: application/json");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, count_events);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &state);
  const auto start = std::chrono::steady_clock::now();
  const CURLcode rc = curl_easy_perform(curl);
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  if (rc != CURLE_OK) throw std::runtime_error("libcurl failed");
  return {state.first, ms};
}

}  // namespace engine_stream_bench
