#pragma once
// The text of bridge.js, compiled into the GTK shell library at build time.
#include <string_view>

namespace shell {

std::string_view bridge_script_source();

}  // namespace shell
