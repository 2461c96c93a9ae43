/*
 * Decides whether a page may run a catalogued command. A static catalogue lists each group's
 * default and other commands. A capability applies when one of its window patterns matches the
 * window label and, if it is local-only, the page is local. Each permission name of every
 * applicable capability is tested for both allow and deny. A single deny among them refuses the
 * command, however many permissions allow it.
 */
#include "shell/permissions.h"

namespace shell {

namespace {

// Permission names write commands with dashes: set_min_size becomes set-min-size, as in
// core:window:allow-set-min-size.
std::string dashed(std::string_view command) {
  std::string out(command);
  for (char& c : out) {
    if (c == '_') c = '-';
  }
  return out;
}

bool contains(const std::vector<std::string_view>& list, std::string_view item) {
  for (auto x : list) {
    if (x == item) return true;
  }
  return false;
}

}  // namespace

// Built once, on the first call, as a function-local static, so pointers returned by
// find_command_group stay valid for the life of the program.
const std::vector<CommandGroup>& command_catalogue() {
  // Order of the core default set: path, event, window, webview, app, image, resources, menu,
  // tray; then the sidecar facility.
  static const std::vector<CommandGroup> catalogue = {
      {"path",
       "core:path",
       {"join", "normalize", "resolve", "resolve_directory", "basename", "dirname", "extname",
        "is_absolute"},
       {}},
      {"event", "core:event", {"listen", "unlisten", "emit", "emit_to"}, {}},
      {"window",
       "core:window",
       {"get_all_windows",
        "scale_factor",
        "inner_position",
        "outer_position",
        "inner_size",
        "outer_size",
        "is_fullscreen",
        "is_minimized",
        "is_maximized",
        "is_focused",
        "is_decorated",
        "is_resizable",
        "is_maximizable",
        "is_minimizable",
        "is_closable",
        "is_visible",
        "is_enabled",
        "is_always_on_top",
        "is_always_on_bottom",
        "is_visible_on_all_workspaces",
        "title",
        "theme",
        "current_monitor",
        "primary_monitor",
        "monitor_from_point",
        "available_monitors",
        "cursor_position",
        "internal_toggle_maximize"},
       {"create",
        "close",
        "destroy",
        "show",
        "hide",
        "center",
        "maximize",
        "unmaximize",
        "toggle_maximize",
        "minimize",
        "unminimize",
        "set_title",
        "set_size",
        "set_min_size",
        "set_max_size",
        "set_position",
        "set_fullscreen",
        "set_focus",
        "set_decorations",
        "set_resizable",
        "set_always_on_top",
        "set_icon",
        "set_theme",
        "set_enabled",
        "start_dragging",
        "request_user_attention"}},
      {"webview",
       "core:webview",
       {"get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools"},
       {"create_webview", "create_webview_window", "webview_close", "webview_show", "webview_hide",
        "set_webview_size", "set_webview_position", "set_webview_focus", "set_webview_zoom",
        "clear_all_browsing_data"}},
      {"app",
       "core:app",
       {"name", "version", "identifier", "shell_version", "package_kind",
        "supports_multiple_windows", "register_listener", "remove_listener"},
       {"app_show", "app_hide", "set_app_theme", "data_store_identifiers", "remove_data_store"}},
      {"image", "core:image", {"new", "from_bytes", "from_path", "rgba", "size"}, {}},
      {"resources", "core:resources", {"close"}, {}},
      {"menu",
       "core:menu",
       {"new",
        "append",
        "prepend",
        "insert",
        "remove",
        "remove_at",
        "items",
        "get",
        "popup",
        "create_default",
        "set_as_app_menu",
        "set_as_window_menu",
        "set_as_windows_menu",
        "set_as_help_menu",
        "text",
        "set_text",
        "is_enabled",
        "set_enabled",
        "set_accelerator",
        "is_checked",
        "set_checked",
        "set_icon"},
       {}},
      {"tray",
       "core:tray",
       {"new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip", "set_title",
        "set_visible", "set_temp_dir_path", "set_icon_as_template", "set_show_menu_on_left_click",
        "rect"},
       {}},
      // The sidecar facility: its default set only opens files and addresses.
      {"shell", "shell", {"open"}, {"spawn", "kill", "stdin_write", "execute"}},
  };
  return catalogue;
}

const CommandGroup* find_command_group(std::string_view name) {
  for (const auto& g : command_catalogue()) {
    if (g.name == name) return &g;
  }
  return nullptr;
}

bool is_catalogued(const CommandGroup& group, std::string_view command) {
  return contains(group.defaults, command) || contains(group.others, command);
}

bool permission_allows(std::string_view permission, const CommandGroup& group,
                       std::string_view command) {
  // A command outside both lists of its group is never allowed, whatever the permission name.
  if (!is_catalogued(group, command)) return false;
  const std::string prefix(group.prefix);
  // An explicit allow name grants default and non-default commands alike, e.g.
  // core:window:allow-set-title for set_title.
  if (permission == prefix + ":allow-" + dashed(command)) return true;
  // The broader names cover only a group's default set: core:window:default allows title but not
  // set_title.
  if (!contains(group.defaults, command)) return false;
  if (permission == prefix + ":default") return true;
  // core:default covers the core groups but not the sidecar group, so shell:open still needs
  // shell:default or shell:allow-open.
  return permission == "core:default" && group.prefix != "shell";
}

bool permission_denies(std::string_view permission, const CommandGroup& group,
                       std::string_view command) {
  // A deny matches only its exact per-command name. No group-wide deny exists, and no catalogue
  // check is made.
  return permission == std::string(group.prefix) + ":deny-" + dashed(command);
}

bool label_matches(std::string_view pattern, std::string_view label) {
  // Iterative glob with one backtrack point, enough for '*' and '?'.
  size_t p = 0, l = 0, star = std::string_view::npos, mark = 0;
  while (l < label.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == label[l])) {
      ++p;
      ++l;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = l;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      l = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

std::vector<const Capability*> applicable_capabilities(const Context& context,
                                                       const std::string& window_label,
                                                       bool page_is_local) {
  std::vector<const Capability*> out;
  for (const auto& cap : context.capabilities) {
    // Local-only capabilities are skipped for remote pages before any pattern is tried.
    if (cap.local_only && !page_is_local) continue;
    for (const auto& pattern : cap.windows) {
      if (label_matches(pattern, window_label)) {
        out.push_back(&cap);
        // Stopping at the first matching pattern keeps a capability from being listed twice.
        break;
      }
    }
  }
  return out;
}

platform::Status check_command_permission(const Context& context, const std::string& window_label,
                                          bool page_is_local, const CommandGroup& group,
                                          std::string_view command) {
  bool allowed = false, denied = false;
  for (const Capability* cap : applicable_capabilities(context, window_label, page_is_local)) {
    for (const auto& permission : cap->permissions) {
      // All permissions are scanned with no early exit, so a deny is found even after an allow has
      // been seen.
      denied = denied || permission_denies(permission, group, command);
      allowed = allowed || permission_allows(permission, group, command);
    }
  }
  allowed = allowed && !denied;
  if (allowed) return {};
  // For example: "plugin:window|set_title not allowed: no permission of window main grants it".
  return platform::make_error("plugin:" + std::string(group.name) + "|" + std::string(command) +
                              " not allowed: no permission of window " + window_label +
                              " grants it");
}

}  // namespace shell
