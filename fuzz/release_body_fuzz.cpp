// The bodies the release check reads: the latest release's JSON (its "tag_name", reached through
// resolve_engine_release_tag() against a local server) and the checksum list (checksum_for()).
// A tag that is taken names one path segment, so the archive's address stays below the release
// host's download folder; a checksum that is found is 64 lower-case hex digits.
#include <mutex>
#include <string>

#include "main/engine.h"
#include "support/fuzz_app.h"
#include "support/loopback_server.h"

namespace {
constexpr uint16_t kPort = 7870;
std::mutex g_mutex;
std::string g_body;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzzing::LoopbackServer host(kPort, [](const std::string&) {
    std::lock_guard lock(g_mutex);
    return fuzzing::Answer{200, g_body};
  });
  const std::string body(reinterpret_cast<const char*>(data), size);
  {
    std::lock_guard lock(g_mutex);
    g_body = body;
  }
  launcher::EngineReleaseSource source;
  source.latest_url = "http://127.0.0.1:" + std::to_string(kPort) + "/latest";
  source.download_base = "http://127.0.0.1:" + std::to_string(kPort) + "/download";
  if (auto tag = launcher::resolve_engine_release_tag(source)) {
    const std::string url = launcher::engine_download_source(source, *tag).url;
    const std::string expected =
        source.download_base + "/" + *tag + "/" + launcher::kEngineArchiveName;
    if (tag->empty() || tag->find_first_of("/\\?#%") != std::string::npos || *tag == "." ||
        *tag == ".." || url != expected) {
      fuzzing::finding("tag leaves the download folder", *tag);
    }
  }
  if (auto sum = launcher::checksum_for(body, launcher::kEngineArchiveName)) {
    if (sum->size() != 64 || sum->find_first_not_of("0123456789abcdef") != std::string::npos) {
      fuzzing::finding("checksum not 64 lower-case hex digits", *sum);
    }
  }
  return 0;
}
