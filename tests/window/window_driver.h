#pragma once
// Runs an application on the real window (GTK + WebKitGTK) for a test: the loop on the calling
// thread, the test's steps on a worker thread that reaches the window through the main thread.
// Every run has a time limit, so a hung window fails the test instead of hanging the run.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <functional>
#include <future>
#include <nlohmann/json.hpp>
#include <string>

#include "platform/result.h"
#include "shell/app.h"
#include "support/bounds.h"

namespace window_test {

class WindowRun {
 public:
  explicit WindowRun(shell::AppHandle app) : app_(std::move(app)) {}
  const shell::AppHandle& app() const { return app_; }

  // Runs fn on the main thread and waits for its result. A main thread that does not run it
  // within the tests' wait bound is stuck: the test fails and the process ends (fn may hold
  // references to the steps' frame, so the steps cannot go on without it).
  template <class F>
  auto on_main(F fn) -> decltype(fn()) {
    using R = decltype(fn());
    auto promise = std::make_shared<std::promise<R>>();
    auto future = promise->get_future();
    platform::Status posted = app_.run_on_main_thread([promise, fn]() mutable {
      if constexpr (std::is_void_v<R>) {
        fn();
        promise->set_value();
      } else {
        promise->set_value(fn());
      }
    });
    if (!posted) throw std::runtime_error("the loop took no task: " + posted.error());
    return testing_support::value_within(std::move(future), "a task on the main thread");
  }

  // Runs `body` as an async function in the page of the main window and answers its value as
  // JSON text, or the error (a JS exception or a time-out).
  platform::Result<std::string> js(const std::string& body,
                                   std::chrono::seconds limit = std::chrono::seconds(30));
  // Polls the expression in the page until it is true; false after the limit.
  bool wait_js(const std::string& expression,
               std::chrono::seconds limit = std::chrono::seconds(30));
  // The page's address, as the web view reports it.
  std::string uri();

  // Main thread only: the top-level window and its web view.
  static GtkWindow* gtk_window();
  static WebKitWebView* web_view();

 private:
  shell::AppHandle app_;
};

struct RunOptions {
  shell::Context context;
  shell::CommandHandler commands;
  shell::RunEventHandler on_event;
  // The whole run's bound, over every wait of its own: a loaded machine with the sanitizers has
  // taken some 80 s for the longest run.
  std::chrono::seconds limit = std::chrono::seconds(240);
};

// Builds the application on the GTK backend, runs `steps` on a worker thread while the loop runs,
// asks the loop to exit when they end, and answers the loop's exit code. A run over its time
// limit fails the test and ends the process.
int run_window(RunOptions options, std::function<void(WindowRun&)> steps);

}  // namespace window_test
