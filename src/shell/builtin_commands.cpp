/*
 * Runs the built-in "plugin:<group>|<command>" commands. invoke_builtin splits the name and
 * requires the group and command to be catalogued. It then checks the permission set for the
 * requesting window and origin, and for shell spawn also the spawn allow list. Only after that
 * does it hand event and app commands to their handlers. Every refusal comes back as an error text
 * carrying the full command name.
 */
#include "shell/bridge.h"
#include "shell/builtin.h"
#include "shell/permissions.h"

namespace shell {

namespace {

using nlohmann::json;

CommandResult not_implemented(const std::string& command) {
  return platform::make_error("command " + command + " not implemented");
}

bool is_handler_id(const json& value) {
  // Accepts 3 and rejects -1 and 1.5, whether the parser stored the value as signed or unsigned.
  return value.is_number_unsigned() || (value.is_number_integer() && value.get<int64_t>() >= 0);
}

std::string json_text(const json& value) {
  // Invalid UTF-8 in strings becomes U+FFFD instead of throwing.
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// `spawn` may start only a program of the scope's allow list.
platform::Status check_spawn_scope(const Core& core, const Invoke& request) {
  auto program = request.args.find("program");
  if (program == request.args.end() || !program->is_string()) {
    return platform::make_error("command " + request.command + ": no program given");
  }
  auto sidecar = request.args.find("sidecar");
  // Anything but a literal true, including a missing flag, counts as a non-sidecar request.
  const bool as_sidecar =
      sidecar != request.args.end() && sidecar->is_boolean() && sidecar->get<bool>();
  auto args = request.args.find("args");
  // An absent, null or empty-array args counts as no arguments. So args [] matches any entry,
  // while ["-v"] needs an entry with any_args set.
  const bool has_args =
      args != request.args.end() && !(args->is_array() && args->empty()) && !args->is_null();
  const bool page_is_local = core.is_local_origin(request.page_url);
  // The first entry of any capability that applies to this window and origin, and matches name,
  // sidecar flag and argument rule, is enough.
  for (const Capability* cap :
       applicable_capabilities(core.context(), request.window_label, page_is_local)) {
    for (const auto& entry : cap->spawn_allow) {
      if (entry.name != program->get_ref<const std::string&>()) continue;
      if (entry.sidecar != as_sidecar) continue;
      if (has_args && !entry.any_args) continue;
      return {};
    }
  }
  return platform::make_error("command " + request.command + " not allowed: program " +
                              program->get<std::string>() + " is outside the spawn scope");
}

CommandResult event_command(Core& core, const std::string& command, const Invoke& request) {
  const json& args = request.args;
  auto event = args.find("event");
  // The event name is checked for every subcommand before it is dispatched.
  if (event == args.end() || !event->is_string() ||
      !is_valid_event_name(event->get_ref<const std::string&>())) {
    return platform::make_error("command " + request.command + ": invalid event name");
  }
  if (command == "listen") {
    // The page keeps its own listeners; the shell only vouches for the subscription.
    auto handler = args.find("handler");
    if (handler == args.end() || !is_handler_id(*handler)) {
      return platform::make_error("command " + request.command + ": invalid handler id");
    }
    // Echoes the page's own handler id back as the answer.
    return json_text(*handler);
  }
  if (command == "unlisten") {
    auto id = args.find("eventId");
    if (id == args.end() || !is_handler_id(*id)) {
      return platform::make_error("command " + request.command + ": invalid handler id");
    }
    return std::string("null");
  }
  if (command == "emit") {
    auto payload = args.find("payload");
    platform::Status s =
        core.emit(event->get<std::string>(), payload == args.end() ? "null" : json_text(*payload));
    if (!s) return platform::make_error(s.error());
    return std::string("null");
  }
  return not_implemented(request.command);
}

CommandResult app_command(Core& core, const std::string& command, const Invoke& request) {
  const Context& context = core.context();
  if (command == "name") return json_text(context.package.name);
  if (command == "version") return json_text(context.package.version);
  if (command == "identifier") return json_text(context.identifier);
  return not_implemented(request.command);
}

}  // namespace

CommandResult invoke_builtin(Core& core, const Invoke& request) {
  // "plugin:<group>|<command>"
  const std::string& name = request.command;
  const size_t bar = name.find('|');
  const std::string_view prefix = "plugin:";
  // The name must start with "plugin:" and contain a '|'. For "plugin:event|listen", bar is 12, so
  // the group is "event" and the command "listen".
  if (name.rfind(prefix, 0) != 0 || bar == std::string::npos) {
    return platform::make_error("command " + name + " not found");
  }
  const std::string group_name = name.substr(prefix.size(), bar - prefix.size());
  const std::string command = name.substr(bar + 1);
  const CommandGroup* group = find_command_group(group_name);
  // An unknown group or an uncatalogued command gives the same "not found" text as a malformed
  // name.
  if (!group || !is_catalogued(*group, command)) {
    return platform::make_error("command " + name + " not found");
  }

  platform::Status allowed =
      check_command_permission(core.context(), request.window_label,
                               core.is_local_origin(request.page_url), *group, command);
  if (!allowed) return platform::make_error(allowed.error());

  if (group_name == "shell" && command == "spawn") {
    platform::Status in_scope = check_spawn_scope(core, request);
    if (!in_scope) return platform::make_error(in_scope.error());
  }
  if (group_name == "event") return event_command(core, command, request);
  if (group_name == "app") return app_command(core, command, request);
  return not_implemented(name);
}

}  // namespace shell
