#include "platform/url.h"

#include <curl/curl.h>

#include <memory>
#include <string>

namespace platform {

Result<std::string> parse_absolute_url(std::string_view text) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), curl_url_cleanup);
  if (!url) return make_error(curl_url_strerror(CURLUE_OUT_OF_MEMORY));
  // The parser needs a terminated text; an embedded NUL would cut it short unseen.
  if (text.find('\0') != std::string_view::npos) {
    return make_error(curl_url_strerror(CURLUE_MALFORMED_INPUT));
  }
  // Any scheme: the window may be sent to pages other than HTTP ones.
  CURLUcode rc =
      curl_url_set(url.get(), CURLUPART_URL, std::string(text).c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return make_error(curl_url_strerror(rc));
  char* full = nullptr;
  rc = curl_url_get(url.get(), CURLUPART_URL, &full, 0);
  if (rc != CURLUE_OK) return make_error(curl_url_strerror(rc));
  std::string out(full);
  curl_free(full);
  return out;
}

}  // namespace platform
