/*
 * Runs a shell app with a GTK backend on the calling thread while a worker thread drives it, and a
 * watchdog thread ends the process if the loop outlives the run's limit. The worker waits for the
 * app's setup to hand over its handle, runs the steps through a WindowRun, and then exits the app
 * so the loop returns. WindowRun reaches the web view only through on_main, and js turns an
 * asynchronous WebKit call into a future with a time limit.
 */
#include "window_driver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/temp_dir.h"

namespace window_test {

namespace {

struct JsCall {
  std::promise<platform::Result<std::string>> done;
};

// Takes back ownership of the JsCall that js allocated, so the record is freed on every path
// through here. An undefined result becomes "null", and any other value becomes its JSON text.
void on_js_done(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<JsCall> call(static_cast<JsCall*>(data));
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source),
                                                                          result, &error);
  if (!value) {
    call->done.set_value(platform::make_error(error ? error->message : "no value"));
    if (error) g_error_free(error);
    return;
  }
  std::string text = "null";
  if (!jsc_value_is_undefined(value)) {
    char* json = jsc_value_to_json(value, 0);
    if (json) {
      text = json;
      g_free(json);
    }
  }
  g_object_unref(value);
  call->done.set_value(text);
}

}  // namespace

// Scans every toplevel and keeps the last one whose single child is a WebKit view; it returns null
// when none is found. It is called from inside on_main, like web_view.
GtkWindow* WindowRun::gtk_window() {
  GList* toplevels = gtk_window_list_toplevels();
  GtkWindow* found = nullptr;
  for (GList* l = toplevels; l; l = l->next) {
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(l->data));
    if (child && WEBKIT_IS_WEB_VIEW(child)) found = GTK_WINDOW(l->data);
  }
  g_list_free(toplevels);
  return found;
}

WebKitWebView* WindowRun::web_view() {
  GtkWindow* window = gtk_window();
  return window ? WEBKIT_WEB_VIEW(gtk_bin_get_child(GTK_BIN(window))) : nullptr;
}

// The record lives on the heap because on_js_done, not this frame, frees it once WebKit answers.
platform::Result<std::string> WindowRun::js(const std::string& body, std::chrono::seconds limit) {
  auto* call = new JsCall;
  auto future = call->done.get_future();
  // Runs on the loop's thread and reports false when there is no web view yet. In that case the
  // callback will never run, so the record is deleted here.
  bool started = on_main([call, body] {
    WebKitWebView* view = web_view();
    if (!view) return false;
    webkit_web_view_call_async_javascript_function(view, body.c_str(), -1, nullptr, nullptr,
                                                   nullptr, nullptr, on_js_done, call);
    return true;
  });
  if (!started) {
    delete call;
    return platform::make_error("no web view");
  }
  // A call that never finishes leaks its record; the run fails anyway.
  if (future.wait_for(limit) != std::future_status::ready) {
    return platform::make_error("script timed out");
  }
  return future.get();
}

// Polls the expression, forced to a boolean, until the script returns exactly "true". A script
// error or a timeout counts as not yet.
bool WindowRun::wait_js(const std::string& expression, std::chrono::seconds limit) {
  return testing_support::wait_until(
      [&] {
        // Each single attempt gets at most 10 s of its own, so one stuck call cannot take up the
        // whole limit.
        auto value = js("return !!(" + expression + ");", std::chrono::seconds(10));
        return value && *value == "true";
      },
      limit);
}

std::string WindowRun::uri() {
  return on_main([] {
    WebKitWebView* view = web_view();
    const char* uri = view ? webkit_web_view_get_uri(view) : nullptr;
    return std::string(uri ? uri : "");
  });
}

int run_window(RunOptions options, std::function<void(WindowRun&)> steps) {
  auto backend = shell::make_gtk_backend();
  if (!backend) {
    ADD_FAILURE() << "no display for the window";
    return -1;
  }
  shell::Builder builder;
  if (options.commands) builder.invoke_handler(options.commands);
  std::promise<shell::AppHandle> ready;
  auto ready_future = ready.get_future();
  // Fires once the loop is set up and hands the app handle to the worker.
  builder.setup([&ready](const shell::AppHandle& app) {
    ready.set_value(app);
    return platform::Status{};
  });
  auto app = builder.build(std::move(options.context), std::move(backend));
  if (!app) {
    ADD_FAILURE() << app.error();
    return -1;
  }

  std::atomic<bool> loop_ended{false};
  std::thread worker([&] {
    // Blocks until setup has run, so the steps never start before the window's loop.
    WindowRun run(testing_support::value_within(std::move(ready_future), "the loop's setup"));
    try {
      steps(run);
    } catch (const std::exception& e) {
      ADD_FAILURE() << "window steps: " << e.what();
    }
    // Exits the app whatever the steps did, even after an exception, so app->run returns and the
    // joins below finish.
    run.app().exit(0);
  });
  // The time limit: a hung window must not hang the test run.
  std::thread watchdog([&loop_ended, limit = options.limit] {
    if (!testing_support::wait_until([&] { return loop_ended.load(); }, limit))
      testing_support::end_hung("the window run's steps and loop", limit);
  });
  int code = app->run(options.on_event);
  // Set only after the loop has returned, so the watchdog measures the steps and the loop
  // together.
  loop_ended = true;
  worker.join();
  watchdog.join();
  return code;
}

}  // namespace window_test
