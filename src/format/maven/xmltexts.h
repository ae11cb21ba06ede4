// The few texts the Maven format reads from XML documents (a POM, a
// maven-metadata.xml): the direct character data of elements named by
// their local-name path below the document element. Only the first element
// of the input is read; a DTD entity declaration or an entity it would
// supply is refused, so no document can expand itself.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "base/result.h"

namespace tav::maven {

// The input is not a well-formed document (also: it ended early, or was cut
// at the reader's cap, or declares entities).
class XMLSyntaxError : public base::ErrorNode {
 public:
  XMLSyntaxError(int64_t line, std::string what) : Line(line), What(std::move(what)) {}
  int64_t Line;
  std::string What;
  std::string Message() const override;
  std::string_view TypeName() const override { return "*xml.SyntaxError"; }
};

struct XMLText {
  std::string Path;  // e.g. "parent/groupId", local names joined by "/"
  std::string Text;  // the element's own character data, untrimmed
};

// Reads at most cap bytes of r (more input counts as a cut document) and
// gives the text of every element whose path is in paths, in document
// order. A read failure of r is returned as it is; every fault of the
// document is an XMLSyntaxError.
base::Result<std::vector<XMLText>> ReadTexts(base::Reader& r, int64_t cap, const std::set<std::string>& paths);

}  // namespace tav::maven
