// The HTTP client over libcurl.
#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <memory>
#include <mutex>
#include <system_error>

#include "platform/http.h"

namespace platform {
namespace {

using SteadyClock = std::chrono::steady_clock;

// The body limit that http_send hands to http_read is 10 × 1024 × 1024 = 10485760 bytes; a larger
// body sets body_cut, which http_send turns into an error.
constexpr std::size_t kMaxBody = 10 * 1024 * 1024;

// Lets unique_ptr release the easy handle on every return path of perform, including the early
// ones.
struct EasyDeleter {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// Header names are stored lower-cased so HttpResponse::header can match them without regard to
// case; the unsigned char cast keeps tolower defined for bytes above 127.
std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Trailing CR and LF are stripped too, because curl hands over each header line with its line
// ending; the blank line that ends an answer's headers then trims to empty.
std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                           text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

// `location` made absolute against `base`; left as sent when it cannot be.
std::string resolve_location(const std::string& base, const std::string& location) {
  // Setting the base and then the location on one handle makes curl resolve a relative location
  // against the base; e.g. "/c" against a base path "/a/b" keeps the base's scheme and host and
  // takes the path "/c".
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), curl_url_cleanup);
  if (!url || curl_url_set(url.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK ||
      curl_url_set(url.get(), CURLUPART_URL, location.c_str(), 0) != CURLUE_OK) {
    return location;
  }
  char* text = nullptr;
  // curl allocates the text, so it is copied out and released with curl_free.
  if (curl_url_get(url.get(), CURLUPART_URL, &text, 0) != CURLUE_OK || !text) return location;
  std::string out(text);
  curl_free(text);
  return out;
}

// The status code of a status line "HTTP/1.1 302 Found"; 0 when there is none.
long status_of(std::string_view line) {
  // Reads at most the three characters after the first space: "HTTP/1.1 302 Found" gives 3, then
  // 30, then 302; a non-digit among them gives 0, and a short code such as "HTTP/1.1 20" yields
  // 20.
  const auto space = line.find(' ');
  if (space == std::string_view::npos) return 0;
  long code = 0;
  for (std::size_t i = space + 1; i < line.size() && i < space + 4; ++i) {
    if (line[i] < '0' || line[i] > '9') return 0;
    code = code * 10 + (line[i] - '0');
  }
  return code;
}

// What one transfer gathers while curl runs it; the callbacks reach it through their user pointer.
struct Transfer {
  // request and handlers are held by reference; perform keeps the Transfer in its own frame, so
  // both outlive every callback.
  Transfer(const HttpRequest& r, const HttpStreamHandlers& h, CURL* c, bool stop)
      : request(r), handlers(h), curl(c), stop_at_headers(stop), current_url(r.url) {}

  const HttpRequest& request;
  const HttpStreamHandlers& handlers;
  CURL* curl;
  const bool stop_at_headers;
  // on_header clears this at each new status line, so after redirects it holds only the final
  // answer's headers, plus the redirect list.
  HttpResponse head;
  bool head_delivered = false;
  // These flags record why a callback returned a stopping value, so perform and describe_failure
  // can tell our own stops from curl's failures.
  bool status_failed = false;
  bool aborted = false;
  bool ended_at_headers = false;
  std::string stop_text;  // our own reason when a callback stopped the transfer

  // The answer whose headers are arriving: its status and Location, and the address it came from.
  long answer_status = 0;
  std::optional<std::string> answer_location;
  // Moves on with each followed redirect, so a relative Location resolves against the address that
  // sent it.
  std::string current_url;

  // Silence tracking for the read and write limits, which curl has no exact option for (its
  // low-speed limit averages over a window); counted once connected.
  bool connected = false;
  // The header, write and connect callbacks refresh this too; on_progress measures silence from
  // it.
  SteadyClock::time_point last_activity = SteadyClock::now();
  curl_off_t last_down = 0;
  curl_off_t last_up = 0;

  // Called when the final answer's headers are complete (or, as a fallback, before the first body
  // byte or after the transfer): the status is final only then.
  bool begin_body() {
    // Calls come from end_of_headers, on_write and perform; this guard makes on_response run at
    // most once.
    if (head_delivered) return true;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &head.status);
    // A status of 400 or more stops the transfer before any body reaches on_data, and on_response
    // never sees it; describe_failure then reports the status code.
    if (head.status >= 400) {
      status_failed = true;
      return false;
    }
    head_delivered = true;
    // A false from on_response aborts; describe_failure reports it as aborted by callback.
    if (handlers.on_response && !handlers.on_response(head)) {
      aborted = true;
      return false;
    }
    return true;
  }

  // An answer's headers ended: an interim answer or a redirect that curl follows leads on to the
  // next answer; any other is the final one. False stops the transfer.
  bool end_of_headers() {
    // A 1xx answer such as 100 Continue is followed by the real one, so nothing is delivered yet.
    const bool interim = answer_status >= 100 && answer_status < 200;
    // A 3xx counts as a redirect here only with a Location and a nonzero max_redirects; with
    // max_redirects 0 the 3xx itself becomes the final answer.
    const bool redirect = answer_status >= 300 && answer_status < 400 && answer_location &&
                          request.max_redirects != 0;
    if (interim) return true;
    if (redirect) {
      // Each hop resolves against the previous hop's address, so consecutive relative Locations
      // build on each other.
      current_url = resolve_location(current_url, *answer_location);
      head.redirects.push_back(current_url);
      return true;
    }
    // A failing status or a refusal from on_response returns false, which makes on_header return 0
    // and curl abort.
    if (!begin_body()) return false;
    // For http_headers the stop is on purpose; ended_at_headers lets perform treat curl's
    // resulting error as success.
    if (stop_at_headers) {
      ended_at_headers = true;
      return false;
    }
    return true;
  }
};

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  // Returning anything other than this length makes curl abort, so every accepted line returns it.
  const size_t length = size * count;
  std::string_view line(data, length);
  t->last_activity = SteadyClock::now();
  if (line.starts_with("HTTP/")) {
    // A new answer begins (after a redirect or an interim answer): forget the previous one.
    t->head.headers.clear();
    t->answer_status = status_of(line);
    // A Location from an earlier answer must not make this one look like a redirect.
    t->answer_location.reset();
    return length;
  }
  // The blank line ends an answer's headers; a false from end_of_headers becomes 0, which stops
  // curl.
  if (trim(line).empty()) return t->end_of_headers() ? length : 0;
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return length;
  std::string name = lower(trim(line.substr(0, colon)));
  std::string value(trim(line.substr(colon + 1)));
  // Location is also kept apart from the list, for end_of_headers to resolve.
  if (name == "location") t->answer_location = value;
  t->head.headers.emplace_back(std::move(name), std::move(value));
  return length;
}

size_t on_write(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t length = size * count;
  t->last_activity = SteadyClock::now();
  // Delivers the head here if no blank header line reached end_of_headers; a failing status or
  // refusal returns 0, which curl treats as a write error.
  if (!t->begin_body()) return 0;
  // curl may hand over more than its buffer size (e.g. when decoding chunks), so cut here.
  const size_t piece_size = std::max<size_t>(1, t->request.buffer_size);
  for (size_t offset = 0; offset < length; offset += piece_size) {
    std::string_view piece(data + offset, std::min(piece_size, length - offset));
    if (t->handlers.on_data && !t->handlers.on_data(piece)) {
      t->aborted = true;
      return 0;
    }
  }
  return length;
}

// Connection made: the silence limits count from here, the connect limit covers what came before.
int on_connected(void* user, char*, char*, int, int) {
  auto* t = static_cast<Transfer*>(user);
  // Until now on_progress ignores silence, leaving name lookup and connecting to the connect
  // timeout.
  t->connected = true;
  t->last_activity = SteadyClock::now();
  return CURL_PREREQFUNC_OK;
}

// Called at least about once a second, also while nothing moves.
int on_progress(void* user, curl_off_t, curl_off_t down_now, curl_off_t up_total,
                curl_off_t up_now) {
  auto* t = static_cast<Transfer*>(user);
  const auto now = SteadyClock::now();
  // A change in either byte count counts as activity and restarts the silence clock.
  if (down_now != t->last_down || up_now != t->last_up) {
    t->last_down = down_now;
    t->last_up = up_now;
    t->last_activity = now;
    return 0;
  }
  if (!t->connected) return 0;
  const auto silence =
      std::chrono::duration_cast<std::chrono::milliseconds>(now - t->last_activity);
  // While an upload is unfinished the write limit applies; otherwise the read limit does,
  // including the wait for the answer after the body has gone.
  const bool sending = up_total > 0 && up_now < up_total;
  const auto& limit = sending ? t->request.write_timeout : t->request.read_timeout;
  // E.g. with read_timeout 5000 ms and 5001 ms of silence, stop_text is set and the nonzero return
  // makes curl abort; the error reads "…: no data received for 5000 ms".
  if (limit && silence > *limit) {
    t->stop_text = std::string(sending ? "no data sent for " : "no data received for ") +
                   std::to_string(limit->count()) + " ms";
    return 1;
  }
  return 0;
}

// The address of the last request after redirects, so a status error names the address that
// answered; the fallback when curl cannot tell.
std::string effective_url(CURL* curl, const std::string& fallback) {
  char* url = nullptr;
  if (curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK && url) return url;
  return fallback;
}

// Our own stops are checked first, status before silence before callback, since each leaves curl
// with only a generic abort code; curl's text comes last.
std::string describe_failure(CURLcode code, const Transfer& t, const char* error_buffer) {
  const std::string& url = t.request.url;
  if (t.status_failed) {
    return effective_url(t.curl, url) + ": status code " + std::to_string(t.head.status);
  }
  if (!t.stop_text.empty()) return url + ": " + t.stop_text;
  if (t.aborted) return url + ": aborted by callback";
  // curl fills error_buffer with a specific message when it has one; otherwise the generic text of
  // the code is used.
  const std::string detail = error_buffer[0] ? error_buffer : curl_easy_strerror(code);
  switch (code) {
    case CURLE_COULDNT_CONNECT: {
      long os_error = 0;
      curl_easy_getinfo(t.curl, CURLINFO_OS_ERRNO, &os_error);
      // With the system's errno the text follows os_error_text's form, e.g. errno 111 gives
      // "Connection refused (os error 111)".
      if (os_error == 0) return url + ": Connection Failed: Connect error: " + detail;
      return url + ": Connection Failed: Connect error: " +
             std::error_code(static_cast<int>(os_error), std::generic_category()).message() +
             " (os error " + std::to_string(os_error) + ")";
    }
    case CURLE_OPERATION_TIMEDOUT:
      return url + ": Timeout: " + detail;
    default:
      return url + ": " + detail;
  }
}

Result<long> perform(const HttpRequest& request, const HttpStreamHandlers& handlers,
                     bool stop_at_headers = false) {
  // Global setup must come before curl_easy_init; http_init runs it once per process.
  http_init();
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return make_error(request.url + ": could not create a client");
  CURL* curl = easy.get();
  Transfer transfer(request, handlers, curl, stop_at_headers);
  // Zero-filled, so an empty first byte means curl wrote no message.
  char error_buffer[CURL_ERROR_SIZE] = {};

  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer);
  // Stops curl from using signals, for instance for name lookup timeouts.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // Only http and https are allowed; per https_redirects_only, a redirect to another scheme fails
  // the request.
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR,
                   request.https_redirects_only ? "https" : "http,https");
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  // The proxy variables of the environment are never consulted.
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, request.max_redirects);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(request.connect_timeout.count()));
  if (request.total_timeout) {
    // Without total_timeout curl has no overall limit, so only the connect and silence limits can
    // end a slow transfer.
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(request.total_timeout->count()));
  }
  if (request.user_agent) curl_easy_setopt(curl, CURLOPT_USERAGENT, request.user_agent->c_str());
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, request.verify_tls ? 1L : 0L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, request.verify_tls ? 2L : 0L);
  if (request.ca_file) curl_easy_setopt(curl, CURLOPT_CAINFO, request.ca_file->c_str());
  // curl accepts buffer sizes only within 1024 to CURL_MAX_READ_SIZE; e.g. 100 becomes 1024, yet
  // on_write still cuts pieces of 100.
  const long buffer =
      static_cast<long>(std::clamp<std::size_t>(request.buffer_size, 1024, CURL_MAX_READ_SIZE));
  curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, buffer);

  // A GET without a body keeps curl's default; any other method, or a GET with a body, sends the
  // body.
  if (request.method == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else if (request.method != "GET" || !request.body.empty()) {
    if (request.method == "POST") {
      curl_easy_setopt(curl, CURLOPT_POST, 1L);
    } else {
      curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    // curl keeps a pointer to the body, not a copy; request outlives curl_easy_perform. The
    // explicit size sends bodies with zero bytes inside whole.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(request.body.size()));
  }

  curl_slist* raw_headers = nullptr;
  for (const auto& [name, value] : request.headers) {
    // "Name;" is curl's way to send a header with an empty value.
    const std::string line = value.empty() ? name + ";" : name + ": " + value;
    raw_headers = curl_slist_append(raw_headers, line.c_str());
  }
  // No "100-continue" round trip before a body.
  raw_headers = curl_slist_append(raw_headers, "Expect:");
  // Owned from here so the list is freed on every return after perform.
  std::unique_ptr<curl_slist, SlistDeleter> header_list(raw_headers);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, header_list.get());

  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_write);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_PREREQFUNCTION, on_connected);
  curl_easy_setopt(curl, CURLOPT_PREREQDATA, &transfer);
  // The progress callback is installed only when a silence limit is set.
  if (request.read_timeout || request.write_timeout) {
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  }

  const CURLcode code = curl_easy_perform(curl);
  // Stopping at the headers makes curl report an error, but that stop was requested, so the status
  // is the result.
  if (transfer.ended_at_headers) return transfer.head.status;
  // begin_body here covers answers without body bytes, such as HEAD or an empty 204: the head is
  // delivered now, or a status of 400 or more becomes an error.
  if (code != CURLE_OK || !transfer.begin_body()) {
    return make_error(describe_failure(code, transfer, error_buffer));
  }
  return transfer.head.status;
}

}  // namespace

void http_init() {
  static std::once_flag once;
  // call_once makes concurrent first calls wait for a single curl_global_init.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

Result<HttpResponse> http_send(const HttpRequest& request) {
  // No enough callback is passed, so body_cut can only mean the 10 MiB limit was passed.
  auto response = http_read(request, kMaxBody);
  if (!response) return response;
  // A body that broke midway is an error here, unlike in http_read.
  if (response->body_error) return make_error(*response->body_error);
  if (response->body_cut) {
    return make_error(request.url + ": body larger than " + std::to_string(kMaxBody) + " bytes");
  }
  return response;
}

Result<HttpResponse> http_headers(const HttpRequest& request) {
  HttpResponse response;
  HttpStreamHandlers handlers;
  // Runs once the final headers are in, just before perform stops the transfer; a status of 400 or
  // more skips it and makes perform fail.
  handlers.on_response = [&](const HttpResponse& head) {
    response = head;
    return true;
  };
  auto result = perform(request, handlers, /*stop_at_headers=*/true);
  if (!result) return make_error(result.error());
  return response;
}

Result<HttpResponse> http_read(const HttpRequest& request, std::size_t limit,
                               const std::function<bool(std::string_view body)>& enough) {
  HttpResponse response;
  bool answered = false;
  HttpStreamHandlers handlers;
  handlers.on_response = [&](const HttpResponse& head) {
    response = head;
    answered = true;
    return true;
  };
  handlers.on_data = [&](std::string_view piece) {
    // body never grows past limit, so room cannot wrap; e.g. limit 10, body 8 and a 5-byte piece
    // keep 2 bytes, set body_cut and stop.
    const std::size_t room = limit - response.body.size();
    response.body.append(piece.substr(0, room));
    // A piece that exactly fills the room is no cut; only a further byte or a true from enough
    // sets body_cut.
    if (piece.size() > room || (enough && enough(response.body))) {
      response.body_cut = true;
      return false;
    }
    return true;
  };
  auto result = perform(request, handlers);
  if (!result) {
    // A failure before the head arrived, including a status of 400 or more, is the request's
    // error.
    if (!answered) return make_error(result.error());
    // After the head, a stop through body_cut is ours and no error; any other failure is kept as
    // body_error beside the partial body.
    if (!response.body_cut) response.body_error = result.error();
  }
  return response;
}

Result<long> http_stream(const HttpRequest& request, const HttpStreamHandlers& handlers) {
  // Returns the final answer's status, or perform's error when anything stopped the transfer,
  // on_data's false included.
  return perform(request, handlers);
}

}  // namespace platform
