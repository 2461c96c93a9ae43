// What the release check reads from outside: the redirect chain that names the release (one
// address per line, before a NUL byte) and the checksum list (after it). No release host answers
// here, so an archive can never be confirmed: a success would be a failure reported as one. A
// checksum taken from a list is 64 lower-case hex digits.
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

  auto verdict = launcher::verify_release_archive(archive(), "https://127.0.0.1:9/latest",
                                                  launcher::kEngineArchiveName, lines(chain));
  if (verdict) fuzzing::finding("archive confirmed without a release host", chain);

  if (auto sum = launcher::checksum_for(list, launcher::kEngineArchiveName)) {
    if (sum->size() != 64 || sum->find_first_not_of("0123456789abcdef") != std::string::npos) {
      fuzzing::finding("checksum not 64 lower-case hex digits", *sum);
    }
  }
  return 0;
}
