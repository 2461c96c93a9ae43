/*
 * Sequences the application's life on top of a backend. run stores the event callback and blocks
 * in the backend loop, which calls loop_ready (setup hook, then Ready). Once the loop returns, run
 * delivers Exit and returns the recorded exit code. Close and exit requests pass through run
 * events that handlers may prevent. Commands from pages go to built-ins or the application
 * handler, and emitted events go to native listeners and then to pages.
 */
#include "shell/core.h"

#include "shell/app.h"
#include "shell/builtin.h"
#include "shell/fatal.h"

namespace shell {

void Core::set_handlers(std::function<std::optional<CommandResult>(
                            const AppHandle&, const std::string&, const nlohmann::json&)>
                            commands,
                        std::function<platform::Status(const AppHandle&)> setup) {
  commands_ = std::move(commands);
  setup_ = std::move(setup);
}

int Core::run(std::function<void(const AppHandle&, RunEvent&)> on_event) {
  on_event_ = std::move(on_event);
  backend_->run_loop(*this);
  RunEvent exit{RunEventKind::Exit};
  dispatch(exit);
  // Stays 0 unless an accepted exit request stored another code.
  return exit_code_;
}

void Core::dispatch(RunEvent& event) {
  // shared_from_this requires that the Core is owned by a std::shared_ptr.
  if (on_event_) on_event_(AppHandle(shared_from_this()), event);
}

void Core::loop_ready() {
  if (setup_) {
    platform::Status s = setup_(AppHandle(shared_from_this()));
    // A failing setup ends the process at once, so Ready is never delivered.
    if (!s) fatal_end("error en el setup de la app de escritorio: " + s.error());
  }
  RunEvent ready{RunEventKind::Ready};
  dispatch(ready);
}

bool Core::window_close_requested(const std::string& label) {
  RunEvent event{RunEventKind::WindowCloseRequested, label};
  dispatch(event);
  // A prevented close leaves the window in place and answers false.
  if (event.prevented()) return false;
  backend_->destroy_window(label);
  return true;
}

void Core::window_destroyed(const std::string& label) {
  RunEvent event{RunEventKind::WindowDestroyed, label};
  dispatch(event);
}

void Core::request_exit(int code) {
  auto self = shared_from_this();
  // The exit runs as a main-thread task so that handlers see it in loop order.
  platform::Status posted = backend_->post([self, code] {
    // Once an exit has been accepted, further queued requests do nothing.
    if (self->exiting_.load()) return;
    RunEvent event{RunEventKind::ExitRequested};
    event.exit_code = code;
    self->dispatch(event);
    if (event.prevented()) return;
    self->exiting_ = true;
    self->exit_code_ = code;
    self->backend_->quit_loop();
  });
  (void)posted;  // a loop that has ended is already exiting
}

bool Core::is_local_origin(const std::string& url) const {
  const std::string origin = kLocalOrigin;
  if (url.compare(0, origin.size(), origin) != 0) return false;
  return url.size() == origin.size() || url[origin.size()] == '/';
}

CommandResult Core::invoke(const Invoke& request) {
  // Pages from any other origin (the backend's after the hand-over included) reach no command.
  if (!is_local_origin(request.page_url)) {
    return platform::make_error("command " + request.command +
                                " not allowed: the page is not served by the application");
  }
  if (request.command.rfind("plugin:", 0) == 0) return invoke_builtin(*this, request);
  if (commands_) {
    // An empty optional from the handler means the command is not the application's, which gives
    // "not found".
    if (auto answer = commands_(AppHandle(shared_from_this()), request.command, request.args)) {
      return std::move(*answer);
    }
  }
  return platform::make_error("command " + request.command + " not found");
}

platform::Status Core::emit(const std::string& event, const std::string& payload_json) {
  std::vector<std::function<void(const std::string&)>> targets;
  {
    std::lock_guard lock(listeners_m_);
    // Matching callbacks are copied under the lock and called after it is released, so a listener
    // may call listen or unlisten without deadlocking.
    for (auto& [id, entry] : listeners_) {
      if (entry.first == event) targets.push_back(entry.second);
    }
  }
  for (auto& fn : targets) fn(payload_json);
  backend_->emit_to_pages(event, payload_json);
  return {};
}

int Core::listen(const std::string& event, std::function<void(const std::string&)> fn) {
  std::lock_guard lock(listeners_m_);
  // Ids start at 1 and only increase, so an id is not reused after unlisten.
  int id = next_listener_++;
  listeners_.emplace(id, std::make_pair(event, std::move(fn)));
  return id;
}

void Core::unlisten(int id) {
  std::lock_guard lock(listeners_m_);
  listeners_.erase(id);
}

}  // namespace shell
