/*
 * Finds the processes that listen on a local TCP port and block connections to 127.0.0.1.
 * port_owners runs netstat without a window and converts its output to UTF-8, replacing bytes it
 * cannot read. parse_netstat_listeners then splits the output into lines, and each line into
 * columns on any Unicode white space. It keeps the process numbers of LISTENING rows whose local
 * address matches. When the tool cannot run, the result is empty, the same as when nothing
 * listens.
 */
#include "main/port_owners.h"

#include <charconv>
#include <optional>
#include <string>
#include <vector>

#include "platform/env.h"
#include "platform/tools.h"

namespace launcher {

namespace {

// The byte length of the white space character at `i` (Unicode's White_Space set in UTF-8), or 0.
std::size_t space_at(std::string_view s, std::size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  // ASCII space plus tab through carriage return (tab, line feed, vertical tab, form feed,
  // carriage return).
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  auto next = [&](std::size_t k) {
    // Returns 0 past the end, so a multi-byte sequence cut off at the end of the line is never
    // read out of bounds.
    return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0;
  };
  // U+0085 and U+00A0, which UTF-8 encodes as C2 85 and C2 A0.
  if (c == 0xC2 && (next(1) == 0x85 || next(1) == 0xA0)) return 2;
  if (c == 0xE1 && next(1) == 0x9A && next(2) == 0x80) return 3;  // U+1680
  if (c == 0xE2 && next(1) == 0x80) {
    unsigned char t = next(2);
    // E2 80 80 to 8A covers U+2000 to U+200A; A8, A9 and AF are U+2028, U+2029 and U+202F.
    if ((t >= 0x80 && t <= 0x8A) || t == 0xA8 || t == 0xA9 || t == 0xAF) return 3;
  }
  if (c == 0xE2 && next(1) == 0x81 && next(2) == 0x9F) return 3;  // U+205F
  if (c == 0xE3 && next(1) == 0x80 && next(2) == 0x80) return 3;  // U+3000
  return 0;
}

std::vector<std::string_view> columns(std::string_view line) {
  std::vector<std::string_view> cols;
  std::size_t i = 0, start = 0;
  while (i < line.size()) {
    if (std::size_t n = space_at(line, i)) {
      if (i > start) cols.push_back(line.substr(start, i - start));
      i += n;
      start = i;
    } else {
      ++i;
    }
  }
  if (i > start) cols.push_back(line.substr(start, i - start));
  return cols;
}

std::optional<uint32_t> parse_pid(std::string_view text) {
  // from_chars does not accept a leading '+', so it is removed here; a '-', trailing text or a
  // value above the uint32_t range is refused.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint32_t value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

// A listener there refuses 127.0.0.1 the port. Other loopback addresses (127.0.0.2) and IPv6-only
// sockets do not; the tool lists [::] among the IPv4 endpoints only when it takes IPv4 too.
bool blocks_loopback(std::string_view host) {
  return host == "127.0.0.1" || host == "0.0.0.0" || host == "[::]" || host == "[::ffff:127.0.0.1]";
}

}  // namespace

std::set<uint32_t> parse_netstat_listeners(std::string_view output, uint16_t port) {
  std::set<uint32_t> pids;
  const std::string wanted = std::to_string(port);
  std::size_t start = 0;
  // The <= test still gives a pass when the output is empty or when text follows the last line
  // feed.
  while (start <= output.size()) {
    std::size_t end = output.find('\n', start);
    std::string_view line =
        output.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto cols = columns(line);
    if (cols.size() >= 5) {
      bool listening = false;
      for (auto c : cols) listening = listening || c == "LISTENING";
      std::string_view local = cols[1];
      // rfind splits "[::]:11434" at its last colon, giving the host "[::]" and the port "11434".
      auto colon = local.rfind(':');
      std::string_view host = colon == std::string_view::npos ? "" : local.substr(0, colon);
      std::string_view local_port =
          colon == std::string_view::npos ? local : local.substr(colon + 1);
      auto pid = parse_pid(cols.back());
      // The port is compared as text, so "011434" does not match 11434. Process 0 is excluded.
      if (listening && local_port == wanted && blocks_loopback(host) && pid && *pid != 0)
        pids.insert(*pid);
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return pids;
}

std::set<uint32_t> port_owners(uint16_t port) {
  platform::ToolCommand netstat;
  netstat.program = "netstat";
  netstat.args = {"-ano", "-p", "tcp"};
  netstat.stdout_mode = platform::Stdio::Pipe;
  netstat.stderr_mode = platform::Stdio::Null;
  netstat.creation_flags = platform::CREATE_NO_WINDOW;
  auto out = platform::run_tool(netstat);
  // A tool failure gives an empty set.
  if (!out) return {};
  return parse_netstat_listeners(platform::utf8_lossy(out->out), port);
}

}  // namespace launcher
