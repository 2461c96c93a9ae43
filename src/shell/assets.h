#pragma once
// Serving the compiled-in asset table at the shell's own origin: lookup by path, Brotli
// decompression, content type by extension. No content security policy is added.
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"
#include "shell/context.h"

namespace shell {

struct AssetResponse {
  int status = 200;  // 200, 404 for a key not in the table, 500 for an entry that does not decode
  std::string content_type;
  std::string body;
};

// Answers a request for `path` (the URL's path, "/index.html").
AssetResponse serve_asset(const std::vector<Asset>& assets, std::string_view path);

// Decompresses a whole Brotli stream.
platform::Result<std::string> brotli_decompress(std::string_view compressed);

// The content type served for a key, from its extension.
std::string_view content_type_for(std::string_view path);

}  // namespace shell
