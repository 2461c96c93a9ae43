/*
 * Serves canned HTTP answers on a loopback port. The constructor binds and listens, then starts a
 * thread that accepts one connection at a time. For each connection the thread reads the request
 * head and any Content-Length body, passes the path to the answer callback, and encodes the Answer
 * with either a Content-Length or chunked framing. It then sends the answer and closes the
 * connection. The destructor shuts down the listening socket so that accept fails and the thread
 * returns before it is joined.
 */
#include "support/loopback_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace fuzzing {

namespace {

bool send_all(int fd, const std::string& data) {
  std::size_t sent = 0;
  while (sent < data.size()) {
    // MSG_NOSIGNAL stops a client that has already closed from raising SIGPIPE. A send that fails
    // or sends zero bytes abandons the answer.
    const ssize_t n = send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// Reads the request head and its body (by Content-Length); the path, or empty on failure.
std::string read_request(int fd) {
  std::string in;
  char buffer[4096];
  std::size_t head_end;
  while ((head_end = in.find("\r\n\r\n")) == std::string::npos) {
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return {};
    in.append(buffer, static_cast<std::size_t>(n));
  }
  std::size_t length = 0;
  if (auto at = in.find("Content-Length: "); at != std::string::npos && at < head_end) {
    // Offset 16 is the length of "Content-Length: ". Only a header inside the head counts, so text
    // in a body cannot set the length.
    length = std::strtoul(in.c_str() + at + 16, nullptr, 10);
  }
  while (in.size() < head_end + 4 + length) {
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return {};
    in.append(buffer, static_cast<std::size_t>(n));
  }
  const auto first_space = in.find(' ');
  const auto second_space = in.find(' ', first_space + 1);
  // The path is the text between the first two spaces of the request line, e.g. "GET /api/tags
  // HTTP/1.1" gives "/api/tags". A request without two spaces gets no answer.
  if (first_space == std::string::npos || second_space == std::string::npos) return {};
  return in.substr(first_space + 1, second_space - first_space - 1);
}

std::string encode(const Answer& a) {
  std::string out = "HTTP/1.1 " + std::to_string(a.status) + " X\r\nConnection: close\r\n";
  if (a.chunk == 0) {
    return out + "Content-Length: " + std::to_string(a.body.size()) + "\r\n\r\n" + a.body;
  }
  out += "Transfer-Encoding: chunked\r\n\r\n";
  char size[32];
  // Example: a 5-byte body with chunk 2 goes out as pieces of 2, 2 and 1 bytes, each preceded by
  // its size in hex. The terminating zero-size chunk follows.
  for (std::size_t at = 0; at < a.body.size(); at += a.chunk) {
    const std::string piece = a.body.substr(at, a.chunk);
    std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
    out += size + piece + "\r\n";
  }
  return out + "0\r\n\r\n";
}

}  // namespace

LoopbackServer::LoopbackServer(uint16_t port, std::function<Answer(const std::string&)> answer)
    : answer_(std::move(answer)) {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // fd_ is checked here, after setsockopt, so a socket that failed to open also ends the process.
  if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 64)) {
    std::fprintf(stderr, "loopback server: cannot listen on 127.0.0.1:%u\n", port);
    std::abort();
  }
  thread_ = std::thread([this] { serve(); });
}

LoopbackServer::~LoopbackServer() {
  // Shutting down the listening socket makes the pending accept4 fail, which ends serve() so that
  // the join returns.
  shutdown(fd_, SHUT_RDWR);
  thread_.join();
  close(fd_);
}

void LoopbackServer::serve() {
  while (true) {
    const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    const std::string path = read_request(c);
    if (!path.empty()) send_all(c, encode(answer_(path)));
    close(c);
  }
}

}  // namespace fuzzing
