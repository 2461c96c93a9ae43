#include "main/handover.h"

#include <cctype>
#include <string>

#include "main/paths.h"
#include "main/states.h"

namespace launcher {

namespace {
// Accepts an absolute URL: a scheme, then ":" and the rest; for the web schemes a host is required.
platform::Status parse_absolute_url(const std::string& text) {
  auto colon = text.find(':');
  if (colon == std::string::npos || colon == 0) {
    return platform::make_error("relative URL without a base");
  }
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!alpha(text[0])) return platform::make_error("relative URL without a base");
  for (std::size_t i = 1; i < colon; ++i) {
    char c = text[i];
    if (!(alpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')) {
      return platform::make_error("relative URL without a base");
    }
  }
  std::string scheme = text.substr(0, colon);
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme == "http" || scheme == "https") {
    std::string rest = text.substr(colon + 1);
    std::size_t i = 0;
    while (i < rest.size() && (rest[i] == '/' || rest[i] == '\\')) ++i;
    std::size_t end = rest.find_first_of("/?#\\", i);
    std::string authority = rest.substr(i, end == std::string::npos ? std::string::npos : end - i);
    auto at = authority.rfind('@');
    if (at != std::string::npos) authority = authority.substr(at + 1);
    std::string host = authority, port;
    auto pc = authority.rfind(':');
    if (pc != std::string::npos && authority.find(']', pc) == std::string::npos) {
      host = authority.substr(0, pc);
      port = authority.substr(pc + 1);
    }
    if (host.empty()) return platform::make_error("empty host");
    if (!port.empty()) {
      if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
          std::stoul(port) > 65535) {
        return platform::make_error("invalid port number");
      }
    }
  }
  return {};
}
}  // namespace

platform::Status open_splash_on_backend(const shell::AppHandle& app, uint16_t port) {
  if (app.state<ShutdownState>().flag.load()) return platform::make_error("cierre en curso");
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/__splash/";
  log_line("abriendo splash same-origin: " + url);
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
  if (app.state<ShutdownState>().flag.load()) {
    log_line("open_splash_on_backend: cancelado por cierre");
    return;
  }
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
  platform::Status parsed = parse_absolute_url(url);
  if (!parsed) return platform::make_error("URL invalida: " + parsed.error());
  auto window = app.get_window("main");
  if (!window) return platform::make_error("ventana main no encontrada");
  platform::Status nav = window->navigate(url);
  if (!nav) return platform::make_error("navigate fallo: " + nav.error());
  log_line("WebView navigate OK -> " + url);
  return {};
}

}  // namespace launcher
