#pragma once
// The first program's managed states on a headless shell whose loop never runs, for targets that
// reach a reader through the launcher state it publishes to. Every "status" event the shell is
// asked to send is checked on the way: a breach ends the process, which libFuzzer reports as a
// finding with its input saved.
#include <functional>
#include <string_view>

#include "shell/app.h"

namespace fuzzing {

// Built on first use, with APPDATA in a temporary folder of its own. `register_more` adds another
// program's own states beside the first program's, for targets that reach both; a target passes
// the same on every call.
const shell::AppHandle& status_checking_app(
    const std::function<void(shell::Builder&)>& register_more = {});

// A published status is a whole JSON record whose `percent` lies between -1 and 100.
void check_status_json(std::string_view text);

// Removes the launcher's log, so that a long run does not fill the disk.
void clear_log();

// Ends the process with the message; libFuzzer saves the input that led here.
[[noreturn]] void finding(std::string_view what, std::string_view detail);

}  // namespace fuzzing
