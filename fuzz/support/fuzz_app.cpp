/*
 * Builds one shell app per process that carries the first program's states, plus any states a
 * target adds, on a headless backend that checks each "status" payload as it is emitted. Targets
 * also call check_status_json and finding directly, and call clear_log after each run. Every
 * failed check goes through finding, which prints the failure and aborts so that libFuzzer keeps
 * the input.
 */
#include "support/fuzz_app.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "main/launcher.h"
#include "main/paths.h"
#include "shell/headless.h"
#include "support/launcher_harness.h"

namespace fuzzing {

namespace {

// Overrides only the event sink. Every other backend behaviour is inherited from the headless
// backend.
class CheckingBackend : public shell::HeadlessBackend {
 public:
  void emit_to_pages(const std::string& event, const std::string& payload_json) override {
    // Nothing is kept: a long run would otherwise hold every event.
    if (event == "status") check_status_json(payload_json);
  }
};

}  // namespace

void finding(std::string_view what, std::string_view detail) {
  std::fprintf(stderr, "finding: %.*s: %.*s\n", static_cast<int>(what.size()), what.data(),
               static_cast<int>(detail.size()), detail.data());
  std::abort();
}

void check_status_json(std::string_view text) {
  // The parse is run without exceptions, so invalid text gives a discarded value. That value is
  // not an object and fails the record check instead of throwing.
  const auto record = nlohmann::json::parse(text, nullptr, false);
  if (!record.is_object()) finding("status is not a JSON record", text);
  const auto percent = record.find("percent");
  // The integer test runs before get<int64_t>. A missing key, a float such as 50.5, 101 and -2 all
  // count as out of range.
  if (percent == record.end() || !percent->is_number_integer() || percent->get<int64_t>() < -1 ||
      percent->get<int64_t>() > 100) {
    finding("status percent outside -1..100", text);
  }
}

const shell::AppHandle& status_checking_app(
    const std::function<void(shell::Builder&)>& register_more) {
  static std::optional<shell::App> app;
  static std::optional<shell::AppHandle> handle;
  // Setup runs only on the first call. Later calls get the same handle, whatever register_more
  // they pass.
  if (!handle) {
    char folder[] = "/tmp/quimbrel-fuzz-XXXXXX";
    if (!mkdtemp(folder)) finding("setup", "no temporary folder");
    // Points APPDATA at the fresh folder before the app is built, so the build sees that folder.
    setenv("APPDATA", folder, 1);
    shell::Builder builder;
    launcher::flormeta_road().register_states(builder);
    // States both programs share keep the first program's registration.
    if (register_more) register_more(builder);
    auto built =
        builder.build(testing_support::test_context(), std::make_unique<CheckingBackend>());
    if (!built) finding("setup", built.error());
    app.emplace(std::move(*built));
    handle.emplace(app->handle());
  }
  return *handle;
}

void clear_log() {
  std::error_code ec;
  std::filesystem::remove(launcher::data_dir() / "logs" / "ollama.log", ec);
}

}  // namespace fuzzing
