// The real window under Xvfb: its shape, the pages served from the compiled-in table, the page
// bridge and its limits. Each case runs in a process and on an X server of its own.
#include <glib/gstdio.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "context/context.h"
#include "platform/clock.h"
#include "support/https_server.h"
#include "support/temp_dir.h"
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

// Asks for a size; whether the window comes to the expected one (the X server answers a resize
// in its own time).
testing::AssertionResult resizes_to(WindowRun& run, std::pair<int, int> asked,
                                    std::pair<int, int> expected) {
  run.on_main([asked] { gtk_window_resize(WindowRun::gtk_window(), asked.first, asked.second); });
  std::pair<int, int> last;
  if (testing_support::wait_until([&] { return (last = size_of(run)) == expected; })) {
    return testing::AssertionSuccess();
  }
  return testing::AssertionFailure()
         << "asked for " << asked.first << "x" << asked.second << ", the window stays at "
         << last.first << "x" << last.second;
}

// The start page has loaded (the web view begins on an empty document of its own).
// The first page of a web view starts its processes, and a page of another origin may start new
// ones: on a loaded machine that alone has taken some 30 s, so these loads get a bound of their
// own.
constexpr std::chrono::seconds kPageLoadLimit{120};

bool wait_loaded(WindowRun& run) {
  return run.wait_js(
      "location.href === 'quimbrel://localhost/index.html' && document.readyState === 'complete'",
      kPageLoadLimit);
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
    ASSERT_TRUE(testing_support::wait_until([&] { return ready_seen.load(); })) << "no Ready event";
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
    EXPECT_TRUE(resizes_to(run, {300, 200}, {960, 640}));
    EXPECT_TRUE(resizes_to(run, {1800, 1000}, {1800, 1000}));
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
    // Compared as JSON values: an object's key order is not part of the answer.
    EXPECT_EQ(json::parse(eval(run, "await " + invoke + "('echo', {a: [1, 'dos'], b: null})")),
              json::parse(R"({"a":[1,"dos"],"b":null})"));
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
        window.barriers = 0;
        await window.__QUIMBREL__.event.listen('barrier', () => window.barriers++);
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
    // Events reach the page in the order they were emitted: once the last is there, the others
    // have come or never will.
    run.app().emit("barrier", "4");
    ASSERT_TRUE(run.wait_js("window.barriers === 1")) << "the last event never came";
    EXPECT_EQ(eval(run, "window.got.length"), "1");
    // A name the shell does not accept is refused, and nothing is registered.
    EXPECT_EQ(eval(run,
                   "window.__QUIMBREL__.event.listen('a b', () => {})"
                   ".then(() => 'resolved', e => e)"),
              "\"command plugin:event|listen: invalid event name\"");
  });
}

// One HTML page served at http://127.0.0.1:<port>/, as the backend serves its pages.
class PageServer {
 public:
  explicit PageServer(std::string html) : html_(std::move(html)) {
    server_.Get("/", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(html_, "text/html");
    });
    const int port = server_.bind_to_any_port("127.0.0.1");
    EXPECT_GT(port, 0);
    url_ = "http://127.0.0.1:" + std::to_string(port) + "/";
    serving_ = std::make_unique<testing_support::ServerThread>(server_);
  }
  const std::string& url() const { return url_; }

 private:
  std::string html_, url_;
  httplib::Server server_;
  std::unique_ptr<testing_support::ServerThread> serving_;
};

// Sends the main window to the address and waits until its page has loaded.
bool open_page(WindowRun& run, const std::string& url) {
  return run.on_main([&] { return run.app().get_window("main")->navigate(url).ok(); }) &&
         run.wait_js("location.href === '" + url + "' && document.readyState === 'complete'",
                     kPageLoadLimit);
}

TEST(Window, PagesOfAnotherOriginGetNoAnswerFromTheBridge) {
  PageServer page("<!doctype html><title>otra</title><p>otra página</p>");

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

    ASSERT_TRUE(open_page(run, page.url()));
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
    // Time for an answer that should not come.
    platform::sleep_ms(1500);
    EXPECT_EQ(eval(run, "window.answers"), "[]");
    EXPECT_EQ(commands.count("echo"), echoes);
  });
}

// A file in a folder of its own, removed with it.
struct DropFile {
  explicit DropFile(const std::string& name) {
    gchar* made = g_dir_make_tmp("quimbrel-drop-XXXXXX", nullptr);
    dir = made ? made : "/tmp";
    g_free(made);
    path = dir + "/" + name;
    EXPECT_TRUE(g_file_set_contents(path.c_str(), "a,b\n", -1, nullptr));
  }
  ~DropFile() {
    g_remove(path.c_str());
    g_rmdir(dir.c_str());
  }
  std::string dir, path;
};

// Another program drags a file or a text to the middle of the web view and drops it there; the
// answer the drop target gave ("accepted" or "refused").
std::string drag_onto_page(WindowRun& run, const std::string& kind, const std::string& value) {
  const auto [x, y] = run.on_main([] {
    GtkWidget* view = GTK_WIDGET(WindowRun::web_view());
    GtkWidget* top = GTK_WIDGET(WindowRun::gtk_window());
    int vx = 0, vy = 0, ox = 0, oy = 0;
    gtk_widget_translate_coordinates(view, top, gtk_widget_get_allocated_width(view) / 2,
                                     gtk_widget_get_allocated_height(view) / 2, &vx, &vy);
    gdk_window_get_origin(gtk_widget_get_window(top), &ox, &oy);
    return std::make_pair(ox + vx, oy + vy);
  });
  const std::string xs = std::to_string(x), ys = std::to_string(y);
  const char* argv[] = {QUIMBREL_DRAG_SOURCE, kind.c_str(), value.c_str(),
                        xs.c_str(),           ys.c_str(),   nullptr};
  gchar* out = nullptr;
  gint status = 0;
  GError* error = nullptr;
  if (!g_spawn_sync(nullptr, const_cast<gchar**>(argv), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr,
                    &out, nullptr, &status, &error)) {
    std::string text = error->message;
    g_error_free(error);
    return "no drag: " + text;
  }
  std::string answer = out ? out : "";
  g_free(out);
  while (!answer.empty() && answer.back() == '\n') answer.pop_back();
  return answer;
}

// What the page sees of drags: the HTML events, and the shell's own file-drop event.
constexpr char kDropWatch[] = R"(
  window.marker = 'página original';
  window.seen = [];
  window.take = true;
  window.shellDrops = [];
  const note = name => { if (!window.seen.includes(name)) window.seen.push(name); };
  for (const kind of ['dragenter', 'dragover']) {
    document.addEventListener(kind, e => { note(kind); if (window.take) e.preventDefault(); });
  }
  window.drops = [];
  document.addEventListener('drop', e => {
    e.preventDefault();
    const d = e.dataTransfer;
    window.drops.push({types: Array.from(d.types), text: d.getData('text/plain'),
                       files: Array.from(d.files).map(f => f.name)});
  });
  if (window.__QUIMBREL__) {
    await window.__QUIMBREL__.event.listen('quimbrel://drag-drop',
                                           e => window.shellDrops.push(e.payload));
  }
  return true;)";

TEST(Window, WithoutTheShellsFileHandlingThePageKeepsDragAndDrop) {
  const DropFile dropped("informe.csv");
  const std::string& file = dropped.path;
  // A backend's page, as after the hand-over.
  PageServer page("<!doctype html><title>backend</title><p>arrastre aquí</p>");
  const std::string& url = page.url();

  RunOptions options{context::build_brisvana_context()};
  window_test::run_window(std::move(options), [&](WindowRun& run) {
    ASSERT_TRUE(wait_loaded(run));
    ASSERT_TRUE(open_page(run, url));
    ASSERT_EQ(eval(run, "await (async () => {" + std::string(kDropWatch) + "})()"), "true");

    // A page that takes the drop gets the HTML drag events and the drop of the file's address
    // (whether the web view also lists it among the drop's files is its own affair).
    EXPECT_EQ(drag_onto_page(run, "file", file), "accepted");
    ASSERT_TRUE(run.wait_js("window.drops.length === 1")) << eval(run, "window.seen");
    EXPECT_EQ(eval(run, "window.seen"), R"(["dragenter","dragover"])");
    EXPECT_EQ(eval(run, "window.drops[0].types.includes('text/uri-list')"), "true")
        << eval(run, "window.drops");

    // Where the page does not take it, the file does not replace the page.
    ASSERT_EQ(eval(run, "(window.take = false, window.seen = [], true)"), "true");
    // (The web view may still answer the drop as taken: it meant to load the file.)
    EXPECT_NE(drag_onto_page(run, "file", file), "timeout");
    EXPECT_TRUE(run.wait_js("window.seen.includes('dragover')"));
    platform::sleep_ms(1000);  // a load of the file would have begun by now
    EXPECT_EQ(run.uri(), url);
    EXPECT_EQ(eval(run, "window.marker"), "\"página original\"");
    EXPECT_EQ(eval(run, "window.drops.length"), "1");
  });
}

TEST(Window, TheShellTakesDroppedFilesButLeavesOtherDragsToThePage) {
  const DropFile dropped("ventas.csv");
  const std::string& file = dropped.path;
  RunOptions options{context::build_flormeta_context()};
  window_test::run_window(std::move(options), [&](WindowRun& run) {
    ASSERT_TRUE(wait_loaded(run));
    ASSERT_EQ(eval(run, "await (async () => {" + std::string(kDropWatch) + "})()"), "true");

    // A text is no file drop: the page's own drop gets it and the shell says nothing.
    EXPECT_EQ(drag_onto_page(run, "text", "hola mundo"), "accepted");
    ASSERT_TRUE(run.wait_js("window.drops.length === 1")) << eval(run, "window.seen");
    EXPECT_EQ(eval(run, "window.drops[0].text"), "\"hola mundo\"");
    EXPECT_EQ(eval(run, "window.shellDrops"), "[]");

    // A file goes to the shell, which tells the pages; the page gets no drop of its own.
    EXPECT_EQ(drag_onto_page(run, "file", file), "accepted");
    ASSERT_TRUE(run.wait_js("window.shellDrops.length === 1"));
    EXPECT_EQ(json::parse(eval(run, "window.shellDrops[0].paths")), json::array({file}));
    EXPECT_EQ(eval(run, "window.drops.length"), "1");
    EXPECT_EQ(run.uri(), "quimbrel://localhost/index.html");
  });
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
    const auto closes_seen = [&] {
      std::lock_guard lock(m);
      return std::count(events.begin(), events.end(), "close-requested main");
    };
    // The close reaches the run events from the loop, after this step.
    close();
    ASSERT_TRUE(testing_support::wait_until([&] { return closes_seen() == 1; }))
        << "the first close never reached the run events";
    EXPECT_TRUE(run.on_main([&] { return run.app().get_window("main").has_value(); }));
    close();
    EXPECT_TRUE(testing_support::wait_until([&] {
      return run.on_main([] { return WindowRun::gtk_window() == nullptr; });
    })) << "the window outlived the second close";
    EXPECT_FALSE(run.on_main([&] { return run.app().get_window("main").has_value(); }));
  });
  EXPECT_EQ(code, 0);
  std::lock_guard lock(m);
  EXPECT_EQ(events, (std::vector<std::string>{"close-requested main", "close-requested main",
                                              "destroyed main"}));
}

}  // namespace
