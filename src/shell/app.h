#pragma once
// The shell's application: managed state, the main-thread loop, run and window events, events
// to pages, commands from pages, and the sidecar facility. One interface, two implementations
// (GTK and headless), chosen when the application is built.
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "platform/result.h"
#include "shell/backend.h"
#include "shell/context.h"
#include "shell/sidecar.h"
#include "shell/state.h"

namespace shell {

class Core;
class Backend;

enum class RunEventKind {
  Ready,                 // the loop is ready (first event after the setup hook)
  ExitRequested,         // an exit was asked for; the handler may prevent it
  Exit,                  // the loop is ending; last event
  WindowCloseRequested,  // a window is asked to close; the handler may prevent it
  WindowDestroyed,       // a window is gone
};

struct RunEvent {
  explicit RunEvent(RunEventKind k, std::string l = {}) : kind(k), label(std::move(l)) {}
  RunEventKind kind;
  std::string label;             // window events: the window's label
  std::optional<int> exit_code;  // ExitRequested: the code asked for
  // For WindowCloseRequested and ExitRequested: keep the window open / the loop running.
  void prevent() { prevented_ = true; }
  bool prevented() const { return prevented_; }

 private:
  bool prevented_ = false;
};

class AppHandle;

class WindowHandle {
 public:
  const std::string& label() const { return label_; }
  // Main thread only. Navigation is carried out by the loop after this returns.
  platform::Status navigate(const std::string& url) const;
  platform::Status show() const;
  platform::Status set_focus() const;

 private:
  friend class AppHandle;
  WindowHandle(std::shared_ptr<Core> core, std::string label)
      : core_(std::move(core)), label_(std::move(label)) {}
  std::shared_ptr<Core> core_;
  std::string label_;
};

// A cheap, copyable handle to the application, usable from any thread.
class AppHandle {
 public:
  explicit AppHandle(std::shared_ptr<Core> core) : core_(std::move(core)) {}

  template <class T>
  T& state() const;
  template <class T>
  T* try_state() const;
  template <class T, class... Args>
  bool manage(Args&&... args) const;

  // Sends the event to every page and to every native listener. `payload_json` is JSON text.
  platform::Status emit(const std::string& event, const std::string& payload_json) const;
  // Native listeners (tests and the shell itself). Returns an id for unlisten.
  int listen(const std::string& event, std::function<void(const std::string& payload)> fn) const;
  void unlisten(int id) const;

  // Queues the task on the main thread; an error when the loop no longer takes tasks.
  platform::Status run_on_main_thread(std::function<void()> task) const;
  // Runs the task on the shell's asynchronous run time; not waited for.
  void spawn_async(std::function<void()> task) const;

  // Main thread only: the window with that label, if it exists.
  std::optional<WindowHandle> get_window(const std::string& label) const;

  // Asks the loop to end with this code: ExitRequested, then the loop stops, then Exit.
  void exit(int code) const;

  // The sidecar facility: a command for the program named `name` beside the executable.
  platform::Result<SidecarCommand> sidecar(const std::string& name) const;

  const Context& context() const;
  Core& core() const { return *core_; }

 private:
  std::shared_ptr<Core> core_;
};

// A command answer: JSON text on success, or the error text the page's promise rejects with.
using CommandResult = platform::Result<std::string>;
// Launcher commands. Returns nothing for a command it does not offer; the shell then answers
// with its own error.
using CommandHandler = std::function<std::optional<CommandResult>(
    const AppHandle&, const std::string& command, const nlohmann::json& args)>;
using SetupHook = std::function<platform::Status(const AppHandle&)>;
using RunEventHandler = std::function<void(const AppHandle&, RunEvent&)>;

class App {
 public:
  AppHandle handle() const { return AppHandle(core_); }
  // Runs the loop on the calling thread, which becomes the main thread; returns the exit code.
  int run(RunEventHandler on_event);

 private:
  friend class Builder;
  explicit App(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  std::shared_ptr<Core> core_;
};

class Builder {
 public:
  Builder();
  // The sidecar-process facility.
  Builder& plugin_shell();
  template <class T, class... Args>
  Builder& manage(Args&&... args);
  Builder& invoke_handler(CommandHandler handler);
  Builder& setup(SetupHook hook);
  // Where sidecars are looked for; the executable's own folder by default (tests change it).
  Builder& sidecar_dir(std::string dir);
  // Builds the application on the given implementation (make_gtk_backend, make_headless_backend).
  platform::Result<App> build(Context context, std::unique_ptr<Backend> backend);

  StateRegistry& states();

 private:
  std::shared_ptr<Core> core_;
  CommandHandler handler_;
  SetupHook setup_;
};

}  // namespace shell

#include "shell/core.h"

namespace shell {

template <class T>
T& AppHandle::state() const {
  return core_->states().get<T>();
}
template <class T>
T* AppHandle::try_state() const {
  return core_->states().try_get<T>();
}
template <class T, class... Args>
bool AppHandle::manage(Args&&... args) const {
  return core_->states().manage<T>(std::forward<Args>(args)...);
}
template <class T, class... Args>
Builder& Builder::manage(Args&&... args) {
  core_->states().manage<T>(std::forward<Args>(args)...);
  return *this;
}

}  // namespace shell
