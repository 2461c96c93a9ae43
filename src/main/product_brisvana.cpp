/*
 * Brisvana's product values, built on the first call and kept for the rest of the program.
 */
#include "main/appconfig_documents.h"
#include "main/product.h"

namespace launcher {

const Product& product() {
  static const Product value{
      "Brisvana",
      appconfig_brisvana_json(),
      "BRISVANA_ALLOW_LOW_RAM",
      "appconfig.json invalido",
  };
  return value;
}

}  // namespace launcher
