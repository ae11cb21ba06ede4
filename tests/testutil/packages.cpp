/*
 * Builds fixture bytes: a minimal .nuspec from an id and a version, a zipped .nupkg around it, and
 * a fixed binary specs index.
 */
#include "testutil/packages.h"

#include "testutil/archives.h"

namespace tav::testutil {

std::string Nuspec(const std::string& id, const std::string& version) {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
         "<package xmlns=\"http://schemas.microsoft.com/packaging/2013/05/nuspec.xsd\">\n"
         "  <metadata>\n    <id>" +
         id + "</id>\n    <version>" + version +
         "</version>\n    <authors>tav</authors>\n    <description>test</description>\n  </metadata>\n</package>\n";
}

std::string Nupkg(const std::string& id, const std::string& version) {
  // Zip takes pairs of entry name and contents; the library entry is 2000 repeated M bytes.
  return Zip({{"_rels/.rels", "<Relationships/>"},
              {id + ".nuspec", Nuspec(id, version)},
              {"lib/net8.0/" + id + ".dll", std::string(2000, 'M')},
              {"[Content_Types].xml", "<Types/>"}});
}

// The length is passed explicitly because the literal holds NUL bytes, where a constructor taking
// only a char pointer would stop. The literal is split after some escapes because a hex escape
// would otherwise swallow the digits that follow it.
const std::string kTwoRacks(
    "\x04\x08\x5b\x07"
    "\x5b\x08\x49\x22\x09rack\x06\x3a\x06\x45\x54\x55\x3a\x11Gem::Version\x5b\x06\x49\x22\x0a"
    "3.0.8\x06\x3b\x00\x54\x49\x22\x09ruby\x06\x3b\x00\x54"
    "\x5b\x08\x49\x22\x09rack\x06\x3b\x00\x54\x55\x3b\x06\x5b\x06\x49\x22\x0a"
    "3.1.0\x06\x3b\x00\x54\x49\x22\x09java\x06\x3b\x00\x54",
    99);

}  // namespace tav::testutil
