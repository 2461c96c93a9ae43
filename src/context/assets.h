#pragma once
// The asset tables that the build generates from ui/<product> (tools/embed-assets): entries
// sorted by key, each key "/" and a file name, each value the file compressed with Brotli.
#include <span>

#include "shell/context.h"

namespace context {

std::span<const shell::Asset> flormeta_assets();
std::span<const shell::Asset> brisvana_assets();
std::span<const shell::Asset> tolvenia_assets();

}  // namespace context
