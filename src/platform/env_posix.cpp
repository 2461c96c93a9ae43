/*
 * POSIX environment access: every read, write and listing of the environment goes through one
 * mutex, and env_var drops values that are not valid UTF-8.
 */
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "platform/env.h"

namespace platform {

namespace {
// setenv/getenv are not safe against each other; every access of ours goes through this lock.
std::mutex& env_mutex() {
  static std::mutex m;
  return m;
}
}  // namespace

std::optional<std::string> env_var(std::string_view name) {
  auto value = env_var_bytes(name);
  if (value && !is_valid_utf8(*value)) return std::nullopt;
  return value;
}

std::optional<std::string> env_var_bytes(std::string_view name) {
  std::lock_guard lock(env_mutex());
  const char* v = std::getenv(std::string(name).c_str());
  if (!v) return std::nullopt;
  // The value is copied while the lock is held, before a later setenv could replace the string
  // that getenv pointed to.
  return std::string(v);
}

bool set_env_var(std::string_view name, std::string_view value) {
  std::lock_guard lock(env_mutex());
  // The last argument 1 overwrites an existing value.
  return ::setenv(std::string(name).c_str(), std::string(value).c_str(), 1) == 0;
}

bool unset_env_var(std::string_view name) {
  std::lock_guard lock(env_mutex());
  return ::unsetenv(std::string(name).c_str()) == 0;
}

std::vector<std::string> environment_entries() {
  std::lock_guard lock(env_mutex());
  std::vector<std::string> entries;
  for (char** e = environ; e && *e; ++e) entries.emplace_back(*e);
  return entries;
}

std::optional<std::string> user_profile_dir() {
  // USERPROFILE is checked before HOME here too, so a set USERPROFILE wins on POSIX.
  if (auto v = env_var("USERPROFILE")) return v;
  return env_var("HOME");
}

}  // namespace platform
