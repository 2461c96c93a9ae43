// The page bridge's message reader. An accepted message has object arguments; the scripts built
// from it are well formed: a rejection carries its text as one JSON string, and an event with
// the message's arguments as payload is always sent.
#include <nlohmann/json.hpp>
#include <string>

#include "shell/bridge.h"
#include "support/fuzz_app.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto message = shell::parse_bridge_message(text);
  if (!message) return 0;
  if (!message->args.is_object()) fuzzing::finding("arguments not an object", text);

  const std::string head = "__settle(" + std::to_string(message->id) + ",";
  const std::string rejected =
      shell::bridge_answer_script(message->id, platform::make_error(message->cmd));
  const auto from = rejected.find(head + "false,");
  if (from == std::string::npos || rejected.back() != ')') {
    fuzzing::finding("rejection script malformed", rejected);
  }
  const auto literal = rejected.substr(from + head.size() + 6);
  if (!nlohmann::json::accept(literal.substr(0, literal.size() - 1))) {
    fuzzing::finding("rejection text not one JSON string", rejected);
  }
  const std::string args =
      message->args.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  if (!shell::bridge_event_script("status", args)) fuzzing::finding("event refused", args);
  const std::string resolved = shell::bridge_answer_script(message->id, args);
  if (resolved.find(head + "true,") == std::string::npos) {
    fuzzing::finding("answer script malformed", resolved);
  }
  return 0;
}
