#pragma once
// Small helpers shared by the stand-in programs: settings from the environment and the request
// log that tests read.
#include <httplib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace stand_in {

inline std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

inline long long env_number(const char* name, long long fallback) {
  const auto text = env_text(name);
  if (!text || text->empty()) return fallback;
  try {
    return std::stoll(*text);
  } catch (...) {
    return fallback;
  }
}

inline bool env_flag(const char* name) {
  const auto text = env_text(name);
  return text && !text->empty() && *text != "0";
}

// Writes all of `bytes`; false once the descriptor fails (e.g. its reader is gone).
inline bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

inline void sleep_ms(long long ms) {
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Like the usual servers: SO_REUSEADDR, so that the connections a killed server leaves in
// TIME_WAIT do not keep its port from the next one. The library's own default here is
// SO_REUSEPORT alone, which such a connection of a socket without it still blocks.
inline void reuse_address(httplib::Server& server) {
  server.set_socket_options([](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
}

// Appends one line per call to the file named by an environment variable; does nothing without
// it. The file is opened for each line so that a reader sees every line as soon as it is written.
class RequestLog {
 public:
  explicit RequestLog(const char* variable) : path_(env_text(variable)) {}

  void record(const std::string& line) {
    if (!path_) return;
    std::lock_guard<std::mutex> lock(mutex_);
    std::ofstream out(*path_, std::ios::app | std::ios::binary);
    out << line << '\n';
  }

 private:
  std::optional<std::string> path_;
  std::mutex mutex_;
};

}  // namespace stand_in
