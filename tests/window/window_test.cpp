// The real window under Xvfb: its shape, the pages served from the compiled-in table, the page
// bridge and its limits. Each case runs in a process and on an X server of its own.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "context/context.h"
#include "platform/clock.h"
#include "window_driver.h"

namespace {

using nlohmann::json;
using window_test::RunOptions;
using window_test::WindowRun;

constexpr char kStatus[] =
    R"({"phase":"engine","message":"Descargando el motor de IA","percent":40,"backendUrl":null,)"
    R"("canContinue":false,"ollamaDone":false,"backendError":null})";

// Launcher-style commands for the pages, counting what reaches them.
struct Commands {
  std::mutex m;
  std::vector<std::string> calls;

  shell::CommandHandler handler() {
    return [this](const shell::AppHandle&, const std::string& command,
                  const json& args) -> std::optional<shell::CommandResult> {
      {
        std::lock_guard lock(m);
        calls.push_back(command);
      }
      if (command == "current_status") return shell::CommandResult(std::string(kStatus));
      if (command == "echo") return shell::CommandResult(args.dump());
      if (command == "navigate_to_backend") return platform::make_error("cierre en curso");
      return std::nullopt;
    };
  }
  size_t count(const std::string& command) {
    std::lock_guard lock(m);
    return std::count(calls.begin(), calls.end(), command);
  }
};

// The page's value of a JS expression, as JSON text ("error: ..." when the script failed).
std::string eval(WindowRun& run, const std::string& expression) {
  auto value = run.js("return (" + expression + ");");
  return value ? *value : "error: " + value.error();
}

std::pair<int, int> size_of(WindowRun& run) {
  return run.on_main([] {
    int w = 0, h = 0;
    gtk_window_get_size(WindowRun::gtk_window(), &w, &h);
    return std::make_pair(w, h);
  });
}

// Asks for a new size and waits until the window has settled on one.
std::pair<int, int> resize(WindowRun& run, int w, int h) {
  run.on_main([w, h] { gtk_window_resize(WindowRun::gtk_window(), w, h); });
  auto last = size_of(run);
  for (int i = 0; i < 30; ++i) {
    platform::sleep_ms(100);
    auto now = size_of(run);
    if (now == last && i >= 5) break;
    last = now;
  }
  return last;
}

// The start page has loaded (the web view begins on an empty document of its own).
bool wait_loaded(WindowRun& run) {
  return run.wait_js(
      "location.href === 'quimbrel://localhost/index.html' && document.readyState === 'complete'");
}

TEST(Window, OpensCentredAtItsSizeWithTheProductTitleAndIcon) {
  RunOptions options{context::build_flormeta_context()};
  const shell::Icon icon = options.context.default_icon;
  // The window exists by the time the loop announces itself ready.
  std::atomic<bool> window_at_ready{false};
  std::atomic<bool> ready_seen{false};
  options.on_event = [&](const shell::AppHandle& app, shell::RunEvent& event) {
    if (event.kind == shell::RunEventKind::Ready) {
      window_at_ready = app.get_window("main").has_value();
      ready_seen = true;
    }
  };
  window_test::run_window(std::move(options), [&](WindowRun& run) {
    // The steps may begin while the Ready event is still on its way.
    for (int i = 0; i < 300 && !ready_seen; ++i) platform::sleep_ms(100);
    ASSERT_TRUE(ready_seen);
    EXPECT_TRUE(window_at_ready);
    ASSERT_TRUE(wait_loaded(run));
    run.on_main([&] {
      GtkWindow* window = WindowRun::gtk_window();
      ASSERT_NE(window, nullptr);
      EXPECT_STREQ(gtk_window_get_title(window), "Flormeta");
      EXPECT_TRUE(gtk_window_get_resizable(window));
      EXPECT_TRUE(gtk_window_get_decorated(window));
      GdkRectangle screen;
      gdk_monitor_get_geometry(gdk_display_get_primary_monitor(gdk_display_get_default()), &screen);
      int x = 0, y = 0;
      gtk_window_get_position(window, &x, &y);
      EXPECT_NEAR(x, (screen.width - 1280) / 2, 2);
      EXPECT_NEAR(y, (screen.height - 840) / 2, 2);

      GList* icons = gtk_window_get_default_icon_list();
      ASSERT_EQ(g_list_length(icons), 1u);
      auto* pixbuf = GDK_PIXBUF(icons->data);
      EXPECT_EQ(gdk_pixbuf_get_width(pixbuf), 32);
      EXPECT_EQ(gdk_pixbuf_get_height(pixbuf), 32);
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(gdk_pixbuf_read_pixels(pixbuf)), 4),
                icon.rgba.substr(0, 4));
      g_list_free(icons);
    });
    EXPECT_EQ(size_of(run), std::make_pair(1280, 840));
    // Never smaller than 960 x 640; no upper bound.
    EXPECT_EQ(resize(run, 300, 200), std::make_pair(960, 640));
    EXPECT_EQ(resize(run, 1800, 1000), std::make_pair(1800, 1000));
  });
}

TEST(Window, StartPageComesFromTheCompressedTableWithAllItsReferences) {
  Commands commands;
  RunOptions options{context::build_flormeta_context(), commands.handler()};
  window_test::run_window(std::move(options), [&](WindowRun& run) {
    ASSERT_TRUE(wait_loaded(run));
    EXPECT_EQ(run.uri(), "quimbrel://localhost/index.html");
    EXPECT_EQ(eval(run, "document.title"), "\"Flormeta\"");
    // Style sheets applied in order (the accent sheet wins), images decoded.
    const std::string linked = "Array.from(document.styleSheets).filter(s => s.href)";
    EXPECT_EQ(eval(run, linked + ".map(s => s.href)"),
              R"(["quimbrel://localhost/xqo-theme.css","quimbrel://localhost/accent.css"])");
    EXPECT_EQ(eval(run, linked + ".every(s => s.cssRules.length > 0)"), "true");
    EXPECT_EQ(eval(run,
                   "getComputedStyle(document.documentElement)"
                   ".getPropertyValue('--xqo-accent').trim()"),
              "\"#00D53A\"");
    EXPECT_TRUE(
        run.wait_js("Array.from(document.images).every(i => i.complete && i.naturalWidth > 0)"));
    // Every relative reference resolves at the shell's origin, with its content type.
    auto served = run.js(R"(
      const refs = Array.from(document.querySelectorAll('[href],[src]'))
          .map(e => e.getAttribute('href') || e.getAttribute('src'));
      const out = {};
      for (const ref of refs) {
        const r = await fetch(ref);
        out[ref] = r.status + ' ' + r.headers.get('content-type');
      }
      const missing = await fetch('missing.css');
      out['missing.css'] = String(missing.status);
      return out;)");
    ASSERT_TRUE(served) << served.error();
    const json got = json::parse(*served);
    EXPECT_EQ(got["favicon.ico"], "200 image/x-icon");
    EXPECT_EQ(got["xqo-theme.css"], "200 text/css");
    EXPECT_EQ(got["accent.css"], "200 text/css");
    EXPECT_EQ(got["splash-logo.png"], "200 image/png");
    EXPECT_EQ(got["missing.css"], "404");
    EXPECT_EQ(got.size(), 5u) << *served;

    // No content security policy: the page's inline styles apply and its inline script runs,
    // reading the status through the bridge; a status event updates it.
    EXPECT_EQ(eval(run, "getComputedStyle(document.querySelector('.brand')).fontWeight"),
              "\"800\"");
    EXPECT_TRUE(run.wait_js(
        "document.getElementById('status').textContent === 'Descargando el motor de IA'"));
    EXPECT_EQ(eval(run, "document.getElementById('pct').textContent"), "\"40%\"");
    EXPECT_GE(commands.count("current_status"), 1u);
    run.app().emit("status", R"({"phase":"models","message":"Descargando modelos","percent":75})");
    EXPECT_TRUE(
        run.wait_js("document.getElementById('status').textContent === 'Descargando modelos' && "
                    "document.getElementById('pct').textContent === '75%'"));
  });
}

TEST(Window, PromisesSettleWithTheCommandsAnswerOrErrorText) {
  Commands commands;
  RunOptions options{context::build_flormeta_context(), commands.handler()};
  window_test::run_window(std::move(options), [&](WindowRun& run) {
    ASSERT_TRUE(wait_loaded(run));
    const std::string invoke = "window.__QUIMBREL__.core.invoke";
    EXPECT_EQ(eval(run, "await " + invoke + "('echo', {a: [1, 'dos'], b: null})"),
              R"({"a":[1,"dos"],"b":null})");
    EXPECT_EQ(json::parse(eval(run, "await " + invoke + "('current_status')")),
              json::parse(kStatus));
    const std::string rejection = ".then(() => 'resolved', e => e)";
    EXPECT_EQ(eval(run, invoke + "('navigate_to_backend')" + rejection), "\"cierre en curso\"");
    EXPECT_EQ(eval(run, invoke + "('nope')" + rejection), "\"command nope not found\"");
    EXPECT_EQ(eval(run, "await " + invoke + "('plugin:app|name')"), "\"Flormeta\"");
  });
}

TEST(Window, BuiltinCommandsOutsideThePermissionSetAreRefused) {
  RunOptions options{context::build_flormeta_context()};
  window_test::run_window(std::move(options), [&](WindowRun& run) {
    ASSERT_TRUE(wait_loaded(run));
    const std::string rejection = ".then(() => 'resolved', e => e)";
    EXPECT_EQ(
        eval(run, "window.__QUIMBREL__.core.invoke('plugin:shell|open', {path: '/'})" + rejection),
        "\"plugin:shell|open not allowed: no permission of window main grants it\"");
    EXPECT_EQ(eval(run, "window.__QUIMBREL__.core.invoke('plugin:window|close')" + rejection),
              "\"plugin:window|close not allowed: no permission of window main grants it\"");
    EXPECT_EQ(eval(run, "window.__QUIMBREL__.shell.spawn('sh', ['-c', 'true'])" + rejection),
              "\"command plugin:shell|spawn not allowed: program sh is outside the spawn scope\"");
    EXPECT_EQ(eval(run, "window.__QUIMBREL__.shell.spawn('backend', ['--x'], {sidecar: true})" +
                            rejection),
              "\"command plugin:shell|spawn not implemented\"");
  });
}

TEST(Window, EventListenersReceiveTheEventUntilUnlistened) {
  RunOptions options{context::build_flormeta_context()};
  window_test::run_window(std::move(options), [&](WindowRun& run) {
    ASSERT_TRUE(wait_loaded(run));
    ASSERT_EQ(eval(run, R"(await (async () => {
        window.got = [];
        window.stop = await window.__QUIMBREL__.event.listen('ping', e => window.got.push(e));
        return typeof window.stop; })())"),
              "\"function\"");
    run.app().emit("ping", R"({"n":1,"texto":"canción"})");
    ASSERT_TRUE(run.wait_js("window.got.length === 1"));
    const json first = json::parse(eval(run, "window.got[0]"));
    EXPECT_EQ(first["event"], "ping");
    EXPECT_TRUE(first["id"].is_number());
    EXPECT_EQ(first["payload"], json::parse(R"({"n":1,"texto":"canción"})"));
    EXPECT_EQ(eval(run, "await window.stop()"), "null");
    run.app().emit("ping", "2");
    run.app().emit("other", "3");
    platform::sleep_ms(500);
    EXPECT_EQ(eval(run, "window.got.length"), "1");
    // A name the shell does not accept is refused, and nothing is registered.
    EXPECT_EQ(eval(run,
                   "window.__QUIMBREL__.event.listen('a b', () => {})"
                   ".then(() => 'resolved', e => e)"),
              "\"command plugin:event|listen: invalid event name\"");
  });
}

TEST(Window, PagesOfAnotherOriginGetNoAnswerFromTheBridge) {
  httplib::Server server;
  server.Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("<!doctype html><title>otra</title><p>otra página</p>", "text/html");
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread serving([&] { server.listen_after_bind(); });

  Commands commands;
  RunOptions options{context::build_flormeta_context(), commands.handler()};
  window_test::run_window(std::move(options), [&](WindowRun& run) {
    ASSERT_TRUE(wait_loaded(run));
    // What a page would post if it had learnt the web view's token.
    auto token = run.js(R"(
      const channel = window.webkit.messageHandlers.quimbrel;
      const post = channel.postMessage;
      let seen = null;
      channel.postMessage = function (m) { seen = m; return post.call(channel, m); };
      await window.__QUIMBREL__.core.invoke('echo', {});
      channel.postMessage = post;
      return JSON.parse(seen).token;)");
    ASSERT_TRUE(token) << token.error();

    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
    ASSERT_TRUE(run.on_main([&] { return run.app().get_window("main")->navigate(url).ok(); }));
    ASSERT_TRUE(
        run.wait_js("location.href === '" + url + "' && document.readyState === 'complete'"));
    EXPECT_EQ(eval(run, "typeof window.__QUIMBREL__"), "\"undefined\"");

    const size_t echoes = commands.count("echo");
    auto forged = run.js(R"(
      window.answers = [];
      window.__QUIMBREL__ = {
        __settle: (id, ok, value) => window.answers.push(['settle', id, ok, value]),
        __dispatch: (event, payload) => window.answers.push(['event', event, payload]),
      };
      const channel = window.webkit.messageHandlers.quimbrel;
      for (const [id, cmd] of [[1, 'echo'], [2, 'current_status'], [3, 'plugin:app|name']]) {
        channel.postMessage(JSON.stringify({id, token: )" +
                         *token + R"(, cmd, args: {}}));
      }
      channel.postMessage(JSON.stringify({id: 4, token: 'guess', cmd: 'echo', args: {}}));
      return true;)");
    ASSERT_TRUE(forged) << forged.error();
    run.app().emit("status", kStatus);
    platform::sleep_ms(1500);
    EXPECT_EQ(eval(run, "window.answers"), "[]");
    EXPECT_EQ(commands.count("echo"), echoes);
  });
  server.stop();
  serving.join();
}

TEST(Window, DragAndDropFollowsTheProductSetting) {
  struct Case {
    shell::Context (*build)();
    bool takes_drops;
  };
  for (const Case& c : {Case{context::build_flormeta_context, true},
                        Case{context::build_brisvana_context, false}}) {
    RunOptions options{c.build()};
    const std::string product = options.context.product_name;
    window_test::run_window(std::move(options), [&](WindowRun& run) {
      ASSERT_TRUE(wait_loaded(run));
      const bool has_uri_target = run.on_main([] {
        GtkTargetList* targets = gtk_drag_dest_get_target_list(GTK_WIDGET(WindowRun::web_view()));
        guint info = 0;
        return targets &&
               gtk_target_list_find(targets, gdk_atom_intern_static_string("text/uri-list"), &info);
      });
      EXPECT_EQ(has_uri_target, c.takes_drops) << product;
    });
  }
}

TEST(Window, ClosingGoesThroughTheRunEventsAndCanBePrevented) {
  std::mutex m;
  std::vector<std::string> events;
  std::atomic<int> prevent{1};
  RunOptions options{context::build_flormeta_context()};
  options.on_event = [&](const shell::AppHandle&, shell::RunEvent& event) {
    std::lock_guard lock(m);
    switch (event.kind) {
      case shell::RunEventKind::WindowCloseRequested:
        events.push_back("close-requested " + event.label);
        if (prevent-- > 0) event.prevent();
        break;
      case shell::RunEventKind::WindowDestroyed:
        events.push_back("destroyed " + event.label);
        break;
      default:
        break;
    }
  };
  int code = window_test::run_window(std::move(options), [&](WindowRun& run) {
    ASSERT_TRUE(wait_loaded(run));
    auto close = [&] { run.on_main([] { gtk_window_close(WindowRun::gtk_window()); }); };
    close();
    platform::sleep_ms(300);
    EXPECT_TRUE(run.on_main([&] { return run.app().get_window("main").has_value(); }));
    close();
    for (int i = 0; i < 50 && run.on_main([&] { return WindowRun::gtk_window() != nullptr; });
         ++i) {
      platform::sleep_ms(100);
    }
    EXPECT_FALSE(run.on_main([&] { return run.app().get_window("main").has_value(); }));
  });
  EXPECT_EQ(code, 0);
  std::lock_guard lock(m);
  EXPECT_EQ(events, (std::vector<std::string>{"close-requested main", "close-requested main",
                                              "destroyed main"}));
}

}  // namespace
