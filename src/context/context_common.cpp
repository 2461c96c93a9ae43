/*
 * Turns one program's values into a complete shell context. The identifier is a fixed
 * reversed-domain prefix plus the program's word, and the package and window title take the
 * program's name. Every program gets the same bundle files, security settings, single main window
 * and single capability. Only the name, word, version, description, drag-and-drop flag, assets and
 * icon vary between programs.
 */
#include "context/context_common.h"

#include <string>

namespace context {
namespace {

// The organisation's internet domain, reversed, as the start of every identifier.
constexpr std::string_view kIdentifierPrefix = "com.ostrevia.";

// The label "main" is the name the capability's window list refers to, so the capability covers
// this window.
shell::WindowConfig main_window(const ProductValues& values) {
  shell::WindowConfig window;
  window.label = "main";
  window.url = "index.html";
  window.title = std::string(values.name);
  window.width = 1280;
  window.height = 840;
  window.min_width = 960;
  window.min_height = 640;
  window.center = true;
  window.drag_drop_enabled = values.drag_drop_enabled;
  return window;
}

// The one capability: the main window's local pages get the built-in groups' default sets and
// may start, stop and feed only the backend sidecar.
shell::Capability main_capability() {
  // This capability applies only to local pages of the window labelled "main".
  shell::Capability capability;
  capability.identifier = "default";
  capability.windows = {"main"};
  capability.local_only = true;
  capability.permissions = {
      "core:path:default",      "core:event:default", "core:window:default",
      "core:webview:default",   "core:app:default",   "core:image:default",
      "core:resources:default", "core:menu:default",  "core:tray:default",
      "shell:allow-spawn",      "shell:allow-kill",   "shell:allow-stdin-write",
  };
  // Only the sidecar named backend is listed for spawning, and it may receive any arguments.
  capability.spawn_allow = {
      shell::SpawnScope{.name = "backend", .sidecar = true, .any_args = true}};
  return capability;
}

}  // namespace

shell::Context make_context(const ProductValues& values) {
  shell::Context context;
  context.product_name = std::string(values.name);
  // The word is appended directly because the prefix already ends in a dot.
  context.identifier = std::string(kIdentifierPrefix) + std::string(values.word);
  context.package = shell::PackageInfo{
      .name = std::string(values.name),
      .version = std::string(values.version),
      .authors = "Ostrevia",
      .description = std::string(values.description),
      .package_name = std::string(values.word),
  };
  context.frontend_dist = "../ui";
  context.bundle.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                          "icons/icon.icns", "icons/icon.ico"};
  context.bundle.external_bin = {"binaries/backend"};
  context.windows = {main_window(values)};
  context.security = shell::SecurityConfig{
      .csp = std::nullopt, .with_global_bridge = true, .asset_protocol = false};
  context.capabilities = {main_capability()};
  context.assets.assign(values.assets.begin(), values.assets.end());
  // The size is declared here as 32 by 32 without checking the bytes. Each product file's
  // static_assert checks its own byte count.
  context.default_icon = shell::Icon{.width = 32, .height = 32, .rgba = values.icon_rgba};
  return context;
}

}  // namespace context
