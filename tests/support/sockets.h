#pragma once
// A plain client connection to 127.0.0.1, for tests that need a connection in a given state.
#include <cstdint>

namespace testing_support {

// A connected socket descriptor, or -1.
int connect_loopback(uint16_t port);

}  // namespace testing_support
