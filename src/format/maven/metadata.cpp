/*
 * Reads a maven-metadata.xml through ReadTexts, keeping only the release, latest and listed
 * version texts under versioning. chooseVersion then picks one version from them with a fixed
 * precedence.
 */
#include "format/maven/metadata.h"

#include <set>

#include "base/format.h"
#include "base/io.h"
#include "base/strings.h"
#include "format/maven/xmltexts.h"

namespace tav::maven {

base::Result<metadata> parseMetadata(const std::string& doc) {
  // The set is heap-allocated and never destroyed, so it stays valid even during static
  // destruction.
  static const std::set<std::string>& paths =
      *new std::set<std::string>{"versioning/release", "versioning/latest", "versioning/versions/version"};
  base::StringReader r(doc);
  auto texts = ReadTexts(r, kMetadataCap, paths);
  if (!texts.ok()) return texts.error();
  metadata m;
  // A repeated release or latest element overwrites the earlier one, so the last one in the
  // document wins; versions accumulate in document order.
  for (auto& t : *texts) {
    if (t.Path == "versioning/release") m.Release = std::move(t.Text);
    if (t.Path == "versioning/latest") m.Latest = std::move(t.Text);
    if (t.Path == "versioning/versions/version") m.Versions.push_back(std::move(t.Text));
  }
  return m;
}

base::Result<std::string> chooseVersion(const metadata& m) {
  std::string v(base::TrimSpace(m.Release));
  if (v.empty()) v = base::TrimSpace(m.Latest);
  // The last listed version is taken, not the highest: with 1.10 then 1.9 listed and no release or
  // latest, 1.9 is chosen.
  if (v.empty() && !m.Versions.empty()) v = base::TrimSpace(m.Versions.back());
  if (v.empty()) return base::Errorf("maven-metadata.xml lists no version; pass --version");
  return v;
}

}  // namespace tav::maven
