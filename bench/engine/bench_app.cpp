/*
 * Builds a headless bench application with the launcher's states registered and APPDATA pointed at
 * a fresh temporary folder, and reads this process's resident memory from /proc. Call
 * make_bench_app before anything reads APPDATA; the memory helpers work on their own.
 */
#include "bench_app.h"

#include <cstdlib>
#include <fstream>
#include <string>

#include "main/launcher.h"

namespace bench {

std::unique_ptr<BenchApp> make_bench_app() {
  auto b = std::make_unique<BenchApp>();
  // QUIMBREL_BENCH_DIR chooses the file system the data folder lives on (e.g. /dev/shm).
  const char* parent = std::getenv("QUIMBREL_BENCH_DIR");
  std::string pattern =
      ((parent ? std::filesystem::path(parent) : std::filesystem::temp_directory_path()) /
       "quimbrel-bench-XXXXXX")
          .string();
  // mkdtemp replaces the six X's in place, so the pattern must be a writable buffer.
  b->data_root = ::mkdtemp(pattern.data());
  ::setenv("APPDATA", b->data_root.c_str(), 1);

  shell::Builder builder;
  launcher::register_states(builder);
  shell::Context context;
  context.product_name = "Flormeta";
  shell::WindowConfig window;
  context.windows.push_back(window);
  auto backend = std::make_unique<shell::HeadlessBackend>();
  // The raw pointer must be read before std::move hands the backend to build.
  b->headless = backend.get();
  auto app = builder.build(context, std::move(backend));
  if (!app) std::abort();
  b->app.emplace(std::move(*app));
  b->handle.emplace(b->app->handle());
  return b;
}

namespace {
// Finds the line that starts with the name and a colon, e.g. "VmRSS:   51234 kB". atol skips the
// blanks and stops at " kB", giving 51234; with no matching line the result is -1.
long status_field_kib(const std::string& name) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(name + ":", 0) == 0) return std::atol(line.c_str() + name.size() + 1);
  }
  return -1;
}
}  // namespace

long rss_kib() {
  return status_field_kib("VmRSS");
}
long peak_rss_kib() {
  return status_field_kib("VmHWM");
}
void reset_peak_rss() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

}  // namespace bench
