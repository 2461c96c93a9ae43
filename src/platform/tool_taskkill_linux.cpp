// taskkill /PID n [/T] [/F], with the Windows tool's messages and exit codes.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <map>
#include <set>

#include "platform/fs.h"
#include "platform/tools_builtin.h"

namespace platform {

namespace {

constexpr const char* kUsageHint = "Type \"TASKKILL /?\" for usage.\r\n";

std::optional<uint32_t> parse_u32(const std::string& text) {
  if (text.empty() || text.size() > 10) return std::nullopt;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v > 0xffffffffu) return std::nullopt;
  return static_cast<uint32_t>(v);
}

// Signals one process. Numbers that kill() would read as a group or as "every process" (0, or
// above the largest pid_t) are refused.
int signal_process(uint32_t pid, int sig) {
  if (pid == 0 || pid > static_cast<uint32_t>(std::numeric_limits<pid_t>::max())) {
    errno = ESRCH;
    return -1;
  }
  return ::kill(static_cast<pid_t>(pid), sig);
}

struct Member {
  uint32_t pid;
  uint32_t parent;
  int depth;
};

// The process and all its descendants. With `freeze`, each one is stopped as it is found, so none
// of them can start new children while the tree is being collected.
std::vector<Member> collect_tree(uint32_t root, bool freeze) {
  const uint32_t self = static_cast<uint32_t>(::getpid());
  auto stop = [&](uint32_t pid) {
    if (freeze && pid != self) signal_process(pid, SIGSTOP);
  };
  std::map<uint32_t, Member> members;
  if (!process_exists(root)) return {};
  stop(root);
  std::vector<ProcessInfo> table = list_processes();
  for (const auto& p : table)
    if (p.pid == root) members[root] = Member{root, p.parent_pid, 0};
  if (members.empty()) return {};
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& p : table) {
      auto parent = members.find(p.parent_pid);
      if (parent == members.end() || members.count(p.pid) || p.pid == root) continue;
      members[p.pid] = Member{p.pid, p.parent_pid, parent->second.depth + 1};
      stop(p.pid);
      grew = true;
    }
    // A child started between the reading and the stop shows up in the next reading.
    if (freeze || grew) table = list_processes();
  }
  std::vector<Member> tree;
  for (const auto& [pid, m] : members) tree.push_back(m);
  // Children before their parents, as the Windows tool reports them; ourselves last.
  std::stable_sort(tree.begin(), tree.end(), [&](const Member& a, const Member& b) {
    if ((a.pid == self) != (b.pid == self)) return b.pid == self;
    return a.depth > b.depth;
  });
  return tree;
}

}  // namespace

BuiltinRun taskkill_tool(const std::vector<std::string>& args) {
  BuiltinRun run;
  std::vector<std::string> pids;
  bool tree = false;
  bool force = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (is_switch(args[i], "pid")) {
      if (i + 1 >= args.size()) {
        run.err = "ERROR: Invalid syntax. Value expected for '" + args[i] + "'.\r\n" + kUsageHint;
        run.code = 1;
        return run;
      }
      pids.push_back(args[++i]);
    } else if (is_switch(args[i], "t")) {
      tree = true;
    } else if (is_switch(args[i], "f")) {
      force = true;
    } else {
      run.err = "ERROR: Invalid argument/option - '" + args[i] + "'.\r\n" + kUsageHint;
      run.code = 1;
      return run;
    }
  }
  if (pids.empty()) {
    run.err =
        std::string("ERROR: Invalid syntax. Neither /FI nor /PID nor /IM were specified.\r\n") +
        kUsageHint;
    run.code = 1;
    return run;
  }

  const int sig = force ? SIGKILL : SIGTERM;
  for (const auto& text : pids) {
    auto pid = parse_u32(text);
    std::vector<Member> members;
    if (pid && *pid != 0) {
      if (tree) {
        members = collect_tree(*pid, force);
      } else if (auto info = process_info(*pid)) {
        members.push_back(Member{*pid, info->parent_pid, 0});
      }
    }
    if (members.empty()) {
      run.err += "ERROR: The process \"" + text + "\" not found.\r\n";
      run.code = 128;
      continue;
    }
    for (const auto& m : members) {
      std::string who = "PID " + std::to_string(m.pid);
      if (tree) who += " (child process of PID " + std::to_string(m.parent) + ")";
      if (signal_process(m.pid, sig) != 0) {
        int err = errno;
        if (force) signal_process(m.pid, SIGCONT);
        run.err += "ERROR: The process with " + who +
                   " could not be terminated.\r\nReason: " + os_error_text(err) + "\r\n";
        run.code = 1;
        continue;
      }
      if (force)
        run.out += "SUCCESS: The process with " + who + " has been terminated.\r\n";
      else
        run.out += "SUCCESS: Sent termination signal to the process with " + who + ".\r\n";
    }
  }
  return run;
}

}  // namespace platform
