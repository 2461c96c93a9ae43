#include <openssl/evp.h>

#include <array>
#include <cerrno>
#include <fstream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <vector>

#include "main/engine.h"
#include "main/engine_client.h"
#include "main/product.h"
#include "platform/fs.h"

namespace launcher {

namespace {

std::mutex g_source_mutex;
std::optional<EngineReleaseSource> g_source;

EngineReleaseSource default_release_source() {
  EngineReleaseSource source;
  source.latest_url = "https://api.github.com/repos/ollama/ollama/releases/latest";
  source.download_base = "https://github.com/ollama/ollama/releases/download";
  return source;
}

// A tag goes into a URL path: only the characters release tags are made of.
bool plausible_tag(const std::string& tag) {
  if (tag.empty() || tag.size() > 100 || tag == "." || tag == "..") return false;
  for (char c : tag) {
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

std::string release_file_url(const EngineReleaseSource& source, const std::string& tag,
                             const std::string& name) {
  return source.download_base + "/" + tag + "/" + name;
}

}  // namespace

platform::HttpRequest engine_download_request(std::string url) {
  platform::HttpRequest request;
  request.url = std::move(url);
  request.user_agent = std::string(product().name) + "-XQO portable-ollama";
  request.connect_timeout = std::chrono::seconds(30);
  request.read_timeout = std::chrono::seconds(21600);
  request.write_timeout = std::chrono::seconds(120);
  request.max_redirects = 5;
  request.ca_file = engine_release_source().ca_file;
  return request;
}

EngineReleaseSource engine_release_source() {
  std::lock_guard lock(g_source_mutex);
  return g_source ? *g_source : default_release_source();
}

void set_engine_release_source(std::optional<EngineReleaseSource> source) {
  std::lock_guard lock(g_source_mutex);
  g_source = std::move(source);
}

platform::Result<std::string> resolve_engine_release_tag(const EngineReleaseSource& source) {
  const std::string prefix = "no se pudo consultar la ultima version de Ollama: ";
  auto request = engine_download_request(source.latest_url);
  request.headers.emplace_back("Accept", "application/json");
  auto response = platform::http_send(request);
  if (!response) return platform::make_error(prefix + response.error());
  auto doc = nlohmann::json::parse(response->body, nullptr, false);
  if (doc.is_object()) {
    auto it = doc.find("tag_name");
    if (it != doc.end() && it->is_string()) {
      std::string tag = it->get<std::string>();
      if (plausible_tag(tag)) return tag;
    }
  }
  return platform::make_error(prefix + "respuesta sin tag_name valido de " + source.latest_url);
}

DownloadSource engine_download_source(const EngineReleaseSource& source, const std::string& tag) {
  return DownloadSource{release_file_url(source, tag, kEngineArchiveName), kEngineArchiveName};
}

platform::Result<std::string> fetch_engine_checksums(const EngineReleaseSource& source,
                                                     const std::string& tag) {
  auto response = platform::http_send(
      engine_download_request(release_file_url(source, tag, kEngineChecksumName)));
  if (!response) {
    return platform::make_error("no se pudo obtener la lista de sumas de Ollama: " +
                                response.error());
  }
  return std::move(response->body);
}

std::optional<std::string> checksum_for(std::string_view list, std::string_view file_name) {
  while (!list.empty()) {
    const auto end = list.find('\n');
    std::string_view line = list.substr(0, end);
    list = end == std::string_view::npos ? std::string_view() : list.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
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
    return platform::make_error("no se pudo leer " + platform::path_text(path) + ": " +
                                platform::os_error_text(errno ? errno : ENOENT));
  }
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    return platform::make_error("no se pudo calcular SHA-256");
  }
  std::vector<char> buffer(65536);
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    const auto got = in.gcount();
    if (got > 0 && EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<size_t>(got)) != 1) {
      return platform::make_error("no se pudo calcular SHA-256");
    }
  }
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
  for (unsigned int i = 0; i < length; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 0xF];
  }
  return hex;
}

platform::Status verify_engine_archive(const fs::path& archive, std::string_view checksum_list,
                                       std::string_view file_name) {
  auto expected = checksum_for(checksum_list, file_name);
  if (!expected) {
    return platform::make_error("la lista de sumas de Ollama no incluye " + std::string(file_name));
  }
  auto actual = file_sha256_hex(archive);
  if (!actual) return platform::make_error(actual.error());
  if (*actual != *expected) {
    return platform::make_error("suma SHA-256 distinta para " + std::string(file_name) +
                                ": esperada " + *expected + ", obtenida " + *actual);
  }
  return {};
}

}  // namespace launcher

// Placeholder until the redirect-chain check lands: nothing is ever confirmed.
#include "main/release_check.h"
namespace launcher {
platform::Status verify_release_archive(const std::filesystem::path&, const std::string& url,
                                        std::string_view,
                                        const std::optional<std::vector<std::string>>&) {
  return platform::make_error("no se pudo confirmar la version de " + url);
}
}  // namespace launcher
