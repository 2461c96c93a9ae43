/*
 * Builds and checks the text exchanged with pages. parse_bridge_message validates an incoming {id,
 * token, cmd, args} object. bridge_answer_script and bridge_event_script produce script calls to
 * the page's __settle and __dispatch. bridge_script fills the per-view token into the bridge
 * source, and is_valid_event_name limits event names to a fixed ASCII set.
 */
#include "shell/bridge.h"

namespace shell {

namespace {
constexpr std::string_view kTokenPlaceholder = "@QUIMBREL_TOKEN@";

// A JS string literal; bytes that are not UTF-8 become U+FFFD instead of failing.
std::string js_string(const std::string& text) {
  // Serialising a string as JSON gives a quoted, escaped literal that is also valid script source.
  return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}
}  // namespace

platform::Result<BridgeMessage> parse_bridge_message(std::string_view text) {
  // Parses without exceptions; malformed text yields a discarded value, which is rejected below.
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return platform::make_error("not a JSON object");
  auto id = j.find("id");
  // Only non-negative integers count: -1 or 1.5 is refused.
  if (id == j.end() || !id->is_number_unsigned()) return platform::make_error("no message id");
  auto token = j.find("token");
  if (token == j.end() || !token->is_string()) return platform::make_error("no token");
  auto cmd = j.find("cmd");
  if (cmd == j.end() || !cmd->is_string() || cmd->get_ref<const std::string&>().empty()) {
    return platform::make_error("no command");
  }
  BridgeMessage m;
  m.id = id->get<uint64_t>();
  m.token = token->get<std::string>();
  m.cmd = cmd->get<std::string>();
  auto args = j.find("args");
  // A missing or null args leaves the default empty object; any other non-object type is an error.
  if (args != j.end() && !args->is_null()) {
    if (!args->is_object()) return platform::make_error("arguments are not an object");
    m.args = *args;
  }
  return m;
}

std::string bridge_answer_script(uint64_t id, const CommandResult& result) {
  // The leading guard makes the script do nothing on a page without the bridge object. With id 7
  // and answer "42", the result is "...__settle(7,true,42)".
  const std::string head =
      "window.__QUIMBREL__&&window.__QUIMBREL__.__settle(" + std::to_string(id) + ",";
  // A JSON answer is valid script source as it stands, so it goes in verbatim (key order and
  // number forms unchanged).
  if (result && nlohmann::json::accept(result.value()))
    return head + "true," + result.value() + ")";
  // A successful but non-JSON answer still rejects the promise, using a fixed message.
  const std::string error = result ? "invalid command answer" : result.error();
  return head + "false," + js_string(error) + ")";
}

platform::Result<std::string> bridge_event_script(const std::string& event,
                                                  const std::string& payload_json) {
  if (!nlohmann::json::accept(payload_json)) {
    return platform::make_error("event " + event + ": payload is not JSON");
  }
  return "window.__QUIMBREL__&&window.__QUIMBREL__.__dispatch(" + js_string(event) + "," +
         payload_json + ")";
}

std::string bridge_script(std::string_view source, std::string_view token) {
  std::string out(source);
  // Searching resumes after the inserted token, so a token that contains the placeholder text is
  // not replaced again. For example, "x@QUIMBREL_TOKEN@y" with token "abc" gives "xabcy".
  for (size_t at = out.find(kTokenPlaceholder); at != std::string::npos;
       at = out.find(kTokenPlaceholder, at + token.size())) {
    out.replace(at, kTokenPlaceholder.size(), token);
  }
  return out;
}

bool is_valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  // ASCII only: "app:ready" passes; "a b" or any non-ASCII byte fails.
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '/' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace shell
