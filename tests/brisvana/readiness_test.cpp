// The second program's readiness rules and retry_backend: the window handed over through the
// backend-served splash, and a "blocked" status that readiness does not spare. The stand-in
// backend as a real sidecar, the headless shell.
#include <gtest/gtest.h>

#include "brisvana/brisvana_fixture.h"
#include "main/brisvana/commands.h"
#include "main/states.h"
#include "main/status.h"
#include "support/engine_fixture.h"
#include "support/launcher_harness.h"

using brisvana_test::brisvana_options;
using brisvana_test::ClockScope;
using brisvana_test::CountingTime;
using testing_support::LauncherHarness;

namespace {

// The status is taken through current_status_copy, so assertions work on a snapshot rather than on
// the shared state.
launcher::AppStatus status_of(LauncherHarness& h) {
  return launcher::current_status_copy(h.app());
}

// As the shell runs it: on the main thread.
shell::CommandResult retry_backend(LauncherHarness& h) {
  // answer is filled inside the lambda. Dereferencing it afterwards relies on on_main having run
  // the lambda before it returns.
  std::optional<shell::CommandResult> answer;
  h.on_main([&] { answer = launcher::brisvana::dispatch_command(h.app(), "retry_backend", {}); },
            "retry_backend on the main thread");
  return std::move(*answer);
}

// Counts only navigations of the "main" window to the splash URL. Each comparison adds 1 or 0.
std::size_t splash_navigations(LauncherHarness& h) {
  std::size_t n = 0;
  for (const auto& [label, url] : h.headless().navigations()) {
    n += label == "main" && url == "http://127.0.0.1:7860/__splash/";
  }
  return n;
}

TEST(RetryBackend, BackendNotServingItsInterfaceFailsWithTheDiagnosis) {
  LauncherHarness h(brisvana_options());
  // The variable keeps the backend's health answer failing, so the retry must report the
  // diagnosis.
  h.env().set("STANDIN_BACKEND_NEVER_HEALTHY", "1");
  h.start();
  auto answer = retry_backend(h);
  ASSERT_FALSE(answer);
  // rfind with position 0 returns 0 only when the error starts with the given text, so this is a
  // prefix check on the diagnosis.
  EXPECT_EQ(answer.error().rfind(
                "El servidor aun no responde con la UI. Diagnostico: GET /api/health ", 0),
            0u)
      << answer.error();
  EXPECT_FALSE(status_of(h).can_continue);
  // A backend that is not ready gets no splash navigation, and the page may not continue.
  EXPECT_EQ(splash_navigations(h), 0u);
}

TEST(RetryBackend, ReadyBackendGetsTheSplashOnceAndTheRootAddressBack) {
  LauncherHarness h(brisvana_options());
  h.start();
  // The startup itself navigates to the splash once. The two retries that follow return the root
  // address as a JSON string but must not navigate again.
  ASSERT_TRUE(LauncherHarness::wait_until([&] { return splash_navigations(h) == 1; }));
  for (int i = 0; i < 2; ++i) {
    auto answer = retry_backend(h);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, "\"http://127.0.0.1:7860/\"");
  }
  // Running an empty task on the main thread lets any hand-over queued by the retries happen
  // before the navigations are counted.
  h.on_main([] {}, "the main thread to take the hand-overs");
  EXPECT_EQ(splash_navigations(h), 1u);
  const auto s = status_of(h);
  EXPECT_TRUE(s.can_continue);
  EXPECT_EQ(s.backend_url, "http://127.0.0.1:7860/");
  // The root address is only returned and stored in backend_url; the main window is never
  // navigated to it.
  for (const auto& [label, url] : h.headless().navigations()) {
    EXPECT_NE(url, "http://127.0.0.1:7860/");
  }
}

TEST(RetryBackend, AfterShutdownBeganFailsWhileTheBackendStillAnswers) {
  LauncherHarness h(brisvana_options());
  h.start();
  ASSERT_TRUE(LauncherHarness::wait_until([&] { return status_of(h).can_continue; }));
  // Once the flag is raised, the retry fails with "cierre en curso" even though the backend is
  // still healthy.
  h.app().state<launcher::ShutdownState>().flag.store(true);
  auto answer = retry_backend(h);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "cierre en curso");
}

TEST(HealthWait, GivingUpTurnsABlockedStatusIntoLoadingUi) {
  auto clock = std::make_shared<CountingTime>();
  ClockScope scope(clock);
  // The health wait gives up only after its pauses, held until the bootstrap has published its
  // refusal: the refusal comes first, whatever the machine's pace.
  clock->hold();
  LauncherHarness h(brisvana_options(true, 4.0));
  h.env().set("STANDIN_BACKEND_NEVER_HEALTHY", "1");
  h.start();
  const bool refused_twice = LauncherHarness::wait_until(
      [&] { return testing_support::status_phase_count(h.headless(), "blocked") == 2; });
  clock->release();
  ASSERT_TRUE(refused_twice) << "the setup and the bootstrap each publish the refusal\n" << h.log();
  // After release, the wait gives up and logs this error. The status then moves from "blocked" to
  // "loading-ui" with percent -1, can_continue false and no backend error.
  ASSERT_TRUE(h.wait_for_log("ERROR: /api/health no respondio", std::chrono::seconds(120)));
  ASSERT_TRUE(LauncherHarness::wait_until([&] { return status_of(h).phase == "loading-ui"; }));
  const auto s = status_of(h);
  EXPECT_EQ(s.message, "Cargando la aplicación...");
  EXPECT_EQ(s.percent, -1);
  EXPECT_FALSE(s.can_continue);
  EXPECT_FALSE(s.backend_error);
}

}  // namespace
