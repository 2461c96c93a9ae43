#pragma once
// Blocking HTTP/1.1 client (libcurl). One fresh handle per request; no proxy; redirects up to 5.
// A status of 400 or more is an error of the request. Error texts name the URL:
//   "http://127.0.0.1:7860/api/health: Connection Failed: Connect error: Connection refused (os
//   error 111)" "http://127.0.0.1:7860/api/health: status code 503"
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/result.h"

namespace platform {

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::milliseconds connect_timeout{30000};
  std::optional<std::chrono::milliseconds> total_timeout;  // none by default
  // Longest silence while waiting for or reading the answer; none by default.
  std::optional<std::chrono::milliseconds> read_timeout;
  // Longest silence while sending the request body; none by default.
  std::optional<std::chrono::milliseconds> write_timeout;
  std::optional<std::string> user_agent;  // the client's own when absent
  long max_redirects = 5;
  // Redirects to https addresses only; a redirect elsewhere fails the request.
  bool https_redirects_only = false;
  bool verify_tls = true;
  std::optional<std::string> ca_file;  // trust anchors from this file (tests), else the system's
  // Size of the pieces handed to a streaming body callback.
  std::size_t buffer_size = 65536;
};

struct HttpResponse {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  // Every redirect's Location met on the way, made absolute, in order.
  std::vector<std::string> redirects;
  std::string body;
  // Bounded reads only: the body was left unread past what `body` holds, by the limit or by the
  // caller's wish.
  bool body_cut = false;
  // Bounded reads only: the body broke after the headers (the client's description); `body` holds
  // what arrived before.
  std::optional<std::string> body_error;
  std::optional<std::string> header(std::string_view name) const;
};

// Sets the HTTP and TLS libraries up for the whole process, their configuration files read once.
// Call at start, before any thread: the setup is not safe beside other threads, and a file it
// opens then could reach a child started meanwhile. Requests call it too; later calls do nothing.
void http_init();

// Sends the request and reads the body whole (at most 10 MiB; more is an error).
Result<HttpResponse> http_send(const HttpRequest& request);

// Ends as soon as the final answer's headers are complete (after the redirects it follows); its
// body is never read. The answer holds status, headers and redirects.
Result<HttpResponse> http_headers(const HttpRequest& request);

// Reads at most `limit` bytes of the body, or less when `enough` (shown the body so far after each
// piece) answers true, then stops. Only what happens up to the final answer's headers makes an
// error; a body that breaks later is reported in `body_error`.
Result<HttpResponse> http_read(const HttpRequest& request, std::size_t limit,
                               const std::function<bool(std::string_view body)>& enough = {});
inline Result<HttpResponse> http_get(std::string url) {
  HttpRequest r;
  r.url = std::move(url);
  return http_send(r);
}

// Streams the body: `on_response` sees status and headers once (status < 400) as soon as the final
// answer's headers are complete, before any data;
// `on_data` receives pieces of at most buffer_size bytes and returns false to stop the transfer
// (then the result is an error "…: aborted by callback"). The result holds the status.
struct HttpStreamHandlers {
  std::function<bool(const HttpResponse& head)> on_response;
  std::function<bool(std::string_view piece)> on_data;
};
Result<long> http_stream(const HttpRequest& request, const HttpStreamHandlers& handlers);

}  // namespace platform
