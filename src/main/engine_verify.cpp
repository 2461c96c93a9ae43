/*
 * Checks a downloaded engine archive against the SHA-256 list published with the release it came
 * from. The address chain is built first: the requested address, then the redirect hops, which are
 * either given or read from a headers request. The chain is then searched from its end for a
 * tagged release download of the engine repository on the configured code host. The checksum list
 * is fetched from that release's folder, capped at 1 MiB, and its entry for the file is compared
 * with the digest of the file on disk. The release source is process-wide state behind a mutex,
 * and every address and request builder reads it anew, so changing it only affects later calls.
 */
#include <openssl/evp.h>

#include <array>
#include <cerrno>
#include <fstream>
#include <memory>
#include <mutex>
#include <vector>

#include "main/engine_client.h"
#include "main/product.h"
#include "main/release_check.h"
#include "platform/fs.h"

namespace launcher {

namespace fs = std::filesystem;

namespace {

// Guards g_source; while g_source is empty, readers get the built-in defaults.
std::mutex g_source_mutex;
std::optional<EngineReleaseSource> g_source;

// A checksum list is a few kilobytes; anything near this is not one.
constexpr std::size_t kMaxChecksumList = 1024 * 1024;

// Characters of the path segments we put back into an address (owner, repository, tag).
bool plausible_segment(std::string_view text) {
  // A tag such as "v0.5.7" passes; "." and ".." are refused so a segment can never step out of the
  // release folder once it is put back into an address.
  if (text.empty() || text.size() > 100 || text == "." || text == "..") return false;
  for (char c : text) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '-' || c == '_' || c == '+';
    if (!ok) return false;
  }
  return true;
}

bool is_lower_hex64(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Empty parts are kept, so "a//b" gives "a", "", "b", a trailing separator gives a trailing empty
// part, and an empty text gives one empty part.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  while (true) {
    const auto end = text.find(separator);
    parts.push_back(text.substr(0, end));
    if (end == std::string_view::npos) return parts;
    text.remove_prefix(end + 1);
  }
}

// A release named by an address: where its files are ("<code host>/ollama/ollama/releases/download/
// tag") and its tag.
struct Release {
  std::string files_base;
  std::string tag;
};

// The release that an address of the file names, if it is the engine's own release download on
// the code host: a tagged path anywhere else, or under another owner or repository, is whatever
// its host says it is, and would vouch for its own archive with its own list.
std::optional<Release> release_named_by(std::string_view address, std::string_view file_name,
                                        std::string_view code_host) {
  constexpr std::string_view kScheme = "https://";
  if (!address.starts_with(kScheme)) return std::nullopt;
  // The query and fragment are dropped first, so "…/file?x=1" is judged by its path alone.
  address = address.substr(0, address.find_first_of("?#"));
  // The search starts after the scheme, so this is the first slash of the path; everything before
  // it, scheme included, must equal code_host exactly, so an added port or user part does not
  // match.
  const auto path_start = address.find('/', kScheme.size());
  if (path_start == std::string_view::npos) return std::nullopt;
  if (address.substr(0, path_start) != code_host) return std::nullopt;
  const std::string releases = "/" + std::string(kEngineRepository) + "/releases/download/";
  std::string_view rest = address.substr(path_start);
  if (!rest.starts_with(releases)) return std::nullopt;
  rest.remove_prefix(releases.size());
  const auto segments = split(rest, '/');
  if (segments.size() != 2 || !plausible_segment(segments[0]) || segments[1] != file_name) {
    return std::nullopt;
  }
  // The base is rebuilt from code_host and the checked tag, not copied from the address, so
  // nothing outside those checked parts reaches the checksum address.
  return Release{std::string(code_host) + releases + std::string(segments[0]),
                 std::string(segments[0])};
}

// Requests of the verification: the download's settings, but a release host that goes quiet for a
// minute is not waited for.
platform::HttpRequest release_request(std::string url) {
  // Keeps the download's HTTPS-only redirects, five-hop limit and CA file, and replaces only its
  // six-hour read timeout.
  auto request = engine_download_request(std::move(url));
  request.read_timeout = std::chrono::seconds(60);
  return request;
}

}  // namespace

// Returns a copy taken under the lock; the defaults carry no CA file.
EngineReleaseSource engine_release_source() {
  std::lock_guard lock(g_source_mutex);
  if (g_source) return *g_source;
  return EngineReleaseSource{"https://github.com", "https://ollama.com", std::nullopt};
}

// Passing nullopt restores the defaults for every later call.
void set_engine_release_source(std::optional<EngineReleaseSource> source) {
  std::lock_guard lock(g_source_mutex);
  g_source = std::move(source);
}

// This "latest" address names no tag, so verification depends on the redirects it leads through.
std::string engine_release_download_url() {
  return engine_release_source().code_host + "/" + kEngineRepository +
         "/releases/latest/download/" + kEngineArchiveName;
}

std::string engine_site_download_url() {
  return engine_release_source().engine_site + "/download/" + kEngineArchiveName;
}

// The 21600-second read timeout is six hours, so a large archive on a slow link is not cut off
// while data still arrives.
platform::HttpRequest engine_download_request(std::string url) {
  platform::HttpRequest request;
  request.url = std::move(url);
  request.user_agent = std::string(product().name) + "-XQO portable-ollama";
  request.connect_timeout = std::chrono::seconds(30);
  request.read_timeout = std::chrono::seconds(21600);
  request.write_timeout = std::chrono::seconds(120);
  request.max_redirects = 5;
  // A plain hop would let whoever sits on the way choose where the archive comes from.
  request.https_redirects_only = true;
  // Read at each call, so a source set later applies to requests built after it.
  request.ca_file = engine_release_source().ca_file;
  return request;
}

// Expects lines of the form "<64 lowercase hex>  <name>", with two spaces between them. Carriage
// returns and a "./" before the name are tolerated, uppercase hex is refused, and the first
// matching line wins.
std::optional<std::string> checksum_for(std::string_view list, std::string_view file_name) {
  for (std::string_view line : split(list, '\n')) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // A line of exactly 66 characters leaves an empty name, which never matches a real file name.
    if (line.size() < 66 || line.substr(64, 2) != "  ") continue;
    const std::string_view hex = line.substr(0, 64);
    std::string_view name = line.substr(66);
    if (name.substr(0, 2) == "./") name.remove_prefix(2);
    if (name == file_name && is_lower_hex64(hex)) return std::string(hex);
  }
  return std::nullopt;
}

platform::Result<std::string> file_sha256_hex(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // errno may still be 0 when the stream failed to open; ENOENT then stands in for the message.
    return platform::make_error("no se pudo leer " + platform::path_text(path) + ": " +
                                platform::os_error_text(errno ? errno : ENOENT));
  }
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    return platform::make_error("no se pudo calcular SHA-256");
  }
  std::vector<char> buffer(65536);
  // The final read is short and sets eof and fail, but gcount still reports the bytes it got, so
  // the tail of the file is hashed before the loop ends.
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    const auto got = in.gcount();
    if (got > 0 && EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<size_t>(got)) != 1) {
      return platform::make_error("no se pudo calcular SHA-256");
    }
  }
  // Only a real read error sets bad; reaching the end of the file leaves it clear.
  if (in.bad()) {
    return platform::make_error("no se pudo leer " + platform::path_text(path) + ": " +
                                platform::os_error_text(errno));
  }
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest.data(), &length) != 1) {
    return platform::make_error("no se pudo calcular SHA-256");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  // SHA-256 gives 32 bytes, so this produces 64 lowercase characters, which can be compared byte
  // for byte with checksum_for's result.
  for (unsigned int i = 0; i < length; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 0xF];
  }
  return hex;
}

platform::Status verify_release_archive(const fs::path& archive, const std::string& url,
                                        std::string_view file_name,
                                        const std::optional<std::vector<std::string>>& hops) {
  const std::string name(file_name);
  // The chain is kept in order, from the requested address through each hop towards the content.
  std::vector<std::string> chain{url};
  if (hops) {
    chain.insert(chain.end(), hops->begin(), hops->end());
  } else {
    // The redirects of this request stand in for the hops when the download did not record them.
    auto head = platform::http_headers(release_request(url));
    if (!head) {
      return platform::make_error("no se pudo confirmar la version de Ollama: " + head.error());
    }
    chain.insert(chain.end(), head->redirects.begin(), head->redirects.end());
  }

  // The address nearest to the content that names a release of the engine's own repository.
  const std::string code_host = engine_release_source().code_host;
  std::optional<Release> release;
  // The search runs from the last hop back, so the address nearest the content decides. For
  // example, latest, then a tagged path, then a file host: the file host is on another host, so
  // the tagged path is the one chosen.
  for (auto it = chain.rbegin(); it != chain.rend() && !release; ++it) {
    release = release_named_by(*it, file_name, code_host);
  }
  if (!release) {
    return platform::make_error("no se pudo confirmar la version de Ollama: " + url +
                                " no lleva a una version publicada de " + name);
  }

  const std::string list_url = release->files_base + "/" + kEngineChecksumName;
  // body_cut means the list went past kMaxChecksumList; such a body is refused rather than
  // searched.
  auto list = platform::http_read(release_request(list_url), kMaxChecksumList);
  const std::string list_error = "no se pudo obtener la lista de sumas de Ollama " + release->tag;
  if (!list) return platform::make_error(list_error + ": " + list.error());
  if (list->body_error) return platform::make_error(list_error + ": " + *list->body_error);
  if (list->body_cut)
    return platform::make_error(list_error + ": " + list_url + " es demasiado grande");

  auto expected = checksum_for(list->body, file_name);
  if (!expected) {
    return platform::make_error("la lista de sumas de Ollama " + release->tag + " no incluye " +
                                name);
  }
  auto actual = file_sha256_hex(archive);
  if (!actual) return platform::make_error(actual.error());
  // Both strings are lowercase hex, so plain string equality is enough to compare them.
  if (*actual != *expected) {
    return platform::make_error("suma SHA-256 distinta para " + name + " (Ollama " + release->tag +
                                "): esperada " + *expected + ", obtenida " + *actual);
  }
  return {};
}

}  // namespace launcher
