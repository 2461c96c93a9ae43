// The product configuration reader: a document it accepts is valid JSON, and a refusal names a
// line and a column.
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <string_view>

#include "main/app_config.h"
#include "support/fuzz_app.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto config = launcher::parse_app_config(text);
  if (config) {
    // A number beyond a double's range is still JSON; that library alone refuses it. A value the
    // reader skips has only its escapes' hex digits checked, while that library refuses a lone
    // surrogate anywhere: such escapes are made plain before it reads the text.
    static const std::regex surrogate(R"(\\u[dD][89a-fA-F][0-9a-fA-F]{2})");
    try {
      (void)nlohmann::json::parse(std::regex_replace(std::string(text), surrogate, "\\u0041"));
    } catch (const nlohmann::json::parse_error&) {
      fuzzing::finding("accepted a document that is not JSON", text);
    } catch (const nlohmann::json::out_of_range&) {
    }
  } else if (config.error().find(" at line ") == std::string::npos ||
             config.error().find(" column ") == std::string::npos) {
    fuzzing::finding("refusal without line and column", config.error());
  }
  return 0;
}
