// The process table, read from /proc.
#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "platform/fs.h"
#include "platform/process.h"

namespace platform {

namespace {

// Accepts only a non-empty run of decimal digits up to 4294967295, so /proc entries such as "self"
// are skipped.
std::optional<uint32_t> parse_pid(const char* text) {
  if (!text || !*text) return std::nullopt;
  uint64_t v = 0;
  for (const char* p = text; *p; ++p) {
    if (*p < '0' || *p > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(*p - '0');
    // Checked after each digit, so v stays far below the uint64_t limit; "4294967296" fails on its
    // last digit.
    if (v > 0xffffffffu) return std::nullopt;
  }
  return static_cast<uint32_t>(v);
}

// A missing or unreadable file reads as empty, which callers treat as no value.
std::string read_small(const std::string& path) {
  auto text = read_file(path);
  return text ? std::move(*text) : std::string();
}

// The value of a "Key:\tvalue" line of /proc/<pid>/status.
std::string status_field(const std::string& status, std::string_view key) {
  std::size_t pos = 0;
  while (pos < status.size()) {
    std::size_t end = status.find('\n', pos);
    if (end == std::string::npos) end = status.size();
    std::string_view line(status.data() + pos, end - pos);
    // The key must be followed directly by a colon, so "Tgid" does not match a line for a longer
    // key that starts with it.
    if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == ':') {
      line.remove_prefix(key.size() + 1);
      std::size_t first = line.find_first_not_of(" \t");
      // Leading blanks after the colon are dropped: "State:\tS (sleeping)" gives "S (sleeping)".
      return first == std::string_view::npos ? std::string() : std::string(line.substr(first));
    }
    pos = end + 1;
  }
  return {};
}

std::string base_name(std::string path) {
  const std::string deleted = " (deleted)";
  // The kernel appends " (deleted)" to the exe link of a replaced executable, so it is removed
  // before the file name is taken.
  if (path.size() > deleted.size() && path.ends_with(deleted))
    path.resize(path.size() - deleted.size());
  std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The kernel keeps only 15 characters of the name; the full one comes from the executable or the
// command line when they start the same way.
std::string process_name(const std::string& dir, const std::string& comm) {
  // A name shorter than 15 characters was not cut and is used as it is.
  if (comm.size() < 15) return comm;
  std::error_code ec;
  std::string exe = base_name(std::filesystem::read_symlink(dir + "/exe", ec).string());
  // The executable's name is used only when it extends the kernel's truncated name.
  if (!ec && exe.starts_with(comm)) return exe;
  std::string cmdline = read_small(dir + "/cmdline");
  // cmdline holds NUL-separated arguments, and the text before the first NUL is argv[0]; without a
  // NUL, the whole text is used.
  std::string arg0 = base_name(cmdline.substr(0, cmdline.find('\0')));
  if (arg0.starts_with(comm)) return arg0;
  return comm;
}

// One process by number; nothing for a thread that is not a process leader, and for zombies.
std::optional<ProcessInfo> read_process(uint32_t pid) {
  std::string dir = "/proc/" + std::to_string(pid);
  std::string status = read_small(dir + "/status");
  if (status.empty()) return std::nullopt;
  // A thread's number also opens a /proc directory; only an entry whose Tgid equals its own number
  // is a process.
  if (status_field(status, "Tgid") != std::to_string(pid)) return std::nullopt;
  std::string state = status_field(status, "State");
  // Z is a zombie and X a dead task; both, and an entry with no State line, count as gone.
  if (state.empty() || state[0] == 'Z' || state[0] == 'X') return std::nullopt;
  ProcessInfo info;
  info.pid = pid;
  // A missing or unparsable PPid gives 0.
  info.parent_pid = parse_pid(status_field(status, "PPid").c_str()).value_or(0);
  std::string comm = read_small(dir + "/comm");
  // comm ends in a line feed, which must go before the prefix comparisons.
  if (!comm.empty() && comm.back() == '\n') comm.pop_back();
  info.name = process_name(dir, comm);
  return info;
}

}  // namespace

std::vector<ProcessInfo> list_processes() {
  std::vector<ProcessInfo> table;
  DIR* dir = ::opendir("/proc");
  if (!dir) return table;
  // A process that exits between readdir and its reads has no status left and is skipped.
  while (struct dirent* entry = ::readdir(dir)) {
    auto pid = parse_pid(entry->d_name);
    if (!pid) continue;
    if (auto info = read_process(*pid)) table.push_back(std::move(*info));
  }
  ::closedir(dir);
  return table;
}

bool process_exists(uint32_t pid) {
  // 0 is refused without reading /proc.
  return pid != 0 && read_process(pid).has_value();
}

std::optional<ProcessInfo> process_info(uint32_t pid) {
  if (pid == 0) return std::nullopt;
  return read_process(pid);
}

}  // namespace platform
