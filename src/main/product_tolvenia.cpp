/*
 * Builds this program's Product record once, as a function-local static, from a name, the embedded
 * configuration document and two texts; every caller gets that same object.
 */
#include "main/appconfig_documents.h"
#include "main/product.h"

namespace launcher {

const Product& product() {
  static const Product value{
      "Tolvenia",
      appconfig_tolvenia_json(),
      "TOLVENIA_ALLOW_LOW_RAM",
      "appconfig.json inválido",
  };
  return value;
}

}  // namespace launcher
