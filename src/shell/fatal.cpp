#include "shell/fatal.h"

#include <unistd.h>

#include <cstdlib>
#include <string>

namespace shell {

void fatal_end(std::string_view text, std::optional<int> exit_code) {
  std::string line(text);
  line += '\n';
  // write(2) directly: no stream buffers, no locks that a dying thread might hold.
  [[maybe_unused]] auto n = ::write(2, line.data(), line.size());
  if (exit_code) std::_Exit(*exit_code);
  std::abort();
}

}  // namespace shell
