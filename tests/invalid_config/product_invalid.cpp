// A product whose document has no "productName".
#include "main/product.h"

namespace launcher {

const Product& product() {
  static const Product value{
      "Flormeta",
      "{\n  \"dataDirName\": \"Flormeta\",\n  \"ollamaTiers\": []\n}\n",
      "FLORMETA_ALLOW_LOW_RAM",
      "appconfig.json invalido",
  };
  return value;
}

}  // namespace launcher
