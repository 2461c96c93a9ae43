/*
 * Runs the backend without a display. One thread sits in run_loop, taking tasks from a queue
 * guarded by the single mutex m_ until quit_loop. Other threads post tasks and read the recorded
 * windows, navigations and events. Windows come from the context's window list entries marked
 * create, each starting at the local origin plus its url. The test helpers request_close, invoke
 * and run_on_main_and_wait work by posting tasks, so they act on the loop thread in posting order
 * and use core_, which run_loop sets.
 */
#include "shell/headless.h"

namespace shell {

std::unique_ptr<Backend> make_headless_backend() {
  return std::make_unique<HeadlessBackend>();
}

void HeadlessBackend::run_loop(Core& core) {
  {
    std::lock_guard lock(m_);
    // core_ is set under the lock before loop_ready, so any task posted from then on finds it.
    core_ = &core;
    running_ = true;
    for (const auto& w : core.context().windows) {
      if (!w.create) continue;
      windows_[w.label].url = std::string(kLocalOrigin) + "/" + w.url;
    }
  }
  core.loop_ready();
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(m_);
      cv_.wait(lock, [&] { return quit_ || !tasks_.empty(); });
      // Quit wins even when tasks are still queued; those tasks never run and are cleared below.
      if (quit_) break;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    task();
  }
  // ended_ makes every later post fail, so nothing can be queued behind a loop that has stopped.
  std::lock_guard lock(m_);
  running_ = false;
  ended_ = true;
  tasks_.clear();
}

void HeadlessBackend::quit_loop() {
  std::lock_guard lock(m_);
  quit_ = true;
  cv_.notify_all();
}

platform::Status HeadlessBackend::post(std::function<void()> task) {
  std::lock_guard lock(m_);
  // Once quit is requested, posting fails at once rather than queuing a task that would never run.
  if (ended_ || quit_) return platform::make_error("the event loop has ended");
  tasks_.push_back(std::move(task));
  cv_.notify_all();
  return {};
}

bool HeadlessBackend::has_window(const std::string& label) {
  std::lock_guard lock(m_);
  return windows_.count(label) > 0;
}

platform::Status HeadlessBackend::navigate(const std::string& label, const std::string& url) {
  std::lock_guard lock(m_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return platform::make_error("window not found");
  it->second.url = url;
  navigations_.emplace_back(label, url);
  return {};
}

platform::Status HeadlessBackend::show(const std::string& label) {
  std::lock_guard lock(m_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return platform::make_error("window not found");
  ++it->second.shows;
  return {};
}

platform::Status HeadlessBackend::set_focus(const std::string& label) {
  std::lock_guard lock(m_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return platform::make_error("window not found");
  ++it->second.focuses;
  return {};
}

void HeadlessBackend::destroy_window(const std::string& label) {
  Core* core;
  {
    std::lock_guard lock(m_);
    // An unknown label is ignored, so the core hears window_destroyed only for a window that
    // existed. It is called outside the lock, so a core that calls back into the backend does not
    // deadlock on m_.
    if (!windows_.erase(label)) return;
    core = core_;
  }
  core->window_destroyed(label);
}

void HeadlessBackend::emit_to_pages(const std::string& event, const std::string& payload_json) {
  std::lock_guard lock(m_);
  emitted_.emplace_back(event, payload_json);
}

void HeadlessBackend::request_close(const std::string& label) {
  (void)post([this, label] {
    Core* core;
    {
      std::lock_guard lock(m_);
      // The window may be gone by the time the task runs; the close request is then dropped.
      if (!windows_.count(label)) return;
      core = core_;
    }
    core->window_close_requested(label);
  });
}

std::future<CommandResult> HeadlessBackend::invoke(const std::string& label,
                                                   const std::string& command,
                                                   nlohmann::json args) {
  auto promise = std::make_shared<std::promise<CommandResult>>();
  auto future = promise->get_future();
  platform::Status posted = post([this, promise, label, command, args] {
    Invoke request;
    request.window_label = label;
    request.command = command;
    request.args = args;
    Core* core;
    {
      std::lock_guard lock(m_);
      auto it = windows_.find(label);
      // The page address is read when the task runs, so a navigation recorded earlier is seen. An
      // unknown label leaves page_url unset.
      if (it != windows_.end()) request.page_url = it->second.url;
      core = core_;
    }
    promise->set_value(core->invoke(request));
  });
  // When the loop has ended, the future is fulfilled at once with the posting error instead of
  // never becoming ready.
  if (!posted) promise->set_value(platform::make_error(posted.error()));
  return future;
}

void HeadlessBackend::run_on_main_and_wait(std::function<void()> fn) {
  auto done = std::make_shared<std::promise<void>>();
  auto f = done->get_future();
  if (!post([fn, done] {
        fn();
        done->set_value();
      })) {
    // If posting fails, fn never runs and the call returns without waiting.
    return;
  }
  f.wait();
}

// A copy is returned under the lock, so callers can read it while the loop keeps recording.
std::vector<std::pair<std::string, std::string>> HeadlessBackend::navigations() const {
  std::lock_guard lock(m_);
  return navigations_;
}

std::vector<std::pair<std::string, std::string>> HeadlessBackend::emitted() const {
  std::lock_guard lock(m_);
  return emitted_;
}

std::optional<HeadlessBackend::Window> HeadlessBackend::window(const std::string& label) const {
  std::lock_guard lock(m_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::nullopt;
  return it->second;
}

bool HeadlessBackend::loop_running() const {
  std::lock_guard lock(m_);
  return running_;
}

}  // namespace shell
