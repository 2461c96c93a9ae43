// The engine archive unpacked in process against bsdtar unpacking the same archive in the same
// run (mixed deflate and zstd entries), and the extraction's peak memory at two archive sizes.
// Goals: at 300 MiB the in-process speed is at least 0.9 times bsdtar's; the peak does not grow
// with the archive.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench/engine/bench_app.h"
#include "brisvana/zip_writer.h"
#include "main/brisvana/engine_extract.h"
#include "platform/process.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kMiB = 1024 * 1024;
constexpr std::size_t kEntry = 4 * kMiB;

// Entries of about 4 MiB, never a whole number of 128 KiB: libarchive 3.6.2 reports such zstd
// entries as truncated (bsdtar as well), since its last call to the decoder has no input left.
std::size_t entry_size(std::size_t i) {
  return kEntry - 1000 - i % 7 * 333;
}

// Text from a small vocabulary, which packs about as well as program files do.
std::string entry_data(unsigned seed, std::size_t size) {
  static const char* words[] = {"ollama ",  "runner ", "cuda ", "tensor ", "model ", "0x3f ",
                                "weights ", "layer ",  "cpu ",  "avx2 ",   "q4_0 ",  "\n"};
  std::string out;
  out.reserve(size + 16);
  unsigned x = seed * 2654435761u + 1;
  while (out.size() < size) {
    x = x * 1103515245u + 12345u;
    out += words[(x >> 16) % 12];
    if ((x & 0xff) < 40) out += static_cast<char>('A' + (x >> 8) % 26);
  }
  out.resize(size);
  return out;
}

void make_archive(const fs::path& path, std::size_t mib) {
  testing_support::ZipWriter writer(path);
  for (std::size_t i = 0; i < mib * kMiB / kEntry; ++i) {
    testing_support::ZipEntrySpec e;
    e.name = "lib/ollama/part" + std::to_string(i) + ".bin";
    e.data = entry_data(static_cast<unsigned>(i), entry_size(i));
    e.method = i % 2 == 0 ? 8 : 93;
    writer.add(e);
  }
  writer.finish();
}

std::string read_all(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

struct ChildRun {
  double seconds = 0;
  long peak_rss_kib = 0;
};

// Runs the program to its end; its wall time and its peak resident size. The child only execs
// (a path resolved beforehand: nothing that allocates runs after the fork). A fork, not
// posix_spawn: a child that shares our memory until its exec is charged with our peak.
ChildRun run_child(const std::vector<std::string>& argv) {
  const auto program = platform::find_in_path(argv[0]);
  if (!program) {
    std::fprintf(stderr, "%s not found\n", argv[0].c_str());
    std::exit(1);
  }
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const auto start = Clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execv(program->c_str(), args.data());
    ::_exit(127);
  }
  int status = 0;
  struct rusage usage {};
  ::wait4(pid, &status, 0, &usage);
  ChildRun run{std::chrono::duration<double>(Clock::now() - start).count(), usage.ru_maxrss};
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "%s failed\n", argv[0].c_str());
    std::exit(1);
  }
  return run;
}

struct Run {
  ChildRun ours{1e9, 0};
  ChildRun bsdtar{1e9, 0};
};

// Each side in a process of its own, so the peak is the extraction's alone; bsdtar's time is its
// whole run, ours the extraction inside the run. The best of three rounds, alternating.
Run measure(const fs::path& self, const fs::path& archive, const fs::path& dest) {
  Run run;
  for (int round = 0; round < 3; ++round) {
    fs::remove_all(dest);
    fs::create_directories(dest);
    const fs::path timing = dest.string() + ".seconds";
    auto ours = run_child({self.string(), "--extract", archive.string(), dest.string(), timing});
    // The extraction's own time: the bench program's start (its libraries) is not the launcher's.
    run.ours.seconds = std::min(run.ours.seconds, std::stod(read_all(timing)));
    run.ours.peak_rss_kib = std::max(run.ours.peak_rss_kib, ours.peak_rss_kib);

    fs::remove_all(dest);
    fs::create_directories(dest);
    auto tar = run_child({"bsdtar", "-xf", archive.string(), "-C", dest.string()});
    run.bsdtar.seconds = std::min(run.bsdtar.seconds, tar.seconds);
    run.bsdtar.peak_rss_kib = std::max(run.bsdtar.peak_rss_kib, tar.peak_rss_kib);
  }
  fs::remove_all(dest);
  return run;
}

int extract_only(const fs::path& archive, const fs::path& dest, const fs::path& timing) {
  auto app = bench::make_bench_app();
  const launcher::brisvana::BootstrapInputs inputs{*app->handle, 11434, 7860, false};
  const auto start = Clock::now();
  auto s = launcher::brisvana::extract_ollama_zip(archive, dest, inputs);
  std::ofstream(timing) << std::chrono::duration<double>(Clock::now() - start).count();
  fs::remove_all(app->data_root);
  if (!s) std::fprintf(stderr, "extraction failed: %s\n", s.error().c_str());
  return s ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--extract") {
    return extract_only(argv[2], argv[3], argv[4]);
  }
  auto app = bench::make_bench_app();
  const fs::path self = fs::read_symlink("/proc/self/exe");
  const fs::path archive = app->data_root / "ollama-windows-amd64.zip";
  const fs::path dest = app->data_root / "ollama";

  std::printf("%10s %12s %12s %8s %16s %16s\n", "archive", "in-process", "bsdtar", "ratio",
              "peak in-process", "peak bsdtar");
  long peaks[2] = {0, 0};
  double ratio_300 = 0;
  const std::size_t sizes[2] = {75, 300};
  for (int i = 0; i < 2; ++i) {
    make_archive(archive, sizes[i]);
    const Run run = measure(self, archive, dest);
    const double ratio = run.bsdtar.seconds / run.ours.seconds;
    std::printf("%6zu MiB %10.3f s %10.3f s %8.2f %12ld KiB %12ld KiB\n", sizes[i],
                run.ours.seconds, run.bsdtar.seconds, ratio, run.ours.peak_rss_kib,
                run.bsdtar.peak_rss_kib);
    peaks[i] = run.ours.peak_rss_kib;
    if (sizes[i] == 300) ratio_300 = ratio;
  }
  std::printf("speed at 300 MiB: %.2f times bsdtar's (goal: at least 0.90) %s\n", ratio_300,
              ratio_300 >= 0.9 ? "met" : "NOT MET");
  // A few pages either way are the allocator's and the kernel's, not the archive's.
  const bool flat = std::labs(peaks[1] - peaks[0]) < 1024;
  std::printf("peak 75 MiB: %ld KiB, 300 MiB: %ld KiB (goal: independent of size) %s\n", peaks[0],
              peaks[1], flat ? "met" : "NOT MET");
  fs::remove_all(app->data_root);
  return 0;
}
