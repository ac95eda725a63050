#pragma once
// Which wire protocol a base URL and key speak, found by asking the
// endpoint's model listing in the likeliest order, and the test of every key
// of a multi-key field.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api-types/provider.hpp"
#include "kalvexcore-system/error.hpp"
#include "kalvexcore-system/model_fetcher.hpp"

namespace kalvexcore_system {
namespace protocol {

using kalvex::ProtocolType;

std::expected<void, SystemError> validate_request(const kalvex::api::DetectProtocolRequest& r);
// Split at commas and line feeds, trimmed, empty pieces dropped.
std::vector<std::string> split_keys(std::string_view text);
std::optional<ProtocolType> infer_from_url(std::string_view url);
std::optional<ProtocolType> infer_from_key(std::string_view key);
std::vector<ProtocolType> build_test_order(std::optional<ProtocolType> preferred, std::optional<ProtocolType> url,
                                           std::optional<ProtocolType> key);
kalvex::api::DetectionSuggestion success_suggestion(ProtocolType detected, std::optional<ProtocolType> preferred);
kalvex::api::DetectionSuggestion check_key_suggestion();
// "sk-***abcd"-style display of a key.
std::string mask_api_key(std::string_view key);

}  // namespace protocol

class ProtocolDetectionService {
 public:
  explicit ProtocolDetectionService(model_fetcher::Client client) : client_(std::move(client)) {}

  boost::asio::awaitable<std::expected<kalvex::api::ProtocolDetectionResponse, SystemError>> detect_protocol(
      kalvex::api::DetectProtocolRequest request) const;
  // Every key once, at most five at a time; details in key order.
  boost::asio::awaitable<kalvex::api::MultiKeyResult> test_all_keys(std::string base_url, std::vector<std::string> keys,
                                                                    kalvex::ProtocolType protocol,
                                                                    std::chrono::milliseconds timeout) const;

 private:
  model_fetcher::Client client_;
};

}  // namespace kalvexcore_system
