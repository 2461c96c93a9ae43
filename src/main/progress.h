#pragma once
// Progress figures of the engine download and the model pulls.
#include <cstdint>

namespace launcher {

// min(done, total) * 100 / total in integer division (0 to 100), exact for every 64-bit value.
// total must not be 0.
inline int progress_percent(uint64_t done, uint64_t total) {
  if (done >= total) return 100;
  if (total <= UINT64_MAX / 100) return static_cast<int>(done * 100 / total);
  // Adds done a hundred times modulo total, counting the wraps: floor(100 * done / total).
  int percent = 0;
  uint64_t rest = 0;
  for (int i = 0; i < 100; ++i) {
    if (rest >= total - done) {
      rest -= total - done;
      ++percent;
    } else {
      rest += done;
    }
  }
  return percent;
}

}  // namespace launcher
