#pragma once
// Verification of a downloaded engine archive against the checksum list ("sha256sum.txt") of the
// release it came from, for the three programs. The release is named by the download's redirect
// chain: the hop to "<code host>/ollama/ollama/releases/download/<tag>/<file>" names the tag; the
// last address, on a storage host, does not, nor does a tagged path on any other host or under
// any other owner or repository. The code-hosting site's programming interface is never
// asked: its hourly limit for unauthenticated callers is easily reached behind a shared address.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace launcher {

inline constexpr const char* kEngineArchiveName = "ollama-windows-amd64.zip";
inline constexpr const char* kEngineChecksumName = "sha256sum.txt";
// The engine's own owner and repository on the code-hosting site.
inline constexpr const char* kEngineRepository = "ollama/ollama";

// Where the engine archive is published: the code-hosting site (its latest release's download
// path) and the engine's own site, and an extra authority to trust (tests).
struct EngineReleaseSource {
  std::string code_host;    // "https://github.com"
  std::string engine_site;  // "https://ollama.com"
  std::optional<std::string> ca_file;
};
EngineReleaseSource engine_release_source();
// Test seam: replaces the hosts for the whole process; nullopt restores the real ones.
void set_engine_release_source(std::optional<EngineReleaseSource> source);

// The archive on the latest release's download path of the code-hosting site.
std::string engine_release_download_url();
// The archive on the engine's own site (which sends the caller on to a release).
std::string engine_site_download_url();

// `hops` are the addresses met while downloading `url` (each redirect's Location, in order) when
// the caller downloaded it itself; when absent, our own request to `url` follows the redirects
// and stops at the headers. Error texts are Spanish and name what could not be confirmed; the
// caller then does not unpack the archive.
platform::Status verify_release_archive(
    const std::filesystem::path& archive, const std::string& url, std::string_view file_name,
    const std::optional<std::vector<std::string>>& hops = std::nullopt);

// The pieces, for tests: the lower-case hex SHA-256 listed for the file name ("<hex>  [./]name"
// lines), if any; the lower-case hex SHA-256 of a file's content, streamed.
std::optional<std::string> checksum_for(std::string_view list, std::string_view file_name);
platform::Result<std::string> file_sha256_hex(const std::filesystem::path& path);

}  // namespace launcher
