// What the release check reads from outside: the redirect chain that names the release (one
// address per line, before a NUL byte) and the checksum list (after it). No release host answers
// here, so an archive can never be confirmed: a success would be a failure reported as one. Only
// the engine's own download path on the code host names a release, and such a path with a plain
// tag always does. A checksum taken from a list is 64 lower-case hex digits.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "main/release_check.h"
#include "support/fuzz_app.h"

namespace {

const std::filesystem::path& archive() {
  static const std::filesystem::path path = [] {
    const char* tmp = std::getenv("TMPDIR");
    std::filesystem::path p = std::filesystem::path(tmp ? tmp : "/tmp") / "release_body_fuzz.zip";
    std::ofstream(p, std::ios::binary) << "PK";
    return p;
  }();
  return path;
}

constexpr std::string_view kOwnReleases = "https://127.0.0.1:9/ollama/ollama/releases/download/";

// "<own releases><tag>/<archive>" with a tag of lower-case letters and digits.
bool plain_own_release(std::string_view address) {
  if (!address.starts_with(kOwnReleases)) return false;
  address.remove_prefix(kOwnReleases.size());
  const auto slash = address.find('/');
  if (slash == 0 || slash > 20 || address.substr(slash + 1) != launcher::kEngineArchiveName) {
    return false;
  }
  return address.substr(0, slash).find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789") ==
         std::string_view::npos;
}

std::vector<std::string> lines(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty() && out.size() < 8) {
    const auto end = text.find('\n');
    out.emplace_back(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto cut = input.find('\0');
  const std::string_view chain = input.substr(0, cut);
  const std::string_view list = cut == std::string_view::npos ? "" : input.substr(cut + 1);

  launcher::EngineReleaseSource source;
  source.code_host = "https://127.0.0.1:9";
  source.engine_site = "https://127.0.0.1:9";
  static const bool once = (launcher::set_engine_release_source(source), true);
  (void)once;

  const auto hops = lines(chain);
  auto verdict = launcher::verify_release_archive(archive(), "https://127.0.0.1:9/latest",
                                                  launcher::kEngineArchiveName, hops);
  if (verdict) fuzzing::finding("archive confirmed without a release host", chain);
  // Whatever names a release goes on to ask for its checksum list.
  const bool named = !verdict.error().starts_with("no se pudo confirmar la version de Ollama: ");
  bool own = false;
  bool plain_own = false;
  for (const std::string& hop : hops) {
    own = own || hop.starts_with(kOwnReleases);
    plain_own = plain_own || plain_own_release(hop);
  }
  if (named && !own) fuzzing::finding("release named off the engine's own download path", chain);
  if (plain_own && !named) fuzzing::finding("the engine's own release went unnamed", chain);

  if (auto sum = launcher::checksum_for(list, launcher::kEngineArchiveName)) {
    if (sum->size() != 64 || sum->find_first_not_of("0123456789abcdef") != std::string::npos) {
      fuzzing::finding("checksum not 64 lower-case hex digits", *sum);
    }
  }
  return 0;
}
