/*
 * Moves the main window onto the backend's splash page. open_splash_on_backend may run on any
 * thread: it checks the shutdown flag, builds the loopback address and posts a task to the main
 * thread. On the main thread, the shutdown flag is checked again and the Navigated flag stays
 * locked through navigation, so only the first successful navigation goes on to show and focus the
 * window. navigate_main parses the address and navigates the window named "main".
 */
#include "main/handover.h"

#include <string>

#include "main/paths.h"
#include "main/states.h"
#include "platform/url.h"

namespace launcher {

platform::Status open_splash_on_backend(const shell::AppHandle& app, uint16_t port) {
  if (app.state<ShutdownState>().flag.load()) return platform::make_error("cierre en curso");
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/__splash/";
  log_line("abriendo splash same-origin: " + url);
  // The task captures its own handle, so it does not depend on the caller's reference once posted.
  shell::AppHandle task_app = app;
  platform::Status posted =
      app.run_on_main_thread([task_app, url] { open_splash_on_main_thread(task_app, url); });
  if (!posted) {
    return platform::make_error("open_splash_on_backend: run_on_main_thread " + posted.error());
  }
  log_line("open_splash_on_backend: run_on_main_thread OK");
  return {};
}

void open_splash_on_main_thread(const shell::AppHandle& app, const std::string& url) {
  // Shutdown may begin between posting and running, so the flag is read again here.
  if (app.state<ShutdownState>().flag.load()) {
    log_line("open_splash_on_backend: cancelado por cierre");
    return;
  }
  // The lock is held until the navigation succeeds, so two posted tasks cannot both navigate; a
  // failed navigation leaves the flag false and a later task may try again.
  auto navigated = app.state<Navigated>().value.lock();
  if (*navigated) return;
  platform::Status nav = navigate_main(app, url);
  if (!nav) {
    log_line("open_splash_on_backend navigate: " + nav.error());
    return;
  }
  *navigated = true;
  navigated.unlock();
  auto window = app.get_window("main");
  if (!window) {
    log_line("open_splash_on_backend: ventana main no encontrada despues de navigate");
    return;
  }
  (void)window->show();
  (void)window->set_focus();
}

platform::Status navigate_main(const shell::AppHandle& app, const std::string& url) {
  auto parsed = platform::parse_absolute_url(url);
  if (!parsed) return platform::make_error("URL invalida: " + parsed.error());
  auto window = app.get_window("main");
  if (!window) return platform::make_error("ventana main no encontrada");
  platform::Status nav = window->navigate(*parsed);
  if (!nav) return platform::make_error("navigate fallo: " + nav.error());
  log_line("WebView navigate OK -> " + url);
  return {};
}

}  // namespace launcher
