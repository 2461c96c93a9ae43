#pragma once
// The second program's own managed state.
#include <cstdint>

namespace launcher::brisvana {

// The engine port chosen by setup; a type of its own beside BackendPort, registered once.
struct OllamaPort {
  uint16_t port = 0;
};

}  // namespace launcher::brisvana
