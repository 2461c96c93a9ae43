#pragma once
// A headless application with the launcher's states and its own data folder, for benchmarks.
#include <filesystem>
#include <memory>
#include <optional>

#include "shell/app.h"
#include "shell/headless.h"

namespace bench {

struct BenchApp {
  std::filesystem::path data_root;  // APPDATA
  std::optional<shell::App> app;
  std::optional<shell::AppHandle> handle;
  shell::HeadlessBackend* headless = nullptr;
};

// Makes a temporary APPDATA folder and the application (its loop is not run).
std::unique_ptr<BenchApp> make_bench_app();

// Resident set size now and its peak, in KiB, from /proc/self/status.
long rss_kib();
long peak_rss_kib();
// Restarts the peak from the present size (Linux 4.0 and later).
void reset_peak_rss();

}  // namespace bench
