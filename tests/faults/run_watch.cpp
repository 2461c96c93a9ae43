/*
 * Reads /proc to see what a run left behind. marked_processes scans each numeric /proc entry's
 * environ for the exact mark entry, skips zombies, and reports the pid with its comm name.
 * tcp_listeners parses /proc/net/tcp and tcp6 for rows in the listening state and renders each
 * local address in the same text that ForeignListener::text builds, so the two lists can be
 * compared as plain strings. ForeignListeners starts one ListenerProcess per listener when it is
 * constructed and gathers setup failures in error_; lost() later reports the listeners whose
 * process has stopped running.
 */
#include "faults/run_watch.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace testing_support {

namespace {

// A file that cannot be opened gives an empty string instead of an error, so a pid that vanished
// mid-scan just reads as empty.
std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The name in stat is in parentheses and may itself hold ')' or spaces, so the state letter is
// taken two characters past the last ')'. An empty or cut-short read counts as a zombie, which
// drops the pid.
bool is_zombie(const std::string& pid) {
  const std::string stat = read_all("/proc/" + pid + "/stat");
  const auto close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z';
}

// "0100007F:1EB4" from /proc/net/tcp{,6} as "127.0.0.1:7860" or "[::1]:7860".
std::string socket_text(const std::string& hex, bool v6) {
  const auto colon = hex.find(':');
  if (colon == std::string::npos) return hex;
  const std::string addr = hex.substr(0, colon);
  // The port is hex, e.g. "0050" gives "80".
  const auto port = std::to_string(std::stoul(hex.substr(colon + 1), nullptr, 16));
  char text[INET6_ADDRSTRLEN] = {};
  // The kernel prints the address as a native-order integer, so storing the parsed number back as
  // a native word restores the original bytes with no byte swap.
  if (!v6) {
    in_addr a{};
    a.s_addr = static_cast<uint32_t>(std::stoul(addr, nullptr, 16));
    inet_ntop(AF_INET, &a, text, sizeof text);
    return std::string(text) + ":" + port;
  }
  in6_addr a{};
  // Four 8-digit words, each copied back as a native word. A field shorter than 32 digits leaves
  // the zero-filled address.
  for (int i = 0; i < 4 && addr.size() >= 32; ++i) {
    const auto word = static_cast<uint32_t>(std::stoul(addr.substr(i * 8, 8), nullptr, 16));
    std::memcpy(a.s6_addr + i * 4, &word, 4);
  }
  inet_ntop(AF_INET6, &a, text, sizeof text);
  return "[" + std::string(text) + "]:" + port;
}

}  // namespace

std::vector<MarkedProcess> marked_processes(const std::string& mark) {
  std::vector<MarkedProcess> out;
  // Entries in environ are NUL-separated, so a mark wrapped in NULs matches only a whole entry.
  // With "RUN=1", "RUN=12" and "XRUN=1" do not match. The NUL prepended at 208 lets the first
  // entry match too.
  const std::string needle = std::string(1, '\0') + mark + std::string(1, '\0');
  std::error_code ec;
  // With the error_code form, an unreadable /proc ends the loop and gives an empty list instead of
  // throwing.
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string pid = entry.path().filename().string();
    // Skips entries such as "self" that are not pids, which also keeps the stoul below from
    // throwing.
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string env = std::string(1, '\0') + read_all("/proc/" + pid + "/environ");
    if (env.find(needle) == std::string::npos || is_zombie(pid)) continue;
    std::string name = read_all("/proc/" + pid + "/comm");
    // comm ends with a line feed.
    if (!name.empty() && name.back() == '\n') name.pop_back();
    out.push_back({static_cast<uint32_t>(std::stoul(pid)), name});
  }
  return out;
}

std::vector<std::string> tcp_listeners() {
  std::vector<std::string> out;
  // A missing tcp6 table reads as empty and adds nothing.
  for (const bool v6 : {false, true}) {
    std::istringstream table(read_all(v6 ? "/proc/net/tcp6" : "/proc/net/tcp"));
    std::string line;
    std::getline(table, line);  // the heading
    while (std::getline(table, line)) {
      std::istringstream cols(line);
      std::string slot, local, remote, state;
      // The columns are slot, local, remote and state; "0A" is the kernel's hex code for a
      // listening socket.
      if (cols >> slot >> local >> remote >> state && state == "0A") {
        out.push_back(socket_text(local, v6));
      }
    }
  }
  return out;
}

std::string ForeignListener::text() const {
  // A colon marks IPv6, which is bracketed to match socket_text, e.g. "::" on port 80 gives
  // "[::]:80".
  const bool v6 = address.find(':') != std::string::npos;
  return (v6 ? "[" + address + "]" : address) + ":" + std::to_string(port);
}

ForeignListeners::ForeignListeners(const std::vector<ForeignListener>& listeners) {
  for (const auto& l : listeners) {
    const bool v6 = l.address.find(':') != std::string::npos;
    auto process = std::make_unique<ListenerProcess>(
        l.address, l.port,
        l.kind == ForeignKind::Accepting ? ListenerMode::Accepting : ListenerMode::Full, v6);
    // A failure does not stop the loop: its reason is appended with "; " and the listener is still
    // kept, so texts() lists every one requested.
    if (!process->ready()) error_ += "cannot hold " + l.text() + " (" + process->error() + "); ";
    held_.push_back({l, std::move(process)});
  }
}

ForeignListeners::~ForeignListeners() = default;

std::vector<std::string> ForeignListeners::lost() {
  std::vector<std::string> out;
  for (auto& h : held_) {
    if (!h.process->running()) out.push_back(h.listener.text());
  }
  return out;
}

std::vector<std::string> ForeignListeners::texts() const {
  std::vector<std::string> out;
  for (const auto& h : held_) out.push_back(h.listener.text());
  return out;
}

}  // namespace testing_support
