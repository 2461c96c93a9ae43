/*
 * Looks up a response header regardless of case, lowering the asked name to match the stored
 * lower-cased names.
 */
#include "platform/http.h"

#include <algorithm>
#include <cctype>

namespace platform {

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  std::string lower(name);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (const auto& [key, value] : headers) {
    // The first match wins when a name repeats.
    if (key == lower) return value;
  }
  return std::nullopt;
}

}  // namespace platform
