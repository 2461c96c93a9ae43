#pragma once
// The shell without a display, for tests: the main-thread loop is a task queue; windows are
// records; navigations, shows, focuses and events to pages are recorded; a test fires close
// requests and page commands as the real window would.
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "shell/backend.h"
#include "shell/core.h"

namespace shell {

class HeadlessBackend : public Backend {
 public:
  struct Window {
    std::string url;
    int shows = 0;
    int focuses = 0;
  };

  void run_loop(Core& core) override;
  void quit_loop() override;
  platform::Status post(std::function<void()> task) override;
  bool has_window(const std::string& label) override;
  platform::Status navigate(const std::string& label, const std::string& url) override;
  platform::Status show(const std::string& label) override;
  platform::Status set_focus(const std::string& label) override;
  void destroy_window(const std::string& label) override;
  void emit_to_pages(const std::string& event, const std::string& payload_json) override;

  // ---- for tests, any thread ----
  // The user clicks the window's close button.
  void request_close(const std::string& label);
  // A page of the window invokes a command; the answer comes from the main thread. The page's
  // address is the window's current one.
  std::future<CommandResult> invoke(const std::string& label, const std::string& command,
                                    nlohmann::json args = nlohmann::json::object());
  // Runs the function on the main thread and waits for it.
  void run_on_main_and_wait(std::function<void()> fn);

  std::vector<std::pair<std::string, std::string>> navigations() const;  // (label, url)
  std::vector<std::pair<std::string, std::string>> emitted() const;      // (event, payload)
  std::optional<Window> window(const std::string& label) const;
  bool loop_running() const;

 private:
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  bool running_ = false;
  bool ended_ = false;
  bool quit_ = false;
  Core* core_ = nullptr;
  std::map<std::string, Window> windows_;
  std::vector<std::pair<std::string, std::string>> navigations_;
  std::vector<std::pair<std::string, std::string>> emitted_;
};

std::unique_ptr<Backend> make_headless_backend();

}  // namespace shell
