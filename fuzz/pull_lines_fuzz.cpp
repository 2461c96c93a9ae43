// The engine's pull stream read line by line: the input is the body of an /api/pull answer,
// sent in chunks whose size the first byte sets, so lines also arrive split. Reached through the
// first program's pull_model() and the third program's, which trims each line's white space
// first; every status either publishes must be a whole JSON record with percent -1..100.
#include <mutex>
#include <string>

#include "main/engine.h"
#include "main/tolvenia/engine.h"
#include "main/tolvenia/road.h"
#include "support/fuzz_app.h"
#include "support/loopback_server.h"

namespace {
std::mutex g_mutex;
fuzzing::Answer g_answer;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzzing::LoopbackServer engine(11434, [](const std::string& path) {
    // The third program asks for the installed models first: none, so it pulls.
    if (path == "/api/tags") return fuzzing::Answer{.status = 404};
    std::lock_guard lock(g_mutex);
    return g_answer;
  });
  if (size == 0) return 0;
  const auto& app = fuzzing::status_checking_app(launcher::tolvenia::register_states);
  {
    std::lock_guard lock(g_mutex);
    g_answer.chunk = data[0] % 32;  // 0: one piece with a Content-Length
    g_answer.body.assign(reinterpret_cast<const char*>(data) + 1, size - 1);
  }
  launcher::pull_model(app, "llama3.2:1b");
  launcher::tolvenia::pull_model(app, launcher::tolvenia::ollama_agent(), "llama3.2:1b");
  fuzzing::clear_log();
  return 0;
}
