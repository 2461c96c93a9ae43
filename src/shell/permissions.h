#pragma once
// The shell's permission catalogue and the check of a page's request to a built-in command group
// or the sidecar facility against the capabilities of the context.
//
// Permission names: "core:<group>:default" (the group's default set), "core:<group>:allow-<cmd>"
// and "core:<group>:deny-<cmd>" (one command; '_' written '-'), "core:default" (the default sets
// of the nine core groups); the sidecar facility is group "shell": "shell:default",
// "shell:allow-<cmd>", "shell:deny-<cmd>". A deny wins over any allow.
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"
#include "shell/context.h"

namespace shell {

struct CommandGroup {
  std::string_view name;                   // "app", "event", ..., "shell"
  std::string_view prefix;                 // "core:app", ..., "shell"
  std::vector<std::string_view> defaults;  // commands of the group's default set
  std::vector<std::string_view> others;    // catalogued commands outside it
};

const std::vector<CommandGroup>& command_catalogue();
const CommandGroup* find_command_group(std::string_view name);
bool is_catalogued(const CommandGroup& group, std::string_view command);

// Whether the permission name allows (or, for a deny name, denies) the command of the group.
bool permission_allows(std::string_view permission, const CommandGroup& group,
                       std::string_view command);
bool permission_denies(std::string_view permission, const CommandGroup& group,
                       std::string_view command);

// Window label patterns: '*' any run of characters, '?' one character.
bool label_matches(std::string_view pattern, std::string_view label);

// The capabilities that apply to a page: its window's label matches, and the page is local or
// the capability admits remote pages.
std::vector<const Capability*> applicable_capabilities(const Context& context,
                                                       const std::string& window_label,
                                                       bool page_is_local);

// Whether the request may run `command` of `group` (a catalogued one); the refusal text if not.
platform::Status check_command_permission(const Context& context, const std::string& window_label,
                                          bool page_is_local, const CommandGroup& group,
                                          std::string_view command);

}  // namespace shell
