#pragma once
// The page bridge protocol, without GTK. A page posts {id, token, cmd, args} as JSON text; the
// shell answers by evaluating a script that settles promise `id`, and delivers events by
// evaluating a script that calls the page's listeners. The bridge script itself is bridge.js.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace shell {

using CommandResult = platform::Result<std::string>;

struct BridgeMessage {
  uint64_t id = 0;
  std::string token;  // the web view's secret, known only to the injected script
  std::string cmd;
  nlohmann::json args = nlohmann::json::object();
};

// Parses a message posted by the bridge script; an error for anything else.
platform::Result<BridgeMessage> parse_bridge_message(std::string_view text);

// The script that resolves promise `id` with the JSON answer or rejects it with the error text.
// An answer that is not JSON rejects the promise.
std::string bridge_answer_script(uint64_t id, const CommandResult& result);

// The script that hands an event to the page's listeners; an error when the payload is not JSON.
platform::Result<std::string> bridge_event_script(const std::string& event,
                                                  const std::string& payload_json);

// The bridge script for one web view: `source` (bridge.js) with the web view's token filled in.
std::string bridge_script(std::string_view source, std::string_view token);

// Event names pages may listen to: letters, digits, '-', '/', ':' and '_'.
bool is_valid_event_name(std::string_view name);

}  // namespace shell
