#pragma once
// Small exact text forms shared by the launcher's writers: JSON strings and numbers, the quoted
// form of names in log lines, one-decimal figures and white-space trimming.
#include <string>
#include <string_view>

namespace launcher {

// Appends the text as a JSON string: quotation mark, backslash and control characters escaped
// (short forms where JSON has them, else \u00xx in lower-case hex); everything else unchanged.
void append_json_string(std::string& out, std::string_view text);
std::string json_string(std::string_view text);

// The shortest decimal that reads back to the same double, ".0" on whole numbers ("16.0",
// "0.5", "1e21", "1.5e-7"). The value must be finite.
std::string shortest_double(double value);

// The text in double quotation marks with backslash escapes for the quotation mark, the
// backslash and control characters ("a\"b", "line\n", "\u{1b}").
std::string quoted_text(std::string_view text);

// The value with one decimal digit, rounded on its exact binary value ("6.9", "16.0").
std::string one_decimal(double value);

// The text without Unicode white space at either end.
std::string_view trim_white_space(std::string_view text);

}  // namespace launcher
