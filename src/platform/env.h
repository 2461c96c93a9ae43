#pragma once
// The process environment. env_var takes a value that is not valid UTF-8 as missing, env_var_bytes
// gives it as it is; a variable set to the empty text is present.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// The separator of list variables such as PATH.
#ifdef _WIN32
inline constexpr char kPathListSeparator = ';';
#else
inline constexpr char kPathListSeparator = ':';
#endif

std::optional<std::string> env_var(std::string_view name);
// The value as the system holds it, valid UTF-8 or not: for values passed on unchanged.
std::optional<std::string> env_var_bytes(std::string_view name);
// Sets a variable in this process's own environment (inherited by children started later).
bool set_env_var(std::string_view name, std::string_view value);
bool unset_env_var(std::string_view name);
// The whole environment as "NAME=value" entries, read under the same lock as the setters, so a
// process start never sees a half-changed environment.
std::vector<std::string> environment_entries();

// The folder that stands for the user profile: USERPROFILE, else on Linux HOME.
std::optional<std::string> user_profile_dir();

bool is_valid_utf8(std::string_view text);
// One character of UTF-8 text at text[at] (at < size): a well-formed sequence with its code
// point, or the maximal invalid subpart that stands in its place (at least one byte).
struct Utf8Char {
  std::size_t length;
  bool valid;
  uint32_t code_point;  // 0 when not valid
};
Utf8Char utf8_char_at(std::string_view text, std::size_t at);
// Replaces every maximal invalid subsequence with one U+FFFD (Unicode's recommended practice).
std::string utf8_lossy(std::string_view bytes);

}  // namespace platform
