#pragma once
// Installed physical memory.
#include <functional>

namespace platform {

// Installed physical memory in GiB (bytes / 2^30); 0 when the query fails.
double installed_memory_gib();

// Replaces the memory reading for the whole process (tests); an empty function restores it.
void set_memory_source(std::function<double()> source);

}  // namespace platform
