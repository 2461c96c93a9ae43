// The shell core on its headless implementation: managed state, poisoning, the order of setup,
// run events and exit, events to pages and the main-thread queue.
#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <thread>

#include "shell/app.h"
#include "shell/headless.h"
#include "shell/mutex.h"
#include "shell/state.h"
#include "support/launcher_harness.h"

namespace {

struct Counter {
  int value = 0;
};

// manage reports true only for the first registration of a type; the second call returns false and
// leaves the value 1 in place. try_get answers nullptr for an unregistered type, where get ends
// the process, as the next test shows.
TEST(ManagedState, SecondRegistrationKeepsTheFirstValue) {
  shell::StateRegistry states;
  EXPECT_TRUE(states.manage<Counter>(Counter{1}));
  EXPECT_FALSE(states.manage<Counter>(Counter{2}));
  EXPECT_EQ(states.get<Counter>().value, 1);
  EXPECT_EQ(states.try_get<std::string>(), nullptr);
}

TEST(ManagedStateDeathTest, ReadingAnUnregisteredTypeEndsTheProcess) {
  shell::StateRegistry states;
  EXPECT_DEATH(states.get<Counter>(), "read before it was registered");
}

// The guard is destroyed while the exception unwinds, which marks the mutex poisoned; the next
// lock ends the process instead of handing out the value.
TEST(MutexDeathTest, AHolderThatUnwindsPoisonsTheNextLock) {
  shell::Mutex<int> m(5);
  try {
    auto guard = m.lock();
    *guard = 6;
    throw std::runtime_error("falla");
  } catch (const std::runtime_error&) {
  }
  EXPECT_DEATH(m.lock(), "lock poisoned");
}

// A guard that leaves its scope normally does not poison the mutex, and the write of 7 is seen by
// the next holder.
TEST(Mutex, ANormalHolderDoesNotPoison) {
  shell::Mutex<int> m(5);
  {
    auto guard = m.lock();
    *guard = 7;
  }
  auto guard = m.lock();
  EXPECT_EQ(*guard, 7);
}

// Records the run events in order.
struct Recorder {
  std::mutex m;
  std::vector<std::string> events;
  void add(std::string e) {
    std::lock_guard lock(m);
    events.push_back(std::move(e));
  }
  // Returns a copy taken under the lock, so the test thread reads a consistent snapshot while the
  // loop thread may still be adding events.
  std::vector<std::string> get() {
    std::lock_guard lock(m);
    return events;
  }
};

// Only ExitRequested events are read for an exit code, and only window events for a label.
std::string name_of(const shell::RunEvent& e) {
  switch (e.kind) {
    case shell::RunEventKind::Ready:
      return "ready";
    case shell::RunEventKind::ExitRequested:
      return "exit-requested " + std::to_string(*e.exit_code);
    case shell::RunEventKind::Exit:
      return "exit";
    case shell::RunEventKind::WindowCloseRequested:
      return "close-requested " + e.label;
    case shell::RunEventKind::WindowDestroyed:
      return "destroyed " + e.label;
  }
  // Reached only for a kind outside the listed enumerators.
  return "?";
}

// Owns an app on the headless backend and records its run events; the loop starts only when run()
// is called.
struct HeadlessApp {
  Recorder recorder;
  shell::HeadlessBackend* headless = nullptr;
  std::optional<shell::App> app;
  std::future<int> exit_code;
  bool prevent_close = false;

  explicit HeadlessApp(shell::Builder builder = {}) {
    // Recording "setup" lets the tests check that setup comes before "ready".
    builder.setup([this](const shell::AppHandle&) {
      recorder.add("setup");
      return platform::Status();
    });
    auto backend = std::make_unique<shell::HeadlessBackend>();
    // The raw pointer is taken before ownership of the backend moves to the builder, so the tests
    // can still drive the headless windows and queue.
    headless = backend.get();
    auto built = builder.build(testing_support::test_context(), std::move(backend));
    app.emplace(std::move(*built));
  }
  // The loop is asked to end, and awaited within the tests' bound.
  ~HeadlessApp() {
    // No loop was started, so there is nothing to end or await.
    if (!exit_code.valid()) return;
    app->handle().exit(0);
    if (exit_code.wait_for(testing_support::kWaitLimit) != std::future_status::ready) {
      testing_support::end_hung("the app's loop to end", testing_support::kWaitLimit);
    }
  }
  void run() {
    // The loop runs on its own thread through std::async, and exit_code yields the value that run
    // returns. The callback records every event and vetoes window close requests while
    // prevent_close is set.
    exit_code = std::async(std::launch::async, [this] {
      return app->run([this](const shell::AppHandle&, shell::RunEvent& e) {
        recorder.add(name_of(e));
        if (e.kind == shell::RunEventKind::WindowCloseRequested && prevent_close) e.prevent();
      });
    });
  }
};

TEST(RunEvents, SetupThenReadyThenExitSequence) {
  HeadlessApp a;
  a.run();
  // Waiting for an empty task to run shows the loop is taking tasks, so "ready" has already been
  // recorded before exit is asked for.
  testing_support::run_on_main_within(
      *a.headless, [] {}, "the loop to take a task");
  // The code 3 passes through the ExitRequested event to the value returned by run.
  a.app->handle().exit(3);
  ASSERT_EQ(a.exit_code.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(a.exit_code.get(), 3);
  EXPECT_EQ(a.recorder.get(),
            (std::vector<std::string>{"setup", "ready", "exit-requested 3", "exit"}));
  // The loop has ended: nothing more is taken.
  EXPECT_FALSE(a.app->handle().run_on_main_thread([] {}));
}

// The first close request is vetoed and the window stays. The second is not vetoed, so it is
// followed by the window's destruction. Each empty task run after a request shows the loop has
// taken that request.
TEST(RunEvents, CloseRequestThatIsPreventedKeepsTheWindow) {
  HeadlessApp a;
  a.prevent_close = true;
  a.run();
  a.headless->request_close("main");
  testing_support::run_on_main_within(
      *a.headless, [] {}, "the loop to take the close request");
  EXPECT_TRUE(a.headless->window("main").has_value());
  a.prevent_close = false;
  a.headless->request_close("main");
  testing_support::run_on_main_within(
      *a.headless, [] {}, "the loop to take the close request");
  EXPECT_FALSE(a.headless->window("main").has_value());
  a.app->handle().exit(0);
  ASSERT_EQ(a.exit_code.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(a.recorder.get(), (std::vector<std::string>{"setup", "ready", "close-requested main",
                                                        "close-requested main", "destroyed main",
                                                        "exit-requested 0", "exit"}));
}

// The ids are compared to show that a task posted from another thread runs on the same thread as
// the loop's own tasks.
TEST(RunEvents, TasksFromOtherThreadsRunOnTheLoopThread) {
  HeadlessApp a;
  a.run();
  std::promise<std::thread::id> loop_id;
  testing_support::run_on_main_within(
      *a.headless, [&] { loop_id.set_value(std::this_thread::get_id()); }, "the loop's thread");
  std::promise<std::thread::id> task_id;
  std::thread([&] {
    ASSERT_TRUE(
        a.app->handle().run_on_main_thread([&] { task_id.set_value(std::this_thread::get_id()); }));
  }).join();
  EXPECT_EQ(testing_support::value_within(task_id.get_future(), "the task's thread"),
            loop_id.get_future().get());
  a.app->handle().exit(0);
}

// No loop is run here: listen, emit and unlisten work on their own. "other" does not reach the
// "status" listener, and after unlisten "3" reaches nobody, yet the headless backend still records
// all three emits for its pages.
TEST(Events, ReachListenersAndPages) {
  HeadlessApp a;
  std::vector<std::string> got;
  int id = a.app->handle().listen("status", [&](const std::string& p) { got.push_back(p); });
  a.app->handle().emit("status", R"({"a":1})");
  a.app->handle().emit("other", "2");
  a.app->handle().unlisten(id);
  a.app->handle().emit("status", "3");
  EXPECT_EQ(got, (std::vector<std::string>{R"({"a":1})"}));
  EXPECT_EQ(a.headless->emitted().size(), 3u);
}

// A handler returns nullopt for commands it does not offer, and the shell then answers with its
// own "not found" error.
TEST(ShellCommands, UnofferedCommandGetsTheShellsError) {
  shell::Builder b;
  b.invoke_handler([](const shell::AppHandle&, const std::string& cmd,
                      const nlohmann::json&) -> std::optional<shell::CommandResult> {
    // The result holds JSON text, so the string is quoted.
    if (cmd == "ping") return shell::CommandResult(std::string("\"pong\""));
    return std::nullopt;
  });
  HeadlessApp a(std::move(b));
  a.run();
  auto pong =
      testing_support::value_within(a.headless->invoke("main", "ping"), "the answer to ping");
  ASSERT_TRUE(pong);
  EXPECT_EQ(*pong, "\"pong\"");
  auto other = testing_support::value_within(a.headless->invoke("main", "pong"),
                                             "the answer to an unoffered command");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), "command pong not found");
  a.app->handle().exit(0);
}

}  // namespace
