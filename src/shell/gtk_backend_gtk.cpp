#include "shell/gtk_backend_gtk.h"

#include "shell/bridge.h"

namespace shell {

namespace {

struct Posted {
  std::shared_ptr<std::atomic<bool>> open;
  std::function<void()> task;
};

gboolean run_posted(gpointer data) {
  auto* posted = static_cast<Posted*>(data);
  if (posted->open->load()) posted->task();
  return G_SOURCE_REMOVE;
}

void drop_posted(gpointer data) {
  delete static_cast<Posted*>(data);
}

}  // namespace

std::unique_ptr<Backend> make_gtk_backend() {
  // Without a display there is no window to make; the builder then reports the failure.
  if (!gtk_init_check(nullptr, nullptr)) return nullptr;
  return std::make_unique<GtkBackend>();
}

GtkBackend::GtkBackend() : open_(std::make_shared<std::atomic<bool>>(true)) {}

GtkBackend::~GtkBackend() {
  open_->store(false);
  teardown();
}

void GtkBackend::run_loop(Core& core) {
  core_ = &core;
  const Icon& icon = core.context().default_icon;
  if (icon.width > 0 && icon.height > 0 &&
      icon.rgba.size() == size_t{icon.width} * icon.height * 4) {
    // The pixels are compiled in and outlive the image, so they are not copied.
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(
        reinterpret_cast<const guchar*>(icon.rgba.data()), GDK_COLORSPACE_RGB, TRUE, 8,
        static_cast<int>(icon.width), static_cast<int>(icon.height),
        static_cast<int>(icon.width * 4), nullptr, nullptr);
    gtk_window_set_default_icon(pixbuf);
    g_object_unref(pixbuf);
  }
  // A web context of our own: its own scheme handler and web processes, gone with the loop.
  web_context_ = webkit_web_context_new();
  register_asset_scheme(web_context_, *this);
  for (const auto& config : core.context().windows) {
    if (config.create) create_window(config);
  }
  core.loop_ready();
  {
    // The setup hook may already have asked to quit.
    std::lock_guard lock(m_);
    in_main_ = !quit_;
  }
  if (in_main_) gtk_main();
  in_main_ = false;
  teardown();
}

void GtkBackend::teardown() {
  for (auto& [label, window] : windows_) {
    g_signal_handlers_disconnect_by_data(window->window, window.get());
    g_signal_handlers_disconnect_by_data(webkit_web_view_get_user_content_manager(window->view),
                                         window.get());
    g_signal_handlers_disconnect_by_data(window->view, window.get());
    gtk_widget_destroy(window->window);
  }
  windows_.clear();
  if (web_context_) {
    g_object_unref(web_context_);
    web_context_ = nullptr;
    // Let the windows and web processes go; bounded, as pages may keep timers running.
    for (int i = 0; i < 200 && gtk_events_pending(); ++i) gtk_main_iteration_do(FALSE);
  }
}

void GtkBackend::quit_loop() {
  {
    std::lock_guard lock(m_);
    quit_ = true;
  }
  // Tasks still queued are dropped, as for any task posted after this point.
  open_->store(false);
  if (in_main_) gtk_main_quit();
}

platform::Status GtkBackend::post(std::function<void()> task) {
  std::lock_guard lock(m_);
  if (quit_) return platform::make_error("the event loop has ended");
  g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new Posted{open_, std::move(task)}, drop_posted);
  return {};
}

void GtkBackend::create_window(const WindowConfig& config) {
  auto window = build_window(*this, web_context_, config, core_->context());
  windows_[config.label] = std::move(window);
}

bool GtkBackend::has_window(const std::string& label) {
  return windows_.count(label) > 0;
}

platform::Status GtkBackend::navigate(const std::string& label, const std::string& url) {
  auto it = windows_.find(label);
  if (it == windows_.end()) return platform::make_error("window " + label + " not found");
  webkit_web_view_load_uri(it->second->view, url.c_str());
  return {};
}

platform::Status GtkBackend::show(const std::string& label) {
  auto it = windows_.find(label);
  if (it == windows_.end()) return platform::make_error("window " + label + " not found");
  gtk_widget_show_all(it->second->window);
  return {};
}

platform::Status GtkBackend::set_focus(const std::string& label) {
  auto it = windows_.find(label);
  if (it == windows_.end()) return platform::make_error("window " + label + " not found");
  gtk_window_present(GTK_WINDOW(it->second->window));
  return {};
}

void GtkBackend::destroy_window(const std::string& label) {
  auto it = windows_.find(label);
  if (it == windows_.end()) return;
  // The "destroy" signal forgets the window and tells the core (window_gone).
  gtk_widget_destroy(it->second->window);
}

void GtkBackend::window_gone(Window* window) {
  const std::string label = window->label;
  g_signal_handlers_disconnect_by_data(webkit_web_view_get_user_content_manager(window->view),
                                       window);
  g_signal_handlers_disconnect_by_data(window->view, window);
  g_signal_handlers_disconnect_by_data(window->window, window);
  windows_.erase(label);
  core_->window_destroyed(label);
}

bool GtkBackend::shows_local_page(WebKitWebView* view) const {
  const char* uri = webkit_web_view_get_uri(view);
  return uri && core_->is_local_origin(uri);
}

void GtkBackend::evaluate(WebKitWebView* view, const std::string& script) {
  webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
}

void GtkBackend::emit_to_pages(const std::string& event, const std::string& payload_json) {
  auto script = bridge_event_script(event, payload_json);
  if (!script) return;
  (void)post([this, script = std::move(*script)] {
    // Only the shell's own pages have the bridge, and only they may see events.
    for (auto& [label, window] : windows_) {
      if (shows_local_page(window->view)) evaluate(window->view, script);
    }
  });
}

}  // namespace shell
