/*
 * Implements the declared test helpers: a temporary folder made by mkdtemp and removed recursively
 * on destruction, an environment guard that records each variable's previous value before changing
 * it and restores all of them in reverse order, a file reader that turns a failure into an empty
 * string, and a polling wait with a deadline.
 */
#include "support/temp_dir.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/fs.h"

namespace testing_support {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "quimbrel-test-XXXXXX").string();
  // mkdtemp rewrites the trailing XXXXXX in the string's own buffer and creates the folder,
  // returning null on failure.
  char* made = ::mkdtemp(pattern.data());
  path_ = made ? std::filesystem::path(made) : std::filesystem::temp_directory_path();
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of a destructor.
  std::filesystem::remove_all(path_, ec);
}

EnvGuard::~EnvGuard() {
  // Restoring in reverse undoes repeated changes to one name: setting A to 1 then 2 records the
  // original, then 1, and walking back ends on the original.
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->second) {
      ::setenv(it->first.c_str(), it->second->c_str(), 1);
    } else {
      ::unsetenv(it->first.c_str());
    }
  }
}

void EnvGuard::remember(const std::string& name) {
  const char* old = std::getenv(name.c_str());
  // An absent variable is recorded as nullopt, so the destructor unsets it instead of setting it
  // to an empty string.
  saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
}

void EnvGuard::set(const std::string& name, const std::string& value) {
  remember(name);
  ::setenv(name.c_str(), value.c_str(), 1);
}

void EnvGuard::unset(const std::string& name) {
  remember(name);
  ::unsetenv(name.c_str());
}

std::string read_text(const std::filesystem::path& path) {
  auto text = platform::read_file(path);
  return text ? std::move(text.value()) : std::string();
}

bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One last check after the deadline, so a predicate that turns true during the final 20 ms sleep
  // still counts; with a zero limit only this check runs.
  return pred();
}

}  // namespace testing_support
