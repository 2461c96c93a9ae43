#pragma once
// Small text helpers of the third program's tool and engine readers.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace launcher::tolvenia {

// Only A to Z change.
std::string ascii_lower(std::string_view text);
// An optional leading "+", then decimal digits only, within the type's range.
std::optional<uint64_t> parse_decimal(std::string_view text, uint64_t max);

}  // namespace launcher::tolvenia
