#pragma once
// The compiled-in shell context: everything the shell needs to start a program without reading a
// file. Built once by the product's build_context and owned by the shell afterwards.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace shell {

struct PackageInfo {
  std::string name;     // product name
  std::string version;  // "major.minor.patch"
  std::string authors;  // "Ostrevia"
  std::string description;
  std::string package_name;  // lower-case product word
};

struct WindowConfig {
  std::string label = "main";
  std::string url = "index.html";
  std::string title;
  double width = 800, height = 600;
  std::optional<double> min_width, min_height, max_width, max_height;
  bool center = false;
  bool create = true;
  bool visible = true;
  bool focus = true;
  bool resizable = true, maximizable = true, minimizable = true, closable = true;
  bool decorations = true;
  bool fullscreen = false, maximized = false, transparent = false;
  bool always_on_top = false, always_on_bottom = false, visible_on_all_workspaces = false;
  bool skip_taskbar = false, content_protected = false, incognito = false;
  bool drag_drop_enabled = true;
};

struct BundleConfig {
  std::vector<std::string> icons;
  std::vector<std::string> external_bin;
};

struct SecurityConfig {
  std::optional<std::string> csp;  // none: no content security policy
  bool with_global_bridge = true;
  bool asset_protocol = false;
};

// One compiled-in asset: key "/name", bytes compressed with Brotli.
struct Asset {
  std::string_view key;
  std::string_view brotli;
};

struct SpawnScope {
  std::string name;  // sidecar name
  bool sidecar = true;
  bool any_args = true;
};

struct Capability {
  std::string identifier;
  std::vector<std::string> windows;      // label patterns
  bool local_only = true;                // pages served from the asset table only
  std::vector<std::string> permissions;  // e.g. "core:event:default", "shell:allow-spawn"
  std::vector<SpawnScope> spawn_allow;
};

struct Icon {
  uint32_t width = 0, height = 0;
  std::string_view rgba;  // width * height * 4 bytes, rows top to bottom
};

struct Context {
  std::string product_name;
  std::string identifier;
  PackageInfo package;
  std::string frontend_dist = "../ui";
  BundleConfig bundle;
  std::vector<WindowConfig> windows;
  SecurityConfig security;
  std::vector<Capability> capabilities;
  std::vector<Asset> assets;
  // Hashes of inline scripts and styles for a content security policy; empty without one.
  std::vector<std::string> csp_script_hashes, csp_style_hashes;
  Icon default_icon;
};

}  // namespace shell
