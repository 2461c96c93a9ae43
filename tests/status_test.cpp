// The status record: its JSON form, the status file and the order of publication.
#include "main/status.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "main/paths.h"
#include "platform/fs.h"
#include "shell/app.h"
#include "shell/headless.h"
#include "support/launcher_harness.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using launcher::AppStatus;
using launcher::initial_status;
using launcher::status_to_json;
using testing_support::EnvGuard;
using testing_support::read_text;
using testing_support::TempDir;

namespace {

// The initial record serializes with keys in a fixed order: percent is -1, backendUrl is null
// while unset, and there is no backendError key at all. The test compares exact strings, so an
// extra space or a reordered key fails it.
TEST(StatusJson, InitialValue) {
  EXPECT_EQ(status_to_json(initial_status()),
            R"({"phase":"starting","message":"Iniciando servicios...","percent":-1,)"
            R"("backendUrl":null,"canContinue":false,"ollamaDone":false})");
}

// Fields that are set are written as strings. Here backendUrl carries its value and both flags
// print as bare true.
TEST(StatusJson, OptionalFieldsAndFigures) {
  AppStatus s = initial_status();
  s.phase = "ready";
  s.message = "Listo";
  s.percent = 100;
  s.backend_url = "http://127.0.0.1:7860/";
  s.can_continue = true;
  s.ollama_done = true;
  EXPECT_EQ(status_to_json(s),
            R"({"phase":"ready","message":"Listo","percent":100,)"
            R"("backendUrl":"http://127.0.0.1:7860/","canContinue":true,"ollamaDone":true})");

  // Setting backend_error appends its key after ollamaDone as the last key. Resetting backend_url
  // brings back null rather than dropping the key. A percent of 0 is still written as a number.
  s.backend_error = "status code 503";
  s.percent = 0;
  s.backend_url.reset();
  EXPECT_EQ(status_to_json(s),
            R"({"phase":"ready","message":"Listo","percent":0,"backendUrl":null,)"
            R"("canContinue":true,"ollamaDone":true,"backendError":"status code 503"})");

  // The lowest int32 value must be printed in full with its sign. The trailing comma shows that
  // percent still comes before backendUrl.
  s.percent = INT32_MIN;
  EXPECT_NE(status_to_json(s).find(R"("percent":-2147483648,)"), std::string::npos);
}

TEST(StatusJson, StringEscapes) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"dijo \"hola\"", R"("dijo \"hola\"")"},
      {"C:\\ruta", R"("C:\\ruta")"},
      {"a\nb\rc\td\be\ff", R"("a\nb\rc\td\be\ff")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f/ok", "\"\x7f/ok\""},
      {"Estándar — Máximo…", "\"Estándar — Máximo…\""},
  };
  for (const auto& c : cases) {
    AppStatus s = initial_status();
    s.message = c.in;
    s.backend_error = c.in;
    const std::string json = status_to_json(s);
    // Both fields go through the same escaping. The comma and brace anchor each value: message is
    // followed by more keys, and backendError is the last.
    EXPECT_NE(json.find("\"message\":" + c.out + ","), std::string::npos) << json;
    EXPECT_NE(json.find("\"backendError\":" + c.out + "}"), std::string::npos) << json;
  }
}

// APPDATA points at the temporary folder, so the status file lands in its Flormeta folder. The app
// manages a Mutex<AppStatus> seeded with the initial record, which publish_status and
// current_status_copy share.
class StatusPublication : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("APPDATA", dir_.path().string());
    shell::Builder builder;
    builder.manage<shell::Mutex<AppStatus>>(initial_status());
    auto backend = shell::make_headless_backend();
    // The raw pointer is taken before the backend is moved into build, so the tests can still read
    // the events it recorded.
    headless_ = static_cast<shell::HeadlessBackend*>(backend.get());
    auto app = builder.build(testing_support::test_context(), std::move(backend));
    ASSERT_TRUE(app.ok()) << app.error();
    app_.emplace(std::move(app.value()));
  }
  shell::AppHandle handle() const { return app_->handle(); }
  fs::path status_file() const { return dir_.path() / "Flormeta" / "desktop_status.json"; }

  TempDir dir_;
  EnvGuard env_;
  std::optional<shell::App> app_;
  shell::HeadlessBackend* headless_ = nullptr;
};

// Each listener call copies the file as it is when the event arrives. A payload equal to that copy
// shows the file was written before the event was sent.
TEST_F(StatusPublication, FileIsWrittenBeforeTheEvent) {
  fs::create_directories(dir_.path() / "Flormeta");
  std::vector<std::pair<std::string, std::string>> seen;  // (payload, file at that moment)
  handle().listen("status", [&](const std::string& payload) {
    seen.emplace_back(payload, read_text(status_file()));
  });

  launcher::publish_status(handle(), [](AppStatus& s) {
    s.phase = "ollama";
    s.percent = 5;
  });
  // This change touches only message, so phase and percent from the first call stay. Each call
  // edits the shared record rather than starting again from the initial one.
  launcher::publish_status(handle(), [](AppStatus& s) { s.message = "Descargando \"x\""; });

  ASSERT_EQ(seen.size(), 2u);
  for (const auto& [payload, file] : seen) EXPECT_EQ(payload, file);
  AppStatus expected = initial_status();
  expected.phase = "ollama";
  expected.percent = 5;
  expected.message = "Descargando \"x\"";
  EXPECT_EQ(seen[1].first, status_to_json(expected));
  // Only the second record is left, without a line break.
  EXPECT_EQ(read_text(status_file()), status_to_json(expected));
  EXPECT_EQ(status_to_json(launcher::current_status_copy(handle())), status_to_json(expected));

  // The pages got the same payloads.
  auto emitted = headless_->emitted();
  ASSERT_EQ(emitted.size(), 2u);
  EXPECT_EQ(emitted[0], std::make_pair(std::string("status"), seen[0].first));
}

// Without the Flormeta folder, the file write is skipped and no folder is created, yet the
// listener still gets the event.
TEST_F(StatusPublication, MissingDataFolderStillSendsTheEvent) {
  int events = 0;
  handle().listen("status", [&](const std::string&) { ++events; });
  launcher::publish_status(handle(), [](AppStatus& s) { s.phase = "warning"; });
  EXPECT_EQ(events, 1);
  EXPECT_FALSE(fs::exists(dir_.path() / "Flormeta"));

  // The first log line creates the folder; the next publication writes the file.
  launcher::log_line("x");
  launcher::publish_status(handle(), [](AppStatus& s) { s.phase = "ready"; });
  EXPECT_EQ(events, 2);
  EXPECT_NE(read_text(status_file()).find(R"("phase":"ready")"), std::string::npos);
}

// A long record followed by the initial one must leave exactly the shorter JSON. No tail of the
// 500-character message or the backendError key may survive.
TEST_F(StatusPublication, WriteReplacesTheWholeFile) {
  fs::create_directories(dir_.path() / "Flormeta");
  AppStatus long_one = initial_status();
  long_one.message = std::string(500, 'm');
  long_one.backend_error = "e";
  launcher::write_desktop_status(long_one);
  launcher::write_desktop_status(initial_status());
  EXPECT_EQ(read_text(status_file()), status_to_json(initial_status()));
}

TEST_F(StatusPublication, EventIsSentWhileTheLockIsFree) {
  // A listener that reads the record would deadlock if the lock were still held.
  std::string read_back;
  handle().listen("status", [&](const std::string&) {
    // current_status_copy takes the record's lock. Reading the new phase here shows the change is
    // stored and the lock released before listeners run.
    read_back = launcher::current_status_copy(handle()).phase;
  });
  launcher::publish_status(handle(), [](AppStatus& s) { s.phase = "loading-ui"; });
  EXPECT_EQ(read_back, "loading-ui");
}

// Four threads each add one to percent a hundred times. An update lost to overlapping
// read-modify-write would show as a lower total.
TEST_F(StatusPublication, ConcurrentPublishersKeepEveryChange) {
  constexpr int kThreads = 4, kEach = 100;
  std::mutex m;
  int events = 0;
  handle().listen("status", [&](const std::string&) {
    std::lock_guard lock(m);
    ++events;
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        launcher::publish_status(handle(), [](AppStatus& s) { s.percent += 1; });
      }
    });
  }
  for (auto& th : threads) th.join();
  // percent starts at -1, so 400 increments leave 399, and each of the 400 publications sends
  // exactly one event.
  EXPECT_EQ(launcher::current_status_copy(handle()).percent, kThreads * kEach - 1);
  EXPECT_EQ(events, kThreads * kEach);
}

// A reader thread polls the file while two writers publish at once. Any read that is not valid
// JSON means the reader saw a half-written file.
TEST_F(StatusPublication, ReadersSeeWholeRecordsAndTheFileEndsWithTheLastOne) {
  fs::create_directories(dir_.path() / "Flormeta");
  std::atomic<bool> done{false};
  std::atomic<int> reads{0};
  std::vector<std::string> torn;
  testing_support::BoundedThread reader("the status reader to end", [&] {
    while (!done) {
      auto text = platform::read_file(status_file());
      if (!text) continue;  // not written yet
      ++reads;
      // parse with no callback and exceptions off returns a discarded value instead of throwing.
      // Only the first five torn texts are kept for the report.
      if (nlohmann::json::parse(*text, nullptr, false).is_discarded() && torn.size() < 5)
        torn.push_back(*text);
    }
  });
  // Records of very different lengths, so that an in-place write shows as a mix of two.
  for (int round = 0; round < 40; ++round) {
    std::vector<std::thread> writers;
    for (int t = 0; t < 2; ++t) {
      writers.emplace_back([&, t] {
        for (int i = 0; i < 25; ++i) {
          launcher::publish_status(handle(), [&](AppStatus& s) {
            s.message = std::string(t == 0 ? 3000 : 10, t == 0 ? 'a' : 'b');
            s.percent = i;
          });
        }
      });
    }
    for (auto& w : writers) w.join();
    const std::string file = read_text(status_file());
    // After each round the file must equal the in-memory record. The last change made to the
    // record must also be the last one written, even across threads.
    if (file != status_to_json(launcher::current_status_copy(handle()))) {
      ADD_FAILURE() << "round " << round << ": the file holds " << file.substr(0, 200);
      break;
    }
  }
  // However the reader was scheduled, it reads at least the last record.
  EXPECT_TRUE(testing_support::wait_until([&] { return reads > 0; }));
  done = true;
  reader.join();
  for (const auto& t : torn) ADD_FAILURE() << "torn: " << t.substr(0, 200);
  // No temporary file is left beside it.
  EXPECT_EQ(
      std::distance(fs::directory_iterator(dir_.path() / "Flormeta"), fs::directory_iterator()), 1);
}

}  // namespace
