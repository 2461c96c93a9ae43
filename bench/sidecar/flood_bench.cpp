// The backend's output under two floods, through the sidecar facility and the first program's
// output task (every line appended to the log): (a) short lines as fast as the stand-in backend
// writes them, for some seconds, then a kill; (b) bytes without a line feed, then the end of the
// stream. Prints the peak resident memory above the idle figure and the times taken.
//   flood_bench [seconds of (a)] [MiB of (b)]   (0 leaves that case out)
// Goals: the peak stays flat (a few MiB) in both; the output task ends soon after the kill.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include "engine/bench_app.h"
#include "main/paths.h"
#include "main/setup.h"
#include "shell/sidecar.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

struct Flood {
  shell::SidecarChild child;
  std::future<void> task;  // the output task; ready once the channel has closed
};

Flood start_flood(const shell::AppHandle& app, const std::string& mode, bool exit_after) {
  shell::SidecarCommand command(QUIMBREL_BENCH_BACKEND);
  command.env("PORT", "7860").env("STANDIN_BACKEND_FLOOD", mode);
  if (exit_after) command.env("STANDIN_BACKEND_EXIT_AFTER_MS", "0");
  auto spawned = command.spawn();
  if (!spawned) {
    std::fprintf(stderr, "backend: %s\n", spawned.error().c_str());
    std::exit(1);
  }
  auto& [events, child] = *spawned;
  auto task = std::async(std::launch::async, [events = std::move(events), app]() mutable {
    launcher::sidecar_event_loop(std::move(events), app, 7860);
  });
  return Flood{child, std::move(task)};
}

// Waits for the output task at most `limit` seconds; the time taken, or -1.
double wait_task(Flood& flood, Clock::time_point since, int limit) {
  if (flood.task.wait_until(since + std::chrono::seconds(limit)) != std::future_status::ready)
    return -1;
  return seconds_since(since);
}

double log_mib() {
  std::error_code ec;
  auto size = std::filesystem::file_size(launcher::data_dir() / "logs" / "ollama.log", ec);
  return ec ? 0 : size / (1024.0 * 1024.0);
}

constexpr int kLimit = 120;
void flood_lines(const shell::AppHandle& app, int flood_seconds);
void flood_unbroken(const shell::AppHandle& app, long unbroken_mib);

}  // namespace

int main(int argc, char** argv) {
  const int flood_seconds = argc > 1 ? std::atoi(argv[1]) : 8;
  const long unbroken_mib = argc > 2 ? std::atol(argv[2]) : 300;
  auto b = bench::make_bench_app();
  const auto& app = *b->handle;

  if (flood_seconds > 0) flood_lines(app, flood_seconds);
  if (unbroken_mib > 0) flood_unbroken(app, unbroken_mib);
  std::error_code ec;
  std::filesystem::remove_all(b->data_root, ec);
  std::_Exit(0);
}

namespace {

void flood_lines(const shell::AppHandle& app, int flood_seconds) {
  const long idle = bench::rss_kib();
  bench::reset_peak_rss();
  Flood lines = start_flood(app, "lines", false);
  std::this_thread::sleep_for(std::chrono::seconds(flood_seconds));
  const long lines_peak = bench::peak_rss_kib() - idle;
  const auto killed = Clock::now();
  (void)lines.child.kill();
  const double close = wait_task(lines, killed, kLimit);
  std::printf("(a) short lines for %d s: %.0f MiB logged; peak RSS above idle %.1f MiB; ",
              flood_seconds, log_mib(), lines_peak / 1024.0);
  if (close < 0)
    std::printf("output task not ended %d s after the kill\n", kLimit);
  else
    std::printf("output task ended %.3f s after the kill\n", close);
  std::fflush(stdout);
  if (close < 0) std::_Exit(1);  // the task still runs; nothing more to measure
  std::filesystem::remove(launcher::data_dir() / "logs" / "ollama.log");
}

void flood_unbroken(const shell::AppHandle& app, long unbroken_mib) {
  const long idle = bench::rss_kib();
  bench::reset_peak_rss();
  const auto started = Clock::now();
  Flood unbroken = start_flood(app, "unbroken:" + std::to_string(unbroken_mib * 1024 * 1024), true);
  const double took = wait_task(unbroken, started, kLimit);
  const long unbroken_peak = bench::peak_rss_kib() - idle;
  std::printf("(b) %ld MiB without a line feed: peak RSS above idle %.1f MiB; ", unbroken_mib,
              unbroken_peak / 1024.0);
  if (took < 0)
    std::printf("stream not taken in within %d s\n", kLimit);
  else
    std::printf("taken in %.3f s, %.1f MiB logged\n", took, log_mib());
  std::fflush(stdout);
  if (took < 0) std::_Exit(1);
}

}  // namespace
