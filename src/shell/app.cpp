/*
 * Gives the handles and the builder their behaviour over one shared Core. WindowHandle and
 * AppHandle hold the same shared Core and pass each call to it or to its backend. Builder gathers
 * the shell-plugin flag, the sidecar folder, managed state, the command handler and the setup
 * hook, and build gives them to Core along with the context and backend.
 */
#include "shell/app.h"

#include <thread>

#include "platform/fs.h"

namespace shell {

platform::Status WindowHandle::navigate(const std::string& url) const {
  return core_->backend().navigate(label_, url);
}
platform::Status WindowHandle::show() const {
  return core_->backend().show(label_);
}
platform::Status WindowHandle::set_focus() const {
  return core_->backend().set_focus(label_);
}

platform::Status AppHandle::emit(const std::string& event, const std::string& payload_json) const {
  return core_->emit(event, payload_json);
}

int AppHandle::listen(const std::string& event, std::function<void(const std::string&)> fn) const {
  return core_->listen(event, std::move(fn));
}

void AppHandle::unlisten(int id) const {
  core_->unlisten(id);
}

platform::Status AppHandle::run_on_main_thread(std::function<void()> task) const {
  return core_->backend().post(std::move(task));
}

// Each task gets its own detached thread, which nothing waits for or joins.
void AppHandle::spawn_async(std::function<void()> task) const {
  std::thread(std::move(task)).detach();
}

// A handle is made only for a label the backend knows at the time of the call.
std::optional<WindowHandle> AppHandle::get_window(const std::string& label) const {
  if (!core_->backend().has_window(label)) return std::nullopt;
  return WindowHandle(core_, label);
}

void AppHandle::exit(int code) const {
  core_->request_exit(code);
}

platform::Result<SidecarCommand> AppHandle::sidecar(const std::string& name) const {
  std::filesystem::path dir = core_->sidecar_dir();
  // An empty folder means none was set, so the running executable's folder is used; if that cannot
  // be found, its error text is returned.
  if (dir.empty()) {
    auto exe = platform::current_exe();
    if (!exe) return platform::make_error(exe.error());
    dir = exe->parent_path();
  }
  return SidecarCommand(sidecar_path(dir, name));
}

const Context& AppHandle::context() const {
  return core_->context();
}

int App::run(RunEventHandler on_event) {
  return core_->run(std::move(on_event));
}

// Core exists from the start, so manage and states() can register state before build.
Builder::Builder() : core_(std::make_shared<Core>()) {}

Builder& Builder::plugin_shell() {
  core_->set_shell_plugin(true);
  return *this;
}

Builder& Builder::invoke_handler(CommandHandler handler) {
  handler_ = std::move(handler);
  return *this;
}

Builder& Builder::setup(SetupHook hook) {
  setup_ = std::move(hook);
  return *this;
}

Builder& Builder::sidecar_dir(std::string dir) {
  core_->set_sidecar_dir(std::move(dir));
  return *this;
}

StateRegistry& Builder::states() {
  return core_->states();
}

platform::Result<App> Builder::build(Context context, std::unique_ptr<Backend> backend) {
  // Both checks run before Core is touched, so a failed build leaves it unchanged.
  if (!backend)
    return platform::make_error("no se pudo abrir el sistema de ventanas (¿sin pantalla?)");
  if (context.windows.empty()) return platform::make_error("the context lists no window");
  core_->set_context(std::move(context));
  core_->set_backend(std::move(backend));
  // The handler and hook are moved out, so a second build would pass empty ones.
  core_->set_handlers(std::move(handler_), std::move(setup_));
  return App(core_);
}

}  // namespace shell
