#pragma once
#include <optional>
#include <string_view>

namespace shell {

// Ends the process at once, without unwinding and without a log line: writes the text and a line
// feed to standard error, then aborts, or exits with the given code when one is given.
[[noreturn]] void fatal_end(std::string_view text, std::optional<int> exit_code = std::nullopt);

}  // namespace shell
