// The product configuration reader: a document it accepts is valid JSON, and a refusal names a
// line and a column.
#include <nlohmann/json.hpp>
#include <string_view>

#include "main/app_config.h"
#include "support/fuzz_app.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto config = launcher::parse_app_config(text);
  if (config) {
    // A number beyond a double's range is still JSON; that library alone refuses it.
    try {
      (void)nlohmann::json::parse(text);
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
