// A 200 MiB engine download from a local HTTPS server: the peak resident memory that the download
// adds, and its speed against curl fetching the same body in the same run.
//   download_bench [MiB] [rounds]
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench_app.h"
#include "main/engine.h"
#include "main/paths.h"
#include "platform/http.h"
#include "platform/process.h"
#include "support/https_server.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

// Serves `size` bytes at /file with a Content-Length, made on the fly in 64 KiB pieces, from a
// child process so that the measured process holds nothing of the body.
int serve(const std::string& cert, const std::string& key, const std::string& port_file,
          std::size_t size) {
  httplib::SSLServer server(cert.c_str(), key.c_str());
  std::string block(65536, '\0');
  // Fills the block with a repeating non-zero pattern so the body is not all zeros.
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 131 + 7) & 0xFF);
  server.Get("/file", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(size, "application/octet-stream",
                             [&](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                               // Each call writes at most one 64 KiB block, and offset is not
                               // needed since every piece is the same, so a 200 MiB body is that
                               // block sent 3200 times.
                               const std::size_t n = std::min(length, block.size());
                               (void)offset;
                               return sink.write(block.data(), n);
                             });
  });
  // The system picks a free loopback port, so it goes to port_file for the parent to build its URL
  // from.
  const int port = server.bind_to_any_port("127.0.0.1");
  {
    std::FILE* f = std::fopen(port_file.c_str(), "w");
    std::fprintf(f, "%d\n", port);
    std::fclose(f);
  }
  server.listen_after_bind();
  return 0;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  // The bench runs its own executable with --serve to get the server process; argv[2..5] are cert,
  // key, port file and byte count, in the order main sets them below.
  if (argc > 1 && std::string(argv[1]) == "--serve") {
    return serve(argv[2], argv[3], argv[4], std::stoull(argv[5]));
  }
  const std::size_t mib = argc > 1 ? std::stoul(argv[1]) : 200;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  // The default 200 gives 209,715,200 bytes, which is both the Content-Length served and the size
  // each download is checked against.
  const std::size_t size = mib * 1024 * 1024;

  testing_support::TempDir tmp;
  const auto certs = testing_support::make_test_certificates(tmp.path());
  const fs::path port_file = tmp.path() / "port";

  platform::SpawnRequest server_request;
  server_request.program = argv[0];
  server_request.args = {"--serve", certs.cert_file.string(), certs.key_file.string(),
                         port_file.string(), std::to_string(size)};
  auto server = platform::spawn(server_request);
  if (!server) {
    std::fprintf(stderr, "server: %s\n", server.error().c_str());
    return 1;
  }
  // fopen creates the file before anything is written to it, so the loop also waits for it to be
  // non-empty.
  while (!fs::exists(port_file) || fs::file_size(port_file) == 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The file holds the port and a newline; five characters cover any port, and stoi stops at the
  // newline when the port is shorter.
  const std::string port = testing_support::read_text(port_file).substr(0, 5);
  const std::string url = "https://127.0.0.1:" + std::to_string(std::stoi(port)) + "/file";

  auto b = bench::make_bench_app();
  // Points engine releases at the local server and makes the client trust the test CA.
  launcher::set_engine_release_source(
      launcher::EngineReleaseSource{url, url, certs.ca_file.string()});
  const fs::path download_dir = launcher::engine_dir() / "download";
  const launcher::DownloadSource source{url, "ollama-windows-amd64.zip"};

  // A first small request warms the client library up, so that its one-time set-up is idle memory.
  {
    platform::HttpRequest warm;
    warm.url = url;
    warm.ca_file = certs.ca_file.string();
    warm.total_timeout = std::chrono::seconds(5);
    platform::HttpStreamHandlers handlers;
    handlers.on_data = [](std::string_view) { return false; };
    (void)platform::http_stream(warm, handlers);
  }

  std::vector<double> ours, theirs;
  long peak_above_idle = 0;
  auto run_ours = [&]() -> bool {
    // idle is read before the reset, so each round measures growth over its own starting size;
    // only the largest growth over all rounds is kept.
    const long idle = bench::rss_kib();
    bench::reset_peak_rss();
    const auto start = std::chrono::steady_clock::now();
    auto result = launcher::download_engine_archive(*b->handle, source, download_dir);
    ours.push_back(seconds_since(start));
    peak_above_idle = std::max(peak_above_idle, bench::peak_rss_kib() - idle);
    if (!result) {
      std::fprintf(stderr, "download: %s\n", result.error().c_str());
      return false;
    }
    // A download that reports success must still match the served byte count exactly.
    if (fs::file_size(download_dir / source.file_name) != size) {
      std::fprintf(stderr, "download: wrong size\n");
      return false;
    }
    // Removes the file so the next round starts without it.
    fs::remove(download_dir / source.file_name);
    return true;
  };
  auto run_curl = [&]() -> bool {
    platform::SpawnRequest curl;
    curl.program = "curl";
    // -f turns an HTTP error into a failing exit status, --noproxy "*" keeps any proxy set in the
    // environment out of the path, and -s silences progress output.
    curl.args = {"-s",        "-f",
                 "--noproxy", "*",
                 "--cacert",  certs.ca_file.string(),
                 "-o",        (tmp.path() / "curl.bin").string(),
                 url};
    const auto start = std::chrono::steady_clock::now();
    auto curl_status = platform::run_wait(curl);
    theirs.push_back(seconds_since(start));
    if (!curl_status || !curl_status->success()) {
      std::fprintf(stderr, "curl failed\n");
      return false;
    }
    fs::remove(tmp.path() / "curl.bin");
    return true;
  };
  // Alternating who goes first, so that neither always meets the other's disk write-back.
  for (int round = 0; round < rounds; ++round) {
    // && stops a round at its first failure, and main then returns 1 before printing any figures.
    const bool ok = round % 2 == 0 ? run_ours() && run_curl() : run_curl() && run_ours();
    if (!ok) return 1;
  }
  (void)server->kill();
  (void)server->wait();
  // The error_code overload keeps a failed removal from throwing.
  std::error_code ec;
  fs::remove_all(b->data_root, ec);

  std::sort(ours.begin(), ours.end());
  std::sort(theirs.begin(), theirs.end());
  // This is index size/2 of the sorted times: with 3 rounds, 2.1, 1.9 and 2.4 sort to 1.9, 2.1,
  // 2.4 and give 2.1.
  const double our_median = ours[ours.size() / 2];
  const double curl_median = theirs[theirs.size() / 2];
  const double mib_f = static_cast<double>(mib);
  std::printf("download %zu MiB x %d rounds\n", mib, rounds);
  std::printf("  launcher: median %.3f s  %.1f MiB/s\n", our_median, mib_f / our_median);
  std::printf("  curl:     median %.3f s  %.1f MiB/s\n", curl_median, mib_f / curl_median);
  // This is curl's time over ours, so a value above 1 means the launcher is faster; curl at 2.0 s
  // against ours at 2.5 s prints 0.80.
  std::printf("  speed ratio launcher/curl: %.2f\n", curl_median / our_median);
  std::printf("  peak RSS above idle: %.1f MiB\n", peak_above_idle / 1024.0);
  return 0;
}
