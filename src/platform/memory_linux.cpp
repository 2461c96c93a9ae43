/*
 * Reports installed memory as the sysconf page count times the page size, unless a replacement
 * source set under the same mutex answers first.
 */
#include <unistd.h>

#include <mutex>

#include "platform/memory.h"

namespace platform {

namespace {
std::mutex g_mutex;
std::function<double()> g_source;
}  // namespace

double installed_memory_gib() {
  {
    std::lock_guard lock(g_mutex);
    // The source runs with the mutex held, so a concurrent set_memory_source waits for it.
    if (g_source) return g_source();
  }
  long pages = ::sysconf(_SC_PHYS_PAGES);
  long page_size = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page_size <= 0) return 0.0;
  return static_cast<double>(pages) * static_cast<double>(page_size) / 1073741824.0;
}

void set_memory_source(std::function<double()> source) {
  std::lock_guard lock(g_mutex);
  g_source = std::move(source);
}

}  // namespace platform
