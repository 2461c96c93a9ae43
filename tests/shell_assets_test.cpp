// How the shell serves its compiled-in asset table: lookup, Brotli decompression, content types.
#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <regex>

#include "context/context.h"
#include "shell/assets.h"

namespace {

// Sizes the buffer to Brotli's worst case plus 16 bytes of slack; BrotliEncoderCompress writes the
// real compressed length back into size, so the resize trims the unused tail.
std::string compress(const std::string& data) {
  size_t size = BrotliEncoderMaxCompressedSize(data.size()) + 16;
  std::string out(size, '\0');
  EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                                    reinterpret_cast<const uint8_t*>(data.data()), &size,
                                    reinterpret_cast<uint8_t*>(out.data())));
  out.resize(size);
  return out;
}

TEST(AssetServing, EntriesAreDecompressedWithTheirContentType) {
  const std::string page = "<!doctype html><title>x</title>";
  const std::string big(200000, 'q');  // several output buffers
  const std::string page_c = compress(page), big_c = compress(big);
  // The third entry is plain text rather than Brotli data, so it exists in the table but cannot be
  // decoded.
  const std::vector<shell::Asset> table = {
      {"/index.html", page_c}, {"/big.js", big_c}, {"/broken.css", "not brotli"}};

  auto index = shell::serve_asset(table, "/index.html");
  EXPECT_EQ(index.status, 200);
  EXPECT_EQ(index.content_type, "text/html");
  EXPECT_EQ(index.body, page);
  auto js = shell::serve_asset(table, "/big.js");
  EXPECT_EQ(js.status, 200);
  EXPECT_EQ(js.body, big);

  // Lookup is by exact key: a key that is absent and one that lacks the leading slash both give
  // 404.
  EXPECT_EQ(shell::serve_asset(table, "/missing.png").status, 404);
  EXPECT_EQ(shell::serve_asset(table, "index.html").status, 404);
  // An entry that is present but fails to decompress gives 500, not 404.
  EXPECT_EQ(shell::serve_asset(table, "/broken.css").status, 500);
  // Half of a valid stream is an unfinished stream, and it counts as a failure rather than a
  // shorter body.
  EXPECT_FALSE(shell::brotli_decompress(page_c.substr(0, page_c.size() / 2)));
}

TEST(AssetServing, ContentTypesByExtension) {
  const std::pair<const char*, const char*> cases[] = {
      {"/a.html", "text/html"},        {"/a.css", "text/css"},
      {"/a.js", "text/javascript"},    {"/a.png", "image/png"},
      {"/a.svg", "image/svg+xml"},     {"/favicon.ico", "image/x-icon"},
      {"/a.json", "application/json"}, {"/a.bin", "application/octet-stream"},
  };
  for (const auto& [path, type] : cases) EXPECT_EQ(shell::content_type_for(path), type) << path;
}

TEST(AssetServing, EveryReferenceOfEachStartPageIsInItsTable) {
  for (auto build : {context::build_flormeta_context, context::build_brisvana_context,
                     context::build_tolvenia_context}) {
    shell::Context context = build();
    // Every entry of each product's table must decompress, not only the ones the start page
    // references.
    for (const auto& asset : context.assets) {
      EXPECT_EQ(shell::serve_asset(context.assets, asset.key).status, 200) << asset.key;
    }
    auto index = shell::serve_asset(context.assets, "/index.html");
    ASSERT_EQ(index.status, 200) << context.product_name;
    // Captures href or src values that contain no '#', '?' or ':', so fragments, queries and
    // anything with a scheme are skipped; for example src="app.js" is captured, but an https
    // address is not.
    std::regex reference(R"re((?:href|src)="([^"#?:]+)")re");
    int references = 0;
    for (auto it = std::sregex_iterator(index.body.begin(), index.body.end(), reference);
         it != std::sregex_iterator(); ++it) {
      // Table keys start with '/', so each reference is taken as relative to the root: "app.js"
      // becomes "/app.js".
      const std::string key = "/" + (*it)[1].str();
      EXPECT_EQ(shell::serve_asset(context.assets, key).status, 200)
          << context.product_name << " " << key;
      ++references;
    }
    // A floor on the count keeps the loop from passing when the regex matches nothing.
    EXPECT_GE(references, 4) << context.product_name;
  }
}

}  // namespace
