// The reference: a minimal WebKitGTK program that opens a window and loads one local page, which
// calls the host through a script message handler as soon as its script runs.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "elapsed.h"

namespace {

constexpr char kPage[] =
    "<!doctype html><html><head><meta charset='utf-8'><title>min</title></head><body>"
    "<p>min</p><script>window.webkit.messageHandlers.bench.postMessage('ready');</script>"
    "</body></html>";

void on_message(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer) {
  bench::report_and_exit();
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect(content, "script-message-received::bench", G_CALLBACK(on_message), nullptr);
  webkit_user_content_manager_register_script_message_handler(content, "bench");
  GtkWidget* view = webkit_web_view_new_with_user_content_manager(content);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 840);
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), kPage, "file:///");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
