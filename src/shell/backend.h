#pragma once
// What a shell implementation provides to the core: the loop on the main thread, windows and the
// pages in them. The core (core.h) sequences setup, run events and exit on top of these hooks.
#include <functional>
#include <memory>
#include <string>

#include "platform/result.h"
#include "shell/context.h"

namespace shell {

class Core;

// Pages served by the shell itself (the asset table) live at this origin.
inline constexpr const char* kLocalOrigin = "quimbrel://localhost";

class Backend {
 public:
  virtual ~Backend() = default;

  // Runs the loop on the calling thread until quit_loop. When the loop is ready it creates the
  // windows of the context (their `create` flag set) and calls core.loop_ready().
  virtual void run_loop(Core& core) = 0;
  // Ends run_loop; called on the main thread.
  virtual void quit_loop() = 0;
  // Queues a task for the main thread, from any thread. An error once the loop has ended.
  virtual platform::Status post(std::function<void()> task) = 0;

  // Window operations, main thread only.
  virtual bool has_window(const std::string& label) = 0;
  virtual platform::Status navigate(const std::string& label, const std::string& url) = 0;
  virtual platform::Status show(const std::string& label) = 0;
  virtual platform::Status set_focus(const std::string& label) = 0;
  // Closes the window for good (after a close request that was not prevented).
  virtual void destroy_window(const std::string& label) = 0;

  // Delivers an event to every page of every window; any thread.
  virtual void emit_to_pages(const std::string& event, const std::string& payload_json) = 0;
};

// The real window (GTK 3 + WebKitGTK), from the GTK shell library.
std::unique_ptr<Backend> make_gtk_backend();

}  // namespace shell
