// The reader of `netstat -ano -p tcp` output that a stop by port relies on (the first two bytes
// give the port). A process number it selects comes from a LISTENING line of that port, and a
// plain line for 127.0.0.1 at the port after any text is always found.
#include <string>

#include "main/port_owners.h"
#include "support/fuzz_app.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint16_t port = static_cast<uint16_t>(data[0] << 8 | data[1]);
  const std::string text(reinterpret_cast<const char*>(data) + 2, size - 2);
  for (uint32_t pid : launcher::parse_netstat_listeners(text, port)) {
    bool seen = false;
    std::size_t start = 0;
    while (!seen && start <= text.size()) {
      auto end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      const std::string line = text.substr(start, end - start);
      seen = line.find("LISTENING") != std::string::npos &&
             line.find(std::to_string(port)) != std::string::npos &&
             line.find(std::to_string(pid)) != std::string::npos;
      start = end + 1;
    }
    if (!seen) fuzzing::finding("selected a process of no listening line", std::to_string(pid));
  }
  const std::string known = text + "\r\n  TCP    127.0.0.1:" + std::to_string(port) +
                            "         0.0.0.0:0              LISTENING       424242\r\n";
  if (!launcher::parse_netstat_listeners(known, port).contains(424242)) {
    fuzzing::finding("a plain listening line was missed", known);
  }
  return 0;
}
