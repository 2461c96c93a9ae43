#pragma once
// The HTTP client settings of the engine download, shared by every request to the release host.
#include <string>

#include "platform/http.h"

namespace launcher {

// User agent, 30 s to connect, 6 h per read, 2 min per write, redirects up to 5 and to https
// only, no proxy, no overall limit; the release source's extra trust anchor when it has one.
platform::HttpRequest engine_download_request(std::string url);

}  // namespace launcher
