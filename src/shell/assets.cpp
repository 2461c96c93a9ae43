/*
 * Serves the compiled-in asset table over the shell's own origin by turning a request path into a
 * status, a content type and a body. serve_asset finds the entry whose key equals the path and
 * decompresses its Brotli bytes with brotli_decompress. It then picks a MIME type from the path's
 * extension with content_type_for.
 */
#include "shell/assets.h"

#include <brotli/decode.h>

#include <memory>

namespace shell {

// Decodes in 16 KiB chunks: each pass appends whatever the decoder produced, then loops while it
// asks for more output room. Input that runs out before the stream ends is reported as truncated.
platform::Result<std::string> brotli_decompress(std::string_view compressed) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!state) return platform::make_error("brotli: cannot create a decoder");
  std::string out;
  size_t avail_in = compressed.size();
  auto* next_in = reinterpret_cast<const uint8_t*>(compressed.data());
  uint8_t buffer[16384];
  for (;;) {
    size_t avail_out = sizeof buffer;
    uint8_t* next_out = buffer;
    BrotliDecoderResult r = BrotliDecoderDecompressStream(state.get(), &avail_in, &next_in,
                                                          &avail_out, &next_out, nullptr);
    // Appends before checking the result, so the final chunk of a SUCCESS call is kept too.
    out.append(reinterpret_cast<const char*>(buffer), sizeof buffer - avail_out);
    if (r == BROTLI_DECODER_RESULT_SUCCESS) return out;
    if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
    if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) {
      return platform::make_error("brotli: truncated stream");
    }
    return platform::make_error(std::string("brotli: ") +
                                BrotliDecoderErrorString(BrotliDecoderGetErrorCode(state.get())));
  }
}

std::string_view content_type_for(std::string_view path) {
  struct Kind {
    std::string_view ext, type;
  };
  static constexpr Kind kinds[] = {
      {".html", "text/html"},        {".css", "text/css"},      {".js", "text/javascript"},
      {".png", "image/png"},         {".svg", "image/svg+xml"}, {".ico", "image/x-icon"},
      {".json", "application/json"},
  };
  // Matches the path's suffix against the table. For example, "/app.js" ends in ".js" and gives
  // "text/javascript", while "/readme" matches nothing and falls through to the octet-stream
  // default.
  for (const auto& k : kinds) {
    if (path.size() >= k.ext.size() && path.substr(path.size() - k.ext.size()) == k.ext) {
      return k.type;
    }
  }
  return "application/octet-stream";
}

AssetResponse serve_asset(const std::vector<Asset>& assets, std::string_view path) {
  // A linear scan with exact key comparison, leading "/" included; with duplicate keys the first
  // entry answers.
  for (const auto& asset : assets) {
    if (asset.key != path) continue;
    auto data = brotli_decompress(asset.brotli);
    // A stored entry that fails to decode answers 500, with the decoder's error text as the body.
    if (!data) return {500, "text/plain", data.error()};
    return {200, std::string(content_type_for(path)), std::move(*data)};
  }
  return {404, "text/plain", "not found"};
}

}  // namespace shell
