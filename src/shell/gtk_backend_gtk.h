#pragma once
// The GTK 3 + WebKitGTK 4.1 implementation of the shell. Included by the *_gtk.cpp files only.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "shell/backend.h"
#include "shell/core.h"

namespace shell {

class GtkBackend final : public Backend {
 public:
  struct Window {
    GtkBackend* owner = nullptr;
    std::string label;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    std::string token;  // the bridge script's secret for this web view
  };

  GtkBackend();
  ~GtkBackend() override;

  void run_loop(Core& core) override;
  void quit_loop() override;
  platform::Status post(std::function<void()> task) override;
  bool has_window(const std::string& label) override;
  platform::Status navigate(const std::string& label, const std::string& url) override;
  platform::Status show(const std::string& label) override;
  platform::Status set_focus(const std::string& label) override;
  void destroy_window(const std::string& label) override;
  void emit_to_pages(const std::string& event, const std::string& payload_json) override;

  // ---- for the window and scheme files, main thread ----
  Core& core() { return *core_; }
  // Whether the web view currently shows a page of the shell's own origin.
  bool shows_local_page(WebKitWebView* view) const;
  void evaluate(WebKitWebView* view, const std::string& script);
  // The "destroy" signal of a window: forget it, then tell the core.
  void window_gone(Window* window);

 private:
  void create_window(const WindowConfig& config);
  void teardown();

  Core* core_ = nullptr;
  WebKitWebContext* web_context_ = nullptr;
  std::map<std::string, std::unique_ptr<Window>> windows_;
  bool in_main_ = false;

  std::mutex m_;
  bool quit_ = false;  // under m_
  // Shared with the queued tasks: false once the loop no longer runs them.
  std::shared_ptr<std::atomic<bool>> open_;
};

// Registers the quimbrel:// scheme on the web context, serving the context's asset table.
void register_asset_scheme(WebKitWebContext* web_context, GtkBackend& backend);

// Builds the window and its web view from the configuration; the caller owns the result.
std::unique_ptr<GtkBackend::Window> build_window(GtkBackend& backend, WebKitWebContext* web_context,
                                                 const WindowConfig& config,
                                                 const Context& context);

}  // namespace shell
