#include <gtest/gtest.h>

#include <map>
#include <string>

#include "mergefile/driver.h"

namespace tav::mergefile {
namespace {

// A document belongs to the driver that read it: every other driver refuses
// to write or edit it, in its own words, and leaves it as it was.
TEST(Drivers, RefuseADocumentOfAnotherDriver) {
  const std::map<std::string, std::string> what = {
      {"ini", "an INI document"},  {"json", "a JSON document"}, {"npmrc", "an .npmrc document"},
      {"toml", "a TOML document"}, {"xml", "an XML document"},  {"yaml", "a YAML document"},
  };
  ASSERT_EQ(Drivers().size(), what.size());
  for (const auto& [reader, reading] : Drivers()) {
    auto doc = reading->Parse("");
    ASSERT_TRUE(doc.ok()) << reader << ": " << doc.error().Message();
    for (const auto& [name, driver] : Drivers()) {
      if (name == reader) continue;
      const std::string want = "internal error: not " + what.at(name);
      auto text = driver->Serialize(**doc);
      ASSERT_FALSE(text.ok()) << name << " wrote a document of " << reader;
      EXPECT_EQ(text.error().Message(), want);
      auto edited = driver->Apply(*doc, {});
      ASSERT_FALSE(edited.ok()) << name << " edited a document of " << reader;
      EXPECT_EQ(edited.error().Message(), want);
    }
    auto own = reading->Serialize(**doc);
    ASSERT_TRUE(own.ok()) << reader;
    EXPECT_EQ(*own, "");
  }
}

}  // namespace
}  // namespace tav::mergefile
