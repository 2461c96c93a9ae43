/*
 * Builds the third program's shell context. It passes the shared maker this program's values, with
 * drag-and-drop turned off, its assets and its icon.
 */
#include "context/assets.h"
#include "context/context.h"
#include "context/context_common.h"

namespace context {
namespace {

constexpr unsigned char kWindowIcon[] = {
#include "context/icon_tolvenia.inc"
};
// The icon must be exactly 32 by 32 RGBA pixels (4,096 bytes), the size make_context declares
// without checking.
static_assert(sizeof kWindowIcon == 32 * 32 * 4);

}  // namespace

shell::Context build_tolvenia_context() {
  return make_context(ProductValues{
      .name = "Tolvenia",
      .word = "tolvenia",
      .version = "1.1.4",
      .description =
          "Tolvenia — asistente de marca y redes con IA local para PYMEs, de la Ostrevia (XQO).",
      .drag_drop_enabled = false,
      .assets = tolvenia_assets(),
      .icon_rgba = {reinterpret_cast<const char*>(kWindowIcon), sizeof kWindowIcon},
  });
}

}  // namespace context
