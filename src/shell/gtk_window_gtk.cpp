#include <random>

#include "shell/bridge.h"
#include "shell/bridge_source.h"
#include "shell/gtk_backend_gtk.h"

namespace shell {

namespace {

using Window = GtkBackend::Window;

std::string random_token() {
  std::random_device random;
  static constexpr char hex[] = "0123456789abcdef";
  std::string token;
  for (int i = 0; i < 32; ++i) token += hex[random() & 15];
  return token;
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* window = static_cast<Window*>(data);
  GtkBackend* backend = window->owner;
  const std::string label = window->label;
  // The core destroys the window unless the handler prevents the close; GTK never does.
  backend->core().window_close_requested(label);
  return TRUE;
}

void on_destroy(GtkWidget*, gpointer data) {
  auto* window = static_cast<Window*>(data);
  window->owner->window_gone(window);
}

// A message from the page. It carries no origin, so the web view's current address must be the
// shell's own and the message must bear the token that only the injected script knows; anything
// else is dropped without an answer.
void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* window = static_cast<Window*>(data);
  GtkBackend* backend = window->owner;
  WebKitWebView* view = window->view;
  if (!backend->shows_local_page(view)) return;
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_string(value)) return;
  char* text = jsc_value_to_string(value);
  auto message = parse_bridge_message(text);
  g_free(text);
  if (!message || message->token != window->token) return;

  Invoke request;
  request.window_label = window->label;
  request.page_url = webkit_web_view_get_uri(view);
  request.command = message->cmd;
  request.args = std::move(message->args);
  const uint64_t id = message->id;
  const std::string label = window->label;
  CommandResult answer = backend->core().invoke(request);
  // The command may have closed the window or sent it elsewhere.
  if (!backend->has_window(label) || !backend->shows_local_page(view)) return;
  backend->evaluate(view, bridge_answer_script(id, answer));
}

// Files dragged onto the window from another program: the shell takes them and tells its pages.
// Any other drag (text, a drag inside the page) is left to the web view and the page.
bool is_file_drag(GtkWidget* widget, GdkDragContext* context) {
  if (gtk_drag_get_source_widget(context)) return false;  // a drag inside the page
  const GdkAtom uri_list = gdk_atom_intern_static_string("text/uri-list");
  for (GList* t = gdk_drag_context_list_targets(context); t; t = t->next) {
    if (GDK_POINTER_TO_ATOM(t->data) == uri_list) {
      return gtk_drag_dest_find_target(widget, context, nullptr) != GDK_NONE;
    }
  }
  return false;
}

gboolean on_drag_motion(GtkWidget* widget, GdkDragContext* context, gint, gint, guint time,
                        gpointer) {
  if (!is_file_drag(widget, context)) return FALSE;
  gdk_drag_status(context, GDK_ACTION_COPY, time);
  return TRUE;
}

gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint, gint, guint time,
                      gpointer) {
  if (!is_file_drag(widget, context)) return FALSE;
  gtk_drag_get_data(widget, context, gdk_atom_intern_static_string("text/uri-list"), time);
  return TRUE;
}

void on_drag_data(GtkWidget* widget, GdkDragContext* context, gint x, gint y,
                  GtkSelectionData* selection, guint, guint time, gpointer data) {
  // The web view's own requests for the drags it handles come through here too.
  if (!is_file_drag(widget, context)) return;
  auto* window = static_cast<Window*>(data);
  g_signal_stop_emission_by_name(window->view, "drag-data-received");
  nlohmann::json paths = nlohmann::json::array();
  gchar** uris = gtk_selection_data_get_uris(selection);
  for (gchar** uri = uris; uri && *uri; ++uri) {
    if (gchar* path = g_filename_from_uri(*uri, nullptr, nullptr)) {
      paths.push_back(path);
      g_free(path);
    }
  }
  g_strfreev(uris);
  // Addresses that name no local file (links) make no file drop.
  gtk_drag_finish(context, !paths.empty(), FALSE, time);
  if (paths.empty()) return;
  nlohmann::json payload = {{"paths", paths}, {"position", {{"x", x}, {"y", y}}}};
  (void)window->owner->core().emit(
      "quimbrel://drag-drop",
      payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

// Where the shell leaves dropped files to the page, a file the page does not take would make the
// web view load it in place of the page; the shell serves no local files, so that load is refused.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const gchar* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (!uri || g_ascii_strncasecmp(uri, "file:", 5) != 0) return FALSE;
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

void apply_drag_drop(Window& window, bool enabled) {
  GtkWidget* view = GTK_WIDGET(window.view);
  if (!enabled) {
    // The page keeps its own drag and drop.
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
    return;
  }
  g_signal_connect(view, "drag-motion", G_CALLBACK(on_drag_motion), &window);
  g_signal_connect(view, "drag-drop", G_CALLBACK(on_drag_drop), &window);
  g_signal_connect(view, "drag-data-received", G_CALLBACK(on_drag_data), &window);
}

void apply_geometry(GtkWindow* gtk_window, const WindowConfig& config) {
  GdkGeometry geometry{};
  int hints = 0;
  if (config.min_width || config.min_height) {
    geometry.min_width = static_cast<int>(config.min_width.value_or(0));
    geometry.min_height = static_cast<int>(config.min_height.value_or(0));
    hints |= GDK_HINT_MIN_SIZE;
  }
  if (config.max_width || config.max_height) {
    geometry.max_width = static_cast<int>(config.max_width.value_or(G_MAXSHORT));
    geometry.max_height = static_cast<int>(config.max_height.value_or(G_MAXSHORT));
    hints |= GDK_HINT_MAX_SIZE;
  }
  if (hints) {
    gtk_window_set_geometry_hints(gtk_window, nullptr, &geometry,
                                  static_cast<GdkWindowHints>(hints));
  }
}

}  // namespace

std::unique_ptr<Window> build_window(GtkBackend& backend, WebKitWebContext* web_context,
                                     const WindowConfig& config, const Context& context) {
  auto window = std::make_unique<Window>();
  window->owner = &backend;
  window->label = config.label;
  window->token = random_token();

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  if (context.security.with_global_bridge) {
    // Only the shell's own pages, and only their top frame, get the bridge.
    const std::string allowed = std::string(kLocalOrigin) + "/*";
    const gchar* allow_list[] = {allowed.c_str(), nullptr};
    const std::string source = bridge_script(bridge_script_source(), window->token);
    WebKitUserScript* script =
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    g_signal_connect(content, "script-message-received::quimbrel", G_CALLBACK(on_script_message),
                     window.get());
    webkit_user_content_manager_register_script_message_handler(content, "quimbrel");
  }
  window->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context,
                                              "user-content-manager", content, nullptr));
  g_object_unref(content);

  GtkWindow* gtk_window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  window->window = GTK_WIDGET(gtk_window);
  gtk_window_set_title(gtk_window, config.title.c_str());
  gtk_window_set_default_size(gtk_window, static_cast<int>(config.width),
                              static_cast<int>(config.height));
  apply_geometry(gtk_window, config);
  if (config.center) gtk_window_set_position(gtk_window, GTK_WIN_POS_CENTER);
  gtk_window_set_resizable(gtk_window, config.resizable);
  gtk_window_set_decorated(gtk_window, config.decorations);
  gtk_window_set_deletable(gtk_window, config.closable);
  gtk_window_set_keep_above(gtk_window, config.always_on_top);
  gtk_window_set_keep_below(gtk_window, config.always_on_bottom);
  gtk_window_set_skip_taskbar_hint(gtk_window, config.skip_taskbar);
  gtk_window_set_focus_on_map(gtk_window, config.focus);
  if (config.maximized) gtk_window_maximize(gtk_window);
  if (config.fullscreen) gtk_window_fullscreen(gtk_window);
  gtk_container_add(GTK_CONTAINER(gtk_window), GTK_WIDGET(window->view));
  apply_drag_drop(*window, config.drag_drop_enabled);

  g_signal_connect(gtk_window, "delete-event", G_CALLBACK(on_delete), window.get());
  g_signal_connect(gtk_window, "destroy", G_CALLBACK(on_destroy), window.get());

  const std::string start = std::string(kLocalOrigin) + "/" + config.url;
  webkit_web_view_load_uri(window->view, start.c_str());
  if (config.visible) {
    gtk_widget_show_all(window->window);
  } else {
    gtk_widget_show(GTK_WIDGET(window->view));
  }
  return window;
}

}  // namespace shell
