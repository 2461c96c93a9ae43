#pragma once
// The GTK-free heart of the shell: states, handlers, listeners, and the order of setup, run events
// and exit. Backends call the core's loop_* and window_* entry points on the main thread.
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "shell/backend.h"
#include "shell/context.h"
#include "shell/state.h"

namespace shell {

class AppHandle;
struct RunEvent;
using CommandResult = platform::Result<std::string>;

// A command request from a page, as the bridge receives it.
struct Invoke {
  std::string window_label;
  std::string page_url;  // the web view's current address when the message arrived
  std::string command;   // launcher command, or "plugin:<group>|<command>" for built-ins
  nlohmann::json args = nlohmann::json::object();
};

class Core : public std::enable_shared_from_this<Core> {
 public:
  StateRegistry& states() { return states_; }
  const Context& context() const { return context_; }
  Backend& backend() { return *backend_; }

  // ---- called by backends, main thread ----
  // The loop is ready and the windows exist: runs the setup hook, then delivers Ready.
  void loop_ready();
  // A window is asked to close. Delivers WindowCloseRequested; unless prevented, the backend
  // destroys the window. Answers whether the close goes ahead.
  bool window_close_requested(const std::string& label);
  void window_destroyed(const std::string& label);
  // A command from a page; answers JSON text or an error text.
  CommandResult invoke(const Invoke& request);
  // Whether the address is one the shell serves itself (the local origin of the asset table).
  bool is_local_origin(const std::string& url) const;

  // ---- used by the application handle ----
  void request_exit(int code);
  platform::Status emit(const std::string& event, const std::string& payload_json);
  int listen(const std::string& event, std::function<void(const std::string&)> fn);
  void unlisten(int id);
  const std::string& sidecar_dir() const { return sidecar_dir_; }

  // ---- set up by the builder ----
  void set_context(Context context) { context_ = std::move(context); }
  void set_backend(std::unique_ptr<Backend> backend) { backend_ = std::move(backend); }
  void set_handlers(std::function<std::optional<CommandResult>(const AppHandle&, const std::string&,
                                                               const nlohmann::json&)>
                        commands,
                    std::function<platform::Status(const AppHandle&)> setup);
  void set_sidecar_dir(std::string dir) { sidecar_dir_ = std::move(dir); }
  void set_shell_plugin(bool on) { shell_plugin_ = on; }
  bool shell_plugin() const { return shell_plugin_; }
  // Runs the loop until it ends; returns the exit code.
  int run(std::function<void(const AppHandle&, RunEvent&)> on_event);

 private:
  void dispatch(RunEvent& event);

  StateRegistry states_;
  Context context_;
  std::unique_ptr<Backend> backend_;
  std::function<std::optional<CommandResult>(const AppHandle&, const std::string&,
                                             const nlohmann::json&)>
      commands_;
  std::function<platform::Status(const AppHandle&)> setup_;
  std::function<void(const AppHandle&, RunEvent&)> on_event_;
  std::string sidecar_dir_;
  bool shell_plugin_ = false;
  std::atomic<bool> exiting_{false};
  int exit_code_ = 0;

  std::mutex listeners_m_;
  int next_listener_ = 1;
  std::map<int, std::pair<std::string, std::function<void(const std::string&)>>> listeners_;
};

}  // namespace shell
