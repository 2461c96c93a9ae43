// The `tasklist` this platform answers itself, fed arguments split at NUL bytes (its filter and
// format reader). A refusal prints only an error; an answer only lines that end in CR LF.
#include <string>
#include <vector>

#include "platform/tools_builtin.h"
#include "support/fuzz_app.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args(1);
  for (size_t i = 0; i < size && args.size() <= 8; ++i) {
    if (data[i] == 0) {
      args.emplace_back();
    } else {
      args.back() += static_cast<char>(data[i]);
    }
  }
  if (args.back().empty()) args.pop_back();
  const auto run = platform::tasklist_tool(args);
  if (run.code != 0) {
    if (!run.out.empty() || run.err.empty()) fuzzing::finding("refusal without its error", run.out);
    return 0;
  }
  if (!run.err.empty()) fuzzing::finding("an answer with an error", run.err);
  for (std::size_t at = 0; at < run.out.size();) {
    const auto end = run.out.find('\n', at);
    if (end == std::string::npos || end == 0 || run.out[end - 1] != '\r') {
      fuzzing::finding("a line without CR LF", run.out.substr(at));
    }
    at = end + 1;
  }
  return 0;
}
