#pragma once
// The bounds of the tests' own waits. Each sits far above what a slow, busy machine takes, so
// reaching one means a hang; it turns the hang into a failure that names what was awaited, long
// before the test runner's own time-out.
#include <chrono>
#include <string>

#include "platform/http.h"

namespace testing_support {

// The whole exchange of one request a test makes, connection included.
inline constexpr std::chrono::seconds kRequestLimit{30};

// A GET of the address with the tests' bound on the whole exchange.
inline platform::HttpRequest bounded_request(std::string url) {
  platform::HttpRequest request;
  request.url = std::move(url);
  request.connect_timeout = kRequestLimit;
  request.total_timeout = kRequestLimit;
  return request;
}

}  // namespace testing_support
