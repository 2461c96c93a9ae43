// The three programs' shell contexts: per-product values, the embedded asset table (built from
// ui/<product> by the configure step and embed_assets) and the checked-in artwork.
#include "context/context.h"

#include <brotli/decode.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace {

using Builder = shell::Context (*)();

// One product's expectations. word is the lower-case key used in paths, the identifier and the
// package name; build returns that product's Context.
struct ProductCase {
  const char* word;
  Builder build;
  const char* name;
  const char* version;
  const char* description;
  bool drag_drop;
};

// Three rows; only the first has drag and drop enabled.
const ProductCase kProducts[] = {
    {"flormeta", context::build_flormeta_context, "Flormeta", "2.0.1",
     "Flormeta — gestión de flujo de caja inteligente con IA local para PYMEs, de la Ostrevia.",
     true},
    {"brisvana", context::build_brisvana_context, "Brisvana", "1.1.8",
     "Brisvana — gestión de gastos y contabilidad con IA local para PYMEs, de la Ostrevia (XQO).",
     false},
    {"tolvenia", context::build_tolvenia_context, "Tolvenia", "1.1.4",
     "Tolvenia — asistente de marca y redes con IA local para PYMEs, de la Ostrevia (XQO).", false},
};

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // On failure the EXPECT is recorded and an empty string comes back, so later comparisons fail as
  // well.
  EXPECT_TRUE(in) << path;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string source_path(const std::string& rel) {
  // Paths are relative to the directory the QUIMBREL_SOURCE_DIR macro names, so the tests read the
  // checked-in files wherever the binary runs.
  return std::string(QUIMBREL_SOURCE_DIR) + "/" + rel;
}

std::string decompress(std::string_view data) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  std::string out;
  size_t avail_in = data.size();
  auto next_in = reinterpret_cast<const uint8_t*>(data.data());
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  // Decodes in 4096-byte rounds for as long as the decoder asks for more output; a 10000-byte file
  // comes out as 4096, 4096 and 1808 bytes. The loop also ends on an error or when input runs out,
  // and the EXPECT below then fails.
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    uint8_t buf[4096];
    size_t avail_out = sizeof buf;
    uint8_t* next_out = buf;
    result =
        BrotliDecoderDecompressStream(state, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    // sizeof buf - avail_out is the number of bytes this round produced.
    out.append(reinterpret_cast<char*>(buf), sizeof buf - avail_out);
  }
  BrotliDecoderDestroyInstance(state);
  EXPECT_EQ(result, BROTLI_DECODER_RESULT_SUCCESS);
  return out;
}

std::map<std::string, std::string> asset_files(const shell::Context& context) {
  std::map<std::string, std::string> files;
  // Keyed by asset key, so the map is ordered, and if a key were duplicated the last one would be
  // kept.
  for (const auto& asset : context.assets) files[std::string(asset.key)] = decompress(asset.brotli);
  return files;
}

// Big-endian: bytes 00 00 01 f5 give 501.
uint32_t be32(const std::string& data, size_t at) {
  auto b = [&](size_t i) {
    return static_cast<uint32_t>(static_cast<unsigned char>(data[at + i]));
  };
  return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
}

uint32_t le(const std::string& data, size_t at, int bytes) {
  uint32_t v = 0;
  // Little-endian over 1 to 4 bytes, read from the highest byte down: bytes 20 00 read as 2 bytes
  // give 32.
  for (int i = bytes - 1; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(data[at + i]);
  return v;
}

struct PngInfo {
  uint32_t width = 0, height = 0;
  int colour_type = -1;  // 2: RGB, 6: RGBA
};

PngInfo png_info(const std::string& data) {
  // 33 bytes cover the 8-byte signature, the IHDR chunk's length and type, its 13 data bytes and
  // its CRC; the width sits at byte 16, the height at 20 and the colour type at 25.
  if (data.size() < 33 || data.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0 ||
      data.compare(12, 4, "IHDR") != 0) {
    ADD_FAILURE() << "not a PNG";
    return {};
  }
  return {be32(data, 16), be32(data, 20), static_cast<unsigned char>(data[25])};
}

// Sizes of the images of an icon container, in order; each must be a 32-bit RGBA PNG.
std::vector<uint32_t> ico_sizes(const std::string& data) {
  std::vector<uint32_t> sizes;
  // Icon header: a zero reserved word, type 1, then the image count at byte 4.
  if (data.size() < 6 || le(data, 0, 2) != 0 || le(data, 2, 2) != 1) {
    ADD_FAILURE() << "not an icon container";
    return sizes;
  }
  for (uint32_t i = 0; i < le(data, 4, 2); ++i) {
    // Directory entries are 16 bytes each, starting at byte 6. Byte 0 is the width, where 0 stands
    // for 256; bits per pixel sit at 6, data size at 8 and data offset at 12.
    size_t entry = 6 + 16 * i;
    uint32_t dim = static_cast<unsigned char>(data[entry]);
    uint32_t size = le(data, entry + 8, 4), offset = le(data, entry + 12, 4);
    EXPECT_EQ(le(data, entry + 6, 2), 32u) << "bits per pixel of image " << i;
    EXPECT_LE(size_t{offset} + size, data.size());
    PngInfo png = png_info(data.substr(offset, size));
    EXPECT_EQ(png.colour_type, 6);
    EXPECT_EQ(png.width, dim == 0 ? 256 : dim);
    sizes.push_back(png.width);
  }
  return sizes;
}

// The pixels of a PNG as our artwork tool writes it: 8-bit RGBA, rows unfiltered.
std::string png_rgba(const std::string& data) {
  const PngInfo info = png_info(data);
  EXPECT_EQ(info.colour_type, 6);
  std::string compressed;
  for (size_t at = 8; at + 12 <= data.size();) {
    const uint32_t length = be32(data, at);
    if (data.compare(at + 4, 4, "IDAT") == 0) compressed += data.substr(at + 8, length);
    // Each chunk is 4 bytes of length, 4 of type, its data and a 4-byte CRC, so the next one
    // begins 12 + length further on; IDAT data is joined in order before inflating.
    at += 12 + length;
  }
  // One filter byte plus four per pixel: a 32-pixel-wide image has 129-byte rows, which makes 4128
  // bytes for 32 rows.
  const size_t row = 1 + size_t{info.width} * 4;
  std::string raw(row * info.height, '\0');
  uLongf raw_size = raw.size();
  EXPECT_EQ(uncompress(reinterpret_cast<Bytef*>(raw.data()), &raw_size,
                       reinterpret_cast<const Bytef*>(compressed.data()), compressed.size()),
            Z_OK);
  std::string rgba;
  for (size_t y = 0; y < info.height; ++y) {
    // Only filter 0 is accepted, so the bytes after it are the pixels exactly as stored.
    EXPECT_EQ(raw[y * row], 0) << "filter of row " << y;
    rgba += raw.substr(y * row + 1, row - 1);
  }
  return rgba;
}

TEST(ShellContext, CarriesEachProductsValues) {
  for (const auto& p : kProducts) {
    SCOPED_TRACE(p.word);
    const shell::Context c = p.build();
    const std::string word = p.word;
    EXPECT_EQ(c.product_name, p.name);
    // The identifier and the package name are both derived from the word.
    EXPECT_EQ(c.identifier, "com.ostrevia." + word);
    EXPECT_EQ(c.package.name, p.name);
    EXPECT_EQ(c.package.version, p.version);
    EXPECT_EQ(c.package.authors, "Ostrevia");
    EXPECT_EQ(c.package.description, p.description);
    EXPECT_EQ(c.package.package_name, word);

    // A single window labelled main, which the capability below also names.
    ASSERT_EQ(c.windows.size(), 1u);
    const shell::WindowConfig& w = c.windows[0];
    EXPECT_EQ(w.label, "main");
    EXPECT_EQ(w.url, "index.html");
    EXPECT_EQ(w.title, p.name);
    EXPECT_EQ(w.width, 1280);
    EXPECT_EQ(w.height, 840);
    EXPECT_EQ(w.min_width, 960);
    EXPECT_EQ(w.min_height, 640);
    EXPECT_FALSE(w.max_width || w.max_height);
    EXPECT_TRUE(w.center && w.create && w.visible && w.resizable && w.maximizable);
    EXPECT_FALSE(w.fullscreen || w.maximized || w.transparent);
    EXPECT_EQ(w.drag_drop_enabled, p.drag_drop);

    EXPECT_EQ(c.bundle.icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png",
                                                        "icons/128x128@2x.png", "icons/icon.icns",
                                                        "icons/icon.ico"}));
    EXPECT_EQ(c.bundle.external_bin, std::vector<std::string>{"binaries/backend"});
    EXPECT_FALSE(c.security.csp);
    EXPECT_TRUE(c.security.with_global_bridge);
    EXPECT_FALSE(c.security.asset_protocol);
    EXPECT_TRUE(c.csp_script_hashes.empty() && c.csp_style_hashes.empty());

    ASSERT_EQ(c.capabilities.size(), 1u);
    const shell::Capability& cap = c.capabilities[0];
    EXPECT_EQ(cap.windows, std::vector<std::string>{"main"});
    EXPECT_TRUE(cap.local_only);
    EXPECT_EQ(cap.permissions,
              (std::vector<std::string>{
                  "core:path:default", "core:event:default", "core:window:default",
                  "core:webview:default", "core:app:default", "core:image:default",
                  "core:resources:default", "core:menu:default", "core:tray:default",
                  "shell:allow-spawn", "shell:allow-kill", "shell:allow-stdin-write"}));
    // Spawning is allowed for one sidecar, backend, with any arguments, matching the bundle's
    // external_bin.
    ASSERT_EQ(cap.spawn_allow.size(), 1u);
    EXPECT_EQ(cap.spawn_allow[0].name, "backend");
    EXPECT_TRUE(cap.spawn_allow[0].sidecar && cap.spawn_allow[0].any_args);

    // 32 × 32 pixels × 4 bytes is 4096; every fourth byte from index 3 is alpha and must be
    // opaque.
    EXPECT_EQ(c.default_icon.width, 32u);
    EXPECT_EQ(c.default_icon.height, 32u);
    ASSERT_EQ(c.default_icon.rgba.size(), 4096u);
    for (size_t i = 3; i < 4096; i += 4)
      ASSERT_EQ(static_cast<unsigned char>(c.default_icon.rgba[i]), 255) << i;
  }
}

TEST(EmbeddedAssets, TableHoldsEveryUiFileFreshlyConfigured) {
  for (const auto& p : kProducts) {
    SCOPED_TRACE(p.word);
    const shell::Context c = p.build();
    std::vector<std::string> keys;
    for (const auto& a : c.assets) keys.emplace_back(a.key);
    // The key list must come sorted.
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));

    std::set<std::string> expected = {"/accent.css",           "/favicon.ico",
                                      "/index.html",           "/splash-logo.png",
                                      "/splash.template.html", "/xqo-theme.css"};
    // Only the third product ships an SVG splash logo as well.
    if (std::string(p.word) == "tolvenia") expected.insert("/splash-logo.svg");
    // The set must match exactly, so an extra or missing asset fails.
    EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()), expected);

    // Every entry is the file of ui/<product>; the checked-in index.html and accent.css must be
    // what the configure step writes now.
    for (const auto& [key, data] : asset_files(c)) {
      // Each decompressed asset must equal its file under ui/<word> byte for byte; the message
      // names the command that rewrites it.
      EXPECT_EQ(data, read_file(source_path("ui/" + std::string(p.word) + key)))
          << key << " differs; refresh it with: cmake -DPRODUCT=" << p.word
          << " -P desktop/configure.cmake";
    }
  }
}

TEST(EmbeddedAssets, StartPageIsFilledAndItsReferencesResolve) {
  for (const auto& p : kProducts) {
    SCOPED_TRACE(p.word);
    auto files = asset_files(p.build());
    const std::string& page = files["/index.html"];
    // No "{{" left means every placeholder of the template was filled.
    EXPECT_EQ(page.find("{{"), std::string::npos);
    EXPECT_NE(page.find(std::string("<title>") + p.name + "</title>"), std::string::npos);
    EXPECT_NE(page.find("alt=\"" + std::string(p.name) + "\""), std::string::npos);
    EXPECT_NE(page.find("<div class=\"foot\">Ostrevia</div>"), std::string::npos);
    EXPECT_NE(page.find("<span class=\"accent\">"), std::string::npos);
    // The theme comes before the accent sheet, so that the accent wins.
    EXPECT_LT(page.find("href=\"xqo-theme.css\""), page.find("href=\"accent.css\""));

    // Every href or src value must name an asset once a leading slash is added, and the page must
    // have exactly four such references.
    const std::regex ref(R"re((?:href|src)="([^"]+)")re");
    int refs = 0;
    for (std::sregex_iterator it(page.begin(), page.end(), ref), end; it != end; ++it, ++refs) {
      EXPECT_TRUE(files.count("/" + (*it)[1].str())) << (*it)[1].str();
    }
    EXPECT_EQ(refs, 4);

    // The accent sheet's text is the same for all three products.
    EXPECT_EQ(files["/accent.css"],
              "/* Generated by the build step configure: the per-tool accent. */\n"
              ":root { --xqo-accent: #00D53A; }\n");
  }
}

TEST(Artwork, ImagesHaveTheirSizesAndKinds) {
  struct Image {
    std::string path;
    uint32_t width, height;
    int colour_type;
  };
  const std::vector<Image> images = {
      {"ui/flormeta/splash-logo.png", 501, 200, 6},
      {"ui/brisvana/splash-logo.png", 501, 200, 6},
      {"ui/tolvenia/splash-logo.png", 512, 512, 2},
      {"icons/flormeta/32x32.png", 32, 32, 6},
      {"icons/flormeta/128x128.png", 128, 128, 6},
      {"icons/flormeta/128x128@2x.png", 256, 256, 6},
      {"icons/brisvana/32x32.png", 32, 32, 6},
      {"icons/brisvana/128x128.png", 128, 128, 6},
      {"icons/brisvana/128x128@2x.png", 256, 256, 6},
      {"icons/tolvenia/32x32.png", 32, 32, 6},
      {"icons/tolvenia/128x128.png", 128, 128, 6},
      {"icons/tolvenia/128x128@2x.png", 256, 256, 6},
  };
  for (const auto& image : images) {
    PngInfo info = png_info(read_file(source_path(image.path)));
    EXPECT_EQ(info.width, image.width) << image.path;
    EXPECT_EQ(info.height, image.height) << image.path;
    EXPECT_EQ(info.colour_type, image.colour_type) << image.path;
  }

  // 32 first, then ascending: the order of the images inside the container, which ico_sizes keeps.
  const std::vector<uint32_t> six = {32, 16, 24, 48, 64, 256};
  // The first product's page icon has seven sizes, including 128, and differs from its application
  // icon.
  EXPECT_EQ(ico_sizes(read_file(source_path("ui/flormeta/favicon.ico"))),
            (std::vector<uint32_t>{16, 24, 32, 48, 64, 128, 256}));
  EXPECT_EQ(ico_sizes(read_file(source_path("ui/brisvana/favicon.ico"))), six);
  EXPECT_EQ(ico_sizes(read_file(source_path("ui/tolvenia/favicon.ico"))), six);
  for (const char* product : {"flormeta", "brisvana", "tolvenia"}) {
    SCOPED_TRACE(product);
    EXPECT_EQ(ico_sizes(read_file(source_path("icons/" + std::string(product) + "/icon.ico"))),
              six);
    const std::string icns = read_file(source_path("icons/" + std::string(product) + "/icon.icns"));
    ASSERT_GE(icns.size(), 8u);
    EXPECT_EQ(icns.substr(0, 4), "icns");
    // Bytes 4 to 8 hold the length of the whole file.
    EXPECT_EQ(be32(icns, 4), icns.size());
    // Entries tile the file exactly.
    size_t at = 8;
    while (at + 8 <= icns.size() && be32(icns, at + 4) >= 8) at += be32(icns, at + 4);
    // Each entry has a 4-byte type and a 4-byte length that counts its own header; a length under
    // 8 would not move past that header, so the walk stops early and at falls short of the file
    // size.
    EXPECT_EQ(at, icns.size());
  }
  // The second and third programs' page icon is the application icon.
  EXPECT_EQ(read_file(source_path("ui/brisvana/favicon.ico")),
            read_file(source_path("icons/brisvana/icon.ico")));
  EXPECT_EQ(read_file(source_path("ui/tolvenia/favicon.ico")),
            read_file(source_path("icons/tolvenia/icon.ico")));

  const std::string svg = read_file(source_path("ui/tolvenia/splash-logo.svg"));
  EXPECT_NE(svg.find(R"(viewBox="0 0 181 88" width="181" height="88")"), std::string::npos);
  const std::regex path_re(R"re(<path fill="(#003DA6|#39B54A)" d="[^"]+"/>)re");
  EXPECT_EQ(
      std::distance(std::sregex_iterator(svg.begin(), svg.end(), path_re), std::sregex_iterator()),
      35);
  // Two '<' are allowed beyond the 35 paths, so any other element would change the count.
  EXPECT_EQ(std::count(svg.begin(), svg.end(), '<') - 2, 35);  // nothing but the paths
}

// The 32-pixel mark lies on whole pixels: each pixel is exactly the foreground or the
// background colour, opaque, never a blend of the two.
TEST(Artwork, ThirtyTwoPixelIconsCarryOnlyTheirTwoColours) {
  struct Colours {
    const char* word;
    Builder build;
    uint32_t fg, bg;  // 0xRRGGBB
  };
  // The first two products swap the same two colours.
  const Colours products[] = {
      {"flormeta", context::build_flormeta_context, 0x00D53A, 0x002558},
      {"brisvana", context::build_brisvana_context, 0x002558, 0x00D53A},
      {"tolvenia", context::build_tolvenia_context, 0xFFFFFF, 0x0A0A0A},
  };
  for (const Colours& p : products) {
    const std::string png_path = "icons/" + std::string(p.word) + "/32x32.png";
    // The window icon built into the context and the checked-in 32-pixel PNG must both pass the
    // same check.
    const std::pair<std::string, std::string> images[] = {
        {std::string(p.word) + " window icon", std::string(p.build().default_icon.rgba)},
        {png_path, png_rgba(read_file(source_path(png_path)))},
    };
    for (const auto& [name, rgba] : images) {
      ASSERT_EQ(rgba.size(), 4096u) << name;
      int fg = 0, bg = 0;
      for (size_t i = 0; i < rgba.size(); i += 4) {
        auto b = [&](size_t k) {
          return static_cast<uint32_t>(static_cast<unsigned char>(rgba[i + k]));
        };
        // Packs bytes 0 to 2 as 0xRRGGBB so the result compares with fg and bg directly; byte 3 is
        // alpha.
        const uint32_t colour = b(0) << 16 | b(1) << 8 | b(2);
        fg += colour == p.fg;
        bg += colour == p.bg;
        // Rows are 128 bytes, so i / 4 % 32 is the x coordinate and i / 128 the y coordinate.
        EXPECT_TRUE(colour == p.fg || colour == p.bg)
            << name << ": pixel " << i / 4 % 32 << "," << i / 128 << " is " << std::hex << colour;
        EXPECT_EQ(b(3), 255u) << name;
      }
      // Both colours show: a mark is there.
      EXPECT_GT(fg, 30) << name;
      // Of the 1024 pixels, more than 30 must be foreground and more than 900 background.
      EXPECT_GT(bg, 900) << name;
    }
  }
}

}  // namespace
