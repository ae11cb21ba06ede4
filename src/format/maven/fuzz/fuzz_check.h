// The properties the Maven XML readers keep on any input, shared by the
// libFuzzer targets (fuzz_driver.cpp, built by run.sh with clang) and the
// replay of the kept corpora under ctest (fuzz_replay_test.cpp):
//   - reading never crashes; a failure is the document's own (an XMLError);
//   - a read is deterministic, and a text read is never longer than the input;
//   - a version chosen from metadata is not empty and has no white space at
//     either end;
//   - a read with a cap below the input's size never reads more than the cap.
#pragma once

#include <set>
#include <string>
#include <string_view>

#include "base/io.h"
#include "format/maven/metadata.h"
#include "format/maven/xmltexts.h"

namespace tav::maven::fuzz {

inline bool Spaced(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// "" when the properties hold; otherwise what broke. kind is "metadata" or "pom".
inline std::string Check(const std::string& kind, std::string_view data) {
  std::string doc(data);
  if (kind == "metadata") {
    auto m = parseMetadata(doc);
    if (!m.ok()) return base::As<XMLError>(m.error()) ? "" : "not an XMLError: " + m.error().Message();
    auto again = parseMetadata(doc);
    if (!again.ok() || again->Release != m->Release || again->Latest != m->Latest || again->Versions != m->Versions) {
      return "not deterministic";
    }
    auto v = chooseVersion(*m);
    if (v.ok() && (v->empty() || Spaced(v->front()) || Spaced(v->back()))) return "untrimmed version " + *v;
    return "";
  }
  static const std::set<std::string> paths = {"groupId", "artifactId", "version", "parent/groupId", "parent/version"};
  for (int64_t cap : {static_cast<int64_t>(doc.size()), static_cast<int64_t>(doc.size() / 2)}) {
    base::StringReader r(doc);
    auto texts = ReadTexts(r, cap, paths);
    if (!texts.ok()) {
      if (!base::As<XMLError>(texts.error())) return "not an XMLError: " + texts.error().Message();
      continue;
    }
    for (const auto& t : *texts) {
      if (!paths.count(t.Path)) return "unasked path " + t.Path;
      if (static_cast<int64_t>(t.Text.size()) > cap) return "a text longer than the cap";
    }
  }
  return "";
}

}  // namespace tav::maven::fuzz
