#pragma once
// A minimal HTTP/1.1 server on 127.0.0.1 for fuzz targets whose input arrives as an answer
// body: one connection at a time, every answer closes its connection. Targets that use fixed
// ports run in a network namespace of their own (scripts/fuzz).
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

namespace fuzzing {

struct Answer {
  int status = 200;
  std::string body;
  // With a size, the body goes out in chunks of that many bytes (chunked encoding), so a
  // reader also meets pieces that split its lines.
  std::size_t chunk = 0;
};

class LoopbackServer {
 public:
  // Answers every request with what `answer(path)` gives. Ends the process when the port
  // cannot be taken: a target without its server would test nothing.
  LoopbackServer(uint16_t port, std::function<Answer(const std::string& path)> answer);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

 private:
  void serve();
  int fd_ = -1;
  std::function<Answer(const std::string&)> answer_;
  std::thread thread_;
};

}  // namespace fuzzing
