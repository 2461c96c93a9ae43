#include "faults/run_watch.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace testing_support {

namespace {

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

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
  const auto port = std::to_string(std::stoul(hex.substr(colon + 1), nullptr, 16));
  char text[INET6_ADDRSTRLEN] = {};
  if (!v6) {
    in_addr a{};
    a.s_addr = static_cast<uint32_t>(std::stoul(addr, nullptr, 16));
    inet_ntop(AF_INET, &a, text, sizeof text);
    return std::string(text) + ":" + port;
  }
  in6_addr a{};
  for (int i = 0; i < 4 && addr.size() >= 32; ++i) {
    const auto word = static_cast<uint32_t>(std::stoul(addr.substr(i * 8, 8), nullptr, 16));
    std::memcpy(a.s6_addr + i * 4, &word, 4);
  }
  inet_ntop(AF_INET6, &a, text, sizeof text);
  return "[" + std::string(text) + "]:" + port;
}

// The socket of a listener, bound and listening; -1 on failure.
int listen_on(const ForeignListener& l) {
  const bool v6 = l.address.find(':') != std::string::npos;
  const int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  const int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  int rc;
  if (v6) {
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(l.port);
    inet_pton(AF_INET6, l.address.c_str(), &a.sin6_addr);
    rc = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(l.port);
    inet_pton(AF_INET, l.address.c_str(), &a.sin_addr);
    rc = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  if (rc != 0 || listen(fd, l.kind == ForeignKind::Accepting ? 16 : 0) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Fills the accept queue of an IPv4 listener (backlog 0 holds one connection), so that later
// connections stay unanswered.
void fill_backlog(const ForeignListener& l) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(l.port);
  inet_pton(AF_INET, l.address.c_str(), &a.sin_addr);
  connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  pollfd p{fd, POLLOUT, 0};
  poll(&p, 1, 2000);
}

// The listener's process: only system calls between fork and its end.
[[noreturn]] void hold(const ForeignListener& l, int ready) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  const int fd = listen_on(l);
  if (fd >= 0 && l.kind == ForeignKind::NeverAccepting) fill_backlog(l);
  const char ok = fd >= 0 ? '1' : '0';
  (void)!write(ready, &ok, 1);
  close(ready);
  if (fd < 0) _exit(1);
  while (true) {
    if (l.kind == ForeignKind::NeverAccepting) {
      pause();
    } else {
      const int c = accept(fd, nullptr, nullptr);
      if (c >= 0) close(c);
    }
  }
}

}  // namespace

std::vector<MarkedProcess> marked_processes(const std::string& mark) {
  std::vector<MarkedProcess> out;
  const std::string needle = std::string(1, '\0') + mark + std::string(1, '\0');
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string pid = entry.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string env = std::string(1, '\0') + read_all("/proc/" + pid + "/environ");
    if (env.find(needle) == std::string::npos || is_zombie(pid)) continue;
    std::string name = read_all("/proc/" + pid + "/comm");
    if (!name.empty() && name.back() == '\n') name.pop_back();
    out.push_back({static_cast<uint32_t>(std::stoul(pid)), name});
  }
  return out;
}

std::vector<std::string> tcp_listeners() {
  std::vector<std::string> out;
  for (const bool v6 : {false, true}) {
    std::istringstream table(read_all(v6 ? "/proc/net/tcp6" : "/proc/net/tcp"));
    std::string line;
    std::getline(table, line);  // the heading
    while (std::getline(table, line)) {
      std::istringstream cols(line);
      std::string slot, local, remote, state;
      if (cols >> slot >> local >> remote >> state && state == "0A") {
        out.push_back(socket_text(local, v6));
      }
    }
  }
  return out;
}

std::string ForeignListener::text() const {
  const bool v6 = address.find(':') != std::string::npos;
  return (v6 ? "[" + address + "]" : address) + ":" + std::to_string(port);
}

ForeignListeners::ForeignListeners(const std::vector<ForeignListener>& listeners) {
  for (const auto& l : listeners) {
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) {
      error_ = "pipe failed";
      return;
    }
    const pid_t pid = fork();
    if (pid == 0) {
      close(ready[0]);
      hold(l, ready[1]);
    }
    close(ready[1]);
    char ok = '0';
    if (pid < 0 || read(ready[0], &ok, 1) != 1 || ok != '1') {
      error_ += "cannot hold " + l.text() + "; ";
    }
    close(ready[0]);
    if (pid > 0) held_.push_back({l, pid, false});
  }
}

ForeignListeners::~ForeignListeners() {
  for (auto& h : held_) {
    if (h.gone) continue;
    kill(h.pid, SIGKILL);
    waitpid(h.pid, nullptr, 0);
  }
}

std::vector<std::string> ForeignListeners::lost() {
  std::vector<std::string> out;
  for (auto& h : held_) {
    if (!h.gone && waitpid(h.pid, nullptr, WNOHANG) == h.pid) h.gone = true;
    if (h.gone) out.push_back(h.listener.text());
  }
  return out;
}

std::vector<std::string> ForeignListeners::texts() const {
  std::vector<std::string> out;
  for (const auto& h : held_) out.push_back(h.listener.text());
  return out;
}

}  // namespace testing_support
