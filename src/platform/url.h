#pragma once
// Absolute URLs, parsed by the HTTP library's own URL parser.
#include <string>
#include <string_view>

#include "platform/result.h"

namespace platform {

// Parses the text as an absolute URL of any scheme. Answers the URL in the parser's normal form,
// or the parser's error text ("Bad scheme", "No host part in the URL", ...).
Result<std::string> parse_absolute_url(std::string_view text);

}  // namespace platform
