/*
 * Builds the first program's shell context. It passes the shared maker this program's values, with
 * drag-and-drop turned on, its embedded assets and its window icon.
 */
#include "context/assets.h"
#include "context/context.h"
#include "context/context_common.h"

namespace context {
namespace {

constexpr unsigned char kWindowIcon[] = {
#include "context/icon_flormeta.inc"
};
// The icon must be exactly 32 by 32 RGBA pixels (4,096 bytes), the size make_context declares
// without checking.
static_assert(sizeof kWindowIcon == 32 * 32 * 4);

}  // namespace

shell::Context build_flormeta_context() {
  return make_context(ProductValues{
      .name = "Flormeta",
      .word = "flormeta",
      .version = "2.0.1",
      .description = "Flormeta — gestión de flujo de caja inteligente con IA local para PYMEs, de "
                     "la Ostrevia.",
      .drag_drop_enabled = true,
      .assets = flormeta_assets(),
      .icon_rgba = {reinterpret_cast<const char*>(kWindowIcon), sizeof kWindowIcon},
  });
}

}  // namespace context
