#pragma once
// What the three programs' contexts share; each product file passes only its own values.
#include <span>
#include <string_view>

#include "shell/context.h"

namespace context {

struct ProductValues {
  std::string_view name;         // "Flormeta": product name, window title
  std::string_view word;         // "flormeta": identifier ending, package name
  std::string_view version;      // "2.0.1"
  std::string_view description;  // one sentence, for the package information
  bool drag_drop_enabled = false;
  std::span<const shell::Asset> assets;
  std::string_view icon_rgba;  // 32 x 32 RGBA, 4,096 bytes
};

shell::Context make_context(const ProductValues& values);

}  // namespace context
