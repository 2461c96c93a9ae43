// netstat -ano -p tcp: the Windows table of TCP endpoints, from /proc/net/tcp and tcp6, with
// the owning process found through the socket descriptors in /proc/<pid>/fd.
#include <arpa/inet.h>
#include <dirent.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <tuple>

#include "platform/fs.h"
#include "platform/tools_builtin.h"

namespace platform {

namespace {

// For IPv4 only the first 4 bytes of addr are used; the rest stay zero.
struct Endpoint {
  bool v6 = false;
  std::array<unsigned char, 16> addr{};
  uint16_t port = 0;
};

// state is the kernel's TCP state number; inode is the socket's inode, matched against
// socket:[inode] links under /proc/<pid>/fd.
struct TcpEntry {
  Endpoint local;
  Endpoint remote;
  int state = 0;
  uint64_t inode = 0;
};

// "0100007F:1EB4": the address words as the kernel holds them in memory, the port in host order.
bool parse_endpoint(const std::string& text, bool v6, Endpoint* e) {
  // The address part must be exactly 8 hex digits per 32-bit word, so the colon sits at 8 for IPv4
  // and at 32 for IPv6.
  std::size_t colon = text.find(':');
  std::size_t words = v6 ? 4 : 1;
  if (colon != words * 8) return false;
  e->v6 = v6;
  for (std::size_t w = 0; w < words; ++w) {
    uint32_t word = static_cast<uint32_t>(std::stoul(text.substr(w * 8, 8), nullptr, 16));
    std::memcpy(e->addr.data() + w * 4, &word, 4);
  }
  e->port = static_cast<uint16_t>(std::stoul(text.substr(colon + 1), nullptr, 16));
  return true;
}

void read_table(const char* path, bool v6, std::vector<TcpEntry>* entries) {
  auto text = read_file(path);
  if (!text) return;
  std::istringstream lines(*text);
  std::string line;
  // The first line holds column titles and is skipped.
  std::getline(lines, line);  // column titles
  while (std::getline(lines, line)) {
    std::istringstream cols(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    // Lines with fewer than ten whitespace-separated fields are skipped; the inode is the tenth.
    if (!(cols >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode))
      continue;
    TcpEntry entry;
    try {
      if (!parse_endpoint(local, v6, &entry.local) || !parse_endpoint(remote, v6, &entry.remote))
        continue;
      entry.state = static_cast<int>(std::stoul(state, nullptr, 16));
      entry.inode = std::stoull(inode);
    } catch (const std::exception&) {
      continue;
    }
    entries->push_back(entry);
  }
}

// Socket inode to the process that holds it (the lowest process number when several do).
std::map<uint64_t, uint32_t> socket_owners() {
  std::map<uint64_t, uint32_t> owners;
  DIR* proc = ::opendir("/proc");
  if (!proc) return owners;
  while (struct dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    unsigned long pid = std::strtoul(entry->d_name, &end, 10);
    // Skips names that are not plain positive numbers, such as "self", where strtoul stops at 's'
    // and leaves *end non-empty.
    if (!*entry->d_name || *end || pid == 0 || pid > 0xffffffffu) continue;
    std::string fd_dir = std::string("/proc/") + entry->d_name + "/fd";
    DIR* fds = ::opendir(fd_dir.c_str());
    if (!fds) continue;
    while (struct dirent* fd = ::readdir(fds)) {
      // Skips "." and "..".
      if (fd->d_name[0] == '.') continue;
      char target[64];
      std::string link = fd_dir + "/" + fd->d_name;
      // readlink does not add a terminator, so one byte is kept free for it; targets that are not
      // "socket:[n]" fail the sscanf below.
      ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
      if (n <= 0) continue;
      target[n] = '\0';
      unsigned long long inode = 0;
      if (std::sscanf(target, "socket:[%llu]", &inode) != 1) continue;
      auto [it, added] = owners.emplace(inode, static_cast<uint32_t>(pid));
      // When several processes share a socket, the lowest process number is kept.
      if (!added && it->second > pid) it->second = static_cast<uint32_t>(pid);
    }
    ::closedir(fds);
  }
  ::closedir(proc);
  return owners;
}

// NLMSG_OK's checks with the types spelled out: the macro compares the header's unsigned length
// with the int that NLMSG_NEXT counts down, which may go below zero at the end of a buffer.
bool message_fits(const nlmsghdr* h, int left) {
  // The walk stops when fewer bytes than a header remain, when a header claims less than its own
  // size, or when it claims more than what is left.
  return left >= static_cast<int>(sizeof(nlmsghdr)) && h->nlmsg_len >= sizeof(nlmsghdr) &&
         h->nlmsg_len <= static_cast<unsigned>(left);
}

// The inodes of IPv6 listeners that refuse IPv4 (IPV6_V6ONLY), from the kernel's socket
// diagnostics; /proc/net/tcp6 does not tell.
std::set<uint64_t> v6_only_listeners() {
  std::set<uint64_t> inodes;
  int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return inodes;
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } query{};
  // The message length covers both the netlink header and the request that follows it.
  query.header.nlmsg_len = sizeof query;
  query.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  query.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  query.request.sdiag_family = AF_INET6;
  query.request.sdiag_protocol = IPPROTO_TCP;
  // Only sockets in the listening state are asked for.
  query.request.idiag_states = 1u << TCP_LISTEN;
  if (::send(fd, &query, sizeof query, 0) != static_cast<ssize_t>(sizeof query)) {
    ::close(fd);
    return inodes;
  }
  // Aligned so the start of the buffer can be read as a netlink header.
  alignas(nlmsghdr) char buf[32768];
  // A dump can span several recv calls; it ends with NLMSG_DONE, an NLMSG_ERROR reply, or a failed
  // or empty recv.
  for (bool done = false; !done;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    int left = static_cast<int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); message_fits(h, left);
         h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR) {
        done = true;
        break;
      }
      auto* msg = static_cast<inet_diag_msg*>(NLMSG_DATA(h));
      // The attributes follow the inet_diag_msg; attr_left is the byte count after it within this
      // message.
      int attr_left = static_cast<int>(h->nlmsg_len - NLMSG_LENGTH(sizeof *msg));
      for (auto* a = reinterpret_cast<rtattr*>(msg + 1); RTA_OK(a, attr_left);
           a = RTA_NEXT(a, attr_left)) {
        // A socket counts only when the INET_DIAG_SKV6ONLY attribute is present and its byte is
        // nonzero.
        if (a->rta_type == INET_DIAG_SKV6ONLY && *static_cast<uint8_t*>(RTA_DATA(a)))
          inodes.insert(msg->idiag_inode);
      }
    }
  }
  ::close(fd);
  return inodes;
}

bool is_v4_mapped(const Endpoint& e) {
  // ::ffff:a.b.c.d, the form an IPv6 socket shows for an IPv4 peer or address.
  static const unsigned char prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(e.addr.data(), prefix, sizeof prefix) == 0;
}

bool is_unspecified(const Endpoint& e) {
  // True for the wildcard address, :: or 0.0.0.0.
  return std::all_of(e.addr.begin(), e.addr.end(), [](unsigned char b) { return b == 0; });
}

// Maps the kernel's TCP state numbers to the Windows words; 0x03 and 0x0C both show as
// SYN_RECEIVED, and 0x0A, the listening state, shows as LISTENING.
const char* state_word(int state) {
  switch (state) {
    case 0x01:
      return "ESTABLISHED";
    case 0x02:
      return "SYN_SENT";
    case 0x03:
      return "SYN_RECEIVED";
    case 0x04:
      return "FIN_WAIT_1";
    case 0x05:
      return "FIN_WAIT_2";
    case 0x06:
      return "TIME_WAIT";
    case 0x07:
      return "CLOSED";
    case 0x08:
      return "CLOSE_WAIT";
    case 0x09:
      return "LAST_ACK";
    case 0x0A:
      return "LISTENING";
    case 0x0B:
      return "CLOSING";
    case 0x0C:
      return "SYN_RECEIVED";
    default:
      return "UNKNOWN";
  }
}

std::string endpoint_text(const Endpoint& e) {
  // If inet_ntop fails, the address part stays empty.
  char text[INET6_ADDRSTRLEN] = "";
  ::inet_ntop(e.v6 ? AF_INET6 : AF_INET, e.addr.data(), text, sizeof text);
  std::string port = std::to_string(e.port);
  return e.v6 ? "[" + std::string(text) + "]:" + port : std::string(text) + ":" + port;
}

// Left-aligned in `width`, always followed by at least one space.
std::string column(const std::string& text, std::size_t width) {
  return text.size() < width ? text + std::string(width - text.size(), ' ') : text + " ";
}

BuiltinRun usage() {
  BuiltinRun run;
  run.out =
      "\r\nDisplays protocol statistics and current TCP/IP network connections.\r\n\r\n"
      "NETSTAT [-a] [-n] [-o] [-p proto]\r\n\r\n";
  // Any bad argument ends with the usage text and exit code 1.
  run.code = 1;
  return run;
}

}  // namespace

BuiltinRun netstat_tool(const std::vector<std::string>& args) {
  bool all = false;
  bool with_pid = false;
  bool want_v4 = true;
  bool want_v6 = true;
  // "-p tcp" asks for the IPv4 endpoints; an IPv6 socket that takes IPv4 too counts among them.
  bool v6_taking_v4_only = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Each argument must be at least two characters and start with '-' or '/'; its letters may be
    // combined, as in -ano.
    if (arg.size() < 2 || (arg[0] != '-' && arg[0] != '/')) return usage();
    for (std::size_t k = 1; k < arg.size(); ++k) {
      // Setting bit 0x20 lowercases ASCII letters, so -A and -a are the same.
      char c = static_cast<char>(arg[k] | 0x20);
      if (c == 'a') {
        all = true;
      } else if (c == 'n') {
        // Addresses are always shown as numbers here.
      } else if (c == 'o') {
        with_pid = true;
      } else if (c == 'p' && k + 1 == arg.size() && i + 1 < args.size()) {
        std::string proto = ascii_lower(args[++i]);
        if (proto == "tcpv6") {
          // tcpv6 leaves out the IPv4 table entirely.
          want_v4 = false;
        } else if (proto == "tcp") {
          v6_taking_v4_only = true;
        } else {
          return usage();
        }
      } else {
        return usage();
      }
    }
  }

  std::vector<TcpEntry> v4, v6;
  if (want_v4) read_table("/proc/net/tcp", false, &v4);
  if (want_v6) read_table("/proc/net/tcp6", true, &v6);
  if (v6_taking_v4_only) {
    std::set<uint64_t> v6_only = v6_only_listeners();
    std::erase_if(v6, [&](const TcpEntry& e) {
      if (is_v4_mapped(e.local)) return false;
      // Kept: IPv4-mapped entries, and wildcard listeners (state 0x0A) that are not v6-only, since
      // they also accept IPv4. Everything else in the v6 table is removed.
      return !(e.state == 0x0A && is_unspecified(e.local) && !v6_only.count(e.inode));
    });
  }
  // Orders by local address and port, then remote; the stable sort keeps the file order among
  // equal keys.
  auto by_address = [](const TcpEntry& a, const TcpEntry& b) {
    return std::tie(a.local.addr, a.local.port, a.remote.addr, a.remote.port) <
           std::tie(b.local.addr, b.local.port, b.remote.addr, b.remote.port);
  };
  std::stable_sort(v4.begin(), v4.end(), by_address);
  std::stable_sort(v6.begin(), v6.end(), by_address);
  std::map<uint64_t, uint32_t> owners;
  // The /proc scan for owners runs only when -o asks for PIDs.
  if (with_pid) owners = socket_owners();

  BuiltinRun run;
  run.out =
      "\r\nActive Connections\r\n\r\n  Proto  Local Address          Foreign Address        State";
  run.out += with_pid ? "           PID\r\n" : "\r\n";
  for (const auto* list : {&v4, &v6}) {
    for (const auto& e : *list) {
      // Listening sockets are shown only with -a.
      if (e.state == 0x0A && !all) continue;
      std::string line =
          "  TCP    " + column(endpoint_text(e.local), 23) + column(endpoint_text(e.remote), 23);
      if (with_pid) {
        // An inode of 0, or one no process holds, prints PID 0.
        auto owner = e.inode ? owners.find(e.inode) : owners.end();
        // The state is padded to 16 columns so the PID column lines up with the header.
        line += column(state_word(e.state), 16) +
                std::to_string(owner == owners.end() ? 0 : owner->second);
      } else {
        line += state_word(e.state);
      }
      run.out += line + "\r\n";
    }
  }
  return run;
}

}  // namespace platform
