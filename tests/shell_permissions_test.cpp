// The permission check of the shell's built-in command groups and its sidecar facility, against
// the programs' compiled-in capability, through the shell core on its headless implementation.
#include <gtest/gtest.h>

#include <future>
#include <map>
#include <optional>

#include "context/context.h"
#include "shell/app.h"
#include "shell/headless.h"
#include "shell/permissions.h"
#include "support/launcher_harness.h"

namespace {

using nlohmann::json;

// An application on the headless shell with a product's context; the loop runs on a thread.
struct PermissionApp {
  shell::HeadlessBackend* headless = nullptr;
  std::optional<shell::App> app;
  std::future<int> exit_code;

  // The loop is started here and an empty task is awaited, so every test can invoke commands right
  // away; the destructor can therefore always ask it to end.
  explicit PermissionApp(shell::Context context) {
    auto backend = std::make_unique<shell::HeadlessBackend>();
    headless = backend.get();
    shell::Builder builder;
    auto built = builder.build(std::move(context), std::move(backend));
    app.emplace(std::move(*built));
    exit_code = std::async(std::launch::async, [this] {
      return app->run([](const shell::AppHandle&, shell::RunEvent&) {});
    });
    testing_support::run_on_main_within(
        *headless, [] {}, "the loop to run");
  }
  ~PermissionApp() {
    app->handle().exit(0);
    if (exit_code.wait_for(testing_support::kWaitLimit) != std::future_status::ready) {
      testing_support::end_hung("the app's loop to end", testing_support::kWaitLimit);
    }
  }
  // headless->invoke answers with a future, and value_within bounds the wait for it.
  shell::CommandResult invoke(const std::string& label, const std::string& command,
                              json args = json::object()) {
    return testing_support::value_within(headless->invoke(label, command, std::move(args)),
                                         "the answer to " + command);
  }
};

// The commands of the catalogue open to the main window's local pages, counted by group.
std::map<std::string, int> open_commands(const shell::Context& context) {
  std::map<std::string, int> open;
  for (const auto& group : shell::command_catalogue()) {
    // Both a group's default list and its other commands are checked; a group with no open command
    // is absent from the map, since an entry is made only on a hit.
    for (const auto* list : {&group.defaults, &group.others}) {
      for (auto command : *list) {
        // The true argument is the local-page flag; the next test shows that false is refused.
        if (shell::check_command_permission(context, "main", true, group, command)) {
          ++open[std::string(group.name)];
        }
      }
    }
  }
  return open;
}

// The size check rules out extra groups, and expected.at throws for a group name not listed.
TEST(PermissionCatalogue, DefaultSetsHoldTheirCommands) {
  const std::map<std::string, size_t> expected = {
      {"app", 8},       {"event", 4}, {"image", 5},   {"menu", 22},   {"path", 8},
      {"resources", 1}, {"tray", 12}, {"webview", 4}, {"window", 28}, {"shell", 1}};
  ASSERT_EQ(shell::command_catalogue().size(), expected.size());
  for (const auto& group : shell::command_catalogue()) {
    EXPECT_EQ(group.defaults.size(), expected.at(std::string(group.name))) << group.name;
  }
}

// The open counts equal the default-set sizes for every group except shell, where 3 are open
// against 1 default. The total is 8+4+5+22+8+1+3+12+4+28 = 95.
TEST(PermissionCatalogue, EveryProgramOpensTheSame95Commands) {
  const std::map<std::string, int> expected = {
      {"app", 8},       {"event", 4}, {"image", 5}, {"menu", 22},   {"path", 8},
      {"resources", 1}, {"shell", 3}, {"tray", 12}, {"webview", 4}, {"window", 28}};
  for (auto build : {context::build_flormeta_context, context::build_brisvana_context,
                     context::build_tolvenia_context}) {
    shell::Context context = build();
    auto open = open_commands(context);
    EXPECT_EQ(open, expected) << context.product_name;
    int total = 0;
    for (auto& [group, n] : open) total += n;
    EXPECT_EQ(total, 95) << context.product_name;
    // Another window, or a page from elsewhere, gets nothing.
    const auto* event = shell::find_command_group("event");
    EXPECT_FALSE(shell::check_command_permission(context, "other", true, *event, "listen"));
    EXPECT_FALSE(shell::check_command_permission(context, "main", false, *event, "listen"));
  }
}

// '*' stands for any run of characters and '?' for exactly one, and the whole label must match. An
// empty pattern matches no label.
TEST(PermissionCheck, WindowLabelPatterns) {
  struct Case {
    const char* pattern;
    const char* label;
    bool match;
  };
  const Case cases[] = {
      {"main", "main", true}, {"main", "main2", false}, {"main", "mai", false},
      {"ma*", "main", true},  {"*", "other", true},     {"m?in", "main", true},
      {"*n", "main", true},   {"*x", "main", false},    {"", "main", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shell::label_matches(c.pattern, c.label), c.match) << c.pattern << " " << c.label;
  }
}

// A deny added to the first capability removes one command from the default set, and the rest of
// the set stays granted.
TEST(PermissionCheck, ADenyWinsOverTheDefaultSet) {
  shell::Context context = context::build_flormeta_context();
  context.capabilities[0].permissions.push_back("core:window:deny-title");
  const auto* window = shell::find_command_group("window");
  EXPECT_FALSE(shell::check_command_permission(context, "main", true, *window, "title"));
  EXPECT_TRUE(shell::check_command_permission(context, "main", true, *window, "is_visible"));
}

// Each answer is JSON text, so the strings come back quoted.
TEST(BuiltinCommands, AppInformationComesFromThePackage) {
  PermissionApp a(context::build_brisvana_context());
  EXPECT_EQ(a.invoke("main", "plugin:app|name").value(), "\"Brisvana\"");
  EXPECT_EQ(a.invoke("main", "plugin:app|version").value(), "\"1.1.8\"");
  EXPECT_EQ(a.invoke("main", "plugin:app|identifier").value(), "\"com.ostrevia.brisvana\"");
}

// The refusal names the command and the window whose permissions were checked.
TEST(BuiltinCommands, CommandsOutsideThePermissionSetAreRefused) {
  PermissionApp a(context::build_flormeta_context());
  for (const char* command :
       {"plugin:shell|open", "plugin:shell|execute", "plugin:window|close", "plugin:window|show",
        "plugin:window|set_title", "plugin:webview|create_webview", "plugin:app|app_hide"}) {
    auto answer = a.invoke("main", command);
    ASSERT_FALSE(answer) << command;
    EXPECT_EQ(answer.error(),
              std::string(command) + " not allowed: no permission of window main grants it");
  }
}

// A granted command without an implementation says "not implemented". An unknown group or command,
// a name without '|', or one with empty parts says "not found" instead.
TEST(BuiltinCommands, GrantedCommandsWithoutAnImplementationSaySo) {
  PermissionApp a(context::build_flormeta_context());
  for (const char* command : {"plugin:window|title", "plugin:path|join", "plugin:menu|new",
                              "plugin:shell|kill", "plugin:app|shell_version"}) {
    auto answer = a.invoke("main", command);
    ASSERT_FALSE(answer) << command;
    EXPECT_EQ(answer.error(), "command " + std::string(command) + " not implemented");
  }
  for (const char* command : {"plugin:nope|x", "plugin:window|fly", "plugin:window", "plugin:|"}) {
    auto answer = a.invoke("main", command);
    ASSERT_FALSE(answer) << command;
    EXPECT_EQ(answer.error(), "command " + std::string(command) + " not found");
  }
}

// Only the sidecar named backend passes the scope check, whatever its arguments, and it then
// reaches the unimplemented spawn. A program that is not the sidecar, or a sidecar other than
// backend, is refused by scope, and missing arguments are refused too.
TEST(BuiltinCommands, SpawnIsLimitedToTheBackendSidecar) {
  PermissionApp a(context::build_flormeta_context());
  auto backend = a.invoke("main", "plugin:shell|spawn",
                          {{"program", "backend"}, {"sidecar", true}, {"args", {"--any", "x"}}});
  ASSERT_FALSE(backend);
  EXPECT_EQ(backend.error(), "command plugin:shell|spawn not implemented");
  for (const json& args : {json{{"program", "curl"}, {"args", {"-s"}}},
                           json{{"program", "backend"}, {"sidecar", false}},
                           json{{"program", "curl"}, {"sidecar", true}}}) {
    auto answer = a.invoke("main", "plugin:shell|spawn", args);
    ASSERT_FALSE(answer) << args;
    EXPECT_NE(answer.error().find("is outside the spawn scope"), std::string::npos) << args;
  }
  EXPECT_FALSE(a.invoke("main", "plugin:shell|spawn", json::object()));
}

TEST(BuiltinCommands, PagesOfOtherWindowsOrOriginsGetNothing) {
  shell::Context context = context::build_flormeta_context();
  // The copy keeps the main window's settings under a new label, which the capability does not
  // cover.
  shell::WindowConfig other = context.windows[0];
  other.label = "other";
  context.windows.push_back(other);
  PermissionApp a(std::move(context));
  auto from_other = a.invoke("other", "plugin:event|listen", {{"event", "status"}, {"handler", 1}});
  ASSERT_FALSE(from_other);
  EXPECT_NE(from_other.error().find("not allowed"), std::string::npos);

  // After the hand-over the backend's pages are not local.
  testing_support::run_on_main_within(
      *a.headless,
      [&] {
        // The navigation must run on the main thread. Once it is done the main window shows the
        // backend's http origin, so its pages are no longer local, and even app information is
        // refused.
        ASSERT_TRUE(
            a.app->handle().get_window("main")->navigate("http://127.0.0.1:7860/__splash/"));
      },
      "the navigation on the main thread");
  for (const char* command : {"plugin:event|listen", "plugin:app|name"}) {
    auto answer = a.invoke("main", command, {{"event", "status"}, {"handler", 1}});
    ASSERT_FALSE(answer) << command;
    EXPECT_NE(answer.error().find("not allowed"), std::string::npos) << command;
  }
}

TEST(BuiltinCommands, EventSubscriptionsAreCheckedAndEmitsReachListeners) {
  PermissionApp a(context::build_flormeta_context());
  // listen answers with the handler id it was given, and unlisten answers null.
  EXPECT_EQ(a.invoke("main", "plugin:event|listen", {{"event", "status"}, {"handler", 7}}).value(),
            "7");
  EXPECT_EQ(
      a.invoke("main", "plugin:event|unlisten", {{"event", "status"}, {"eventId", 7}}).value(),
      "null");
  // Each of these is refused: an empty event name, a name with a space, a missing handler, and a
  // negative handler.
  for (const json& args :
       {json{{"event", ""}, {"handler", 1}}, json{{"event", "a b"}, {"handler", 1}},
        json{{"event", "status"}}, json{{"event", "status"}, {"handler", -1}}}) {
    EXPECT_FALSE(a.invoke("main", "plugin:event|listen", args)) << args;
  }

  std::promise<std::string> got;
  // The payload object reaches the app-side listener as compact JSON text, and the headless
  // backend's last recorded emit is the same pair.
  a.app->handle().listen("ping", [&](const std::string& payload) { got.set_value(payload); });
  EXPECT_EQ(
      a.invoke("main", "plugin:event|emit", {{"event", "ping"}, {"payload", {{"n", 1}}}}).value(),
      "null");
  EXPECT_EQ(testing_support::value_within(got.get_future(), "the event ping"), R"({"n":1})");
  auto emitted = a.headless->emitted();
  ASSERT_FALSE(emitted.empty());
  EXPECT_EQ(emitted.back(), std::make_pair(std::string("ping"), std::string(R"({"n":1})")));
}

}  // namespace
