/*
 * Builds the format-to-driver table once, on first use. It is heap-allocated and never freed, so
 * it outlives static destruction.
 */
#include "mergefile/driver.h"

namespace tav::mergefile {

const DriverTable& Drivers() {
  static const DriverTable& table = *new DriverTable{
      {"ini", NewINIDriver()},   {"json", NewJSONDriver()}, {"npmrc", NewNpmrcDriver()},
      {"toml", NewTOMLDriver()}, {"xml", NewXMLDriver()},   {"yaml", NewYAMLDriver()},
  };
  return table;
}

}  // namespace tav::mergefile
