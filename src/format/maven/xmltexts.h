// The few texts the Maven format reads from XML documents (a POM, a
// maven-metadata.xml): the direct character data of elements named by
// their local-name path below the document element, read through xmlread
// (entities refused, size and depth capped). Only the first element of the
// input is read.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "base/result.h"

namespace tav::maven {

// The input is not a document we read: not well-formed, cut short, over
// its cap, too deep, or declaring entities. The text is xmlread's, about
// "it".
class XMLError : public base::ErrorNode {
 public:
  explicit XMLError(base::Error cause) : cause_(std::move(cause)) {}
  std::string Message() const override { return cause_.Message(); }
  base::Error Unwrap() const override { return cause_; }
  std::string_view TypeName() const override { return "*maven.XMLError"; }

 private:
  base::Error cause_;
};

struct XMLText {
  std::string Path;  // e.g. "parent/groupId", local names joined by "/"
  std::string Text;  // the element's own character data, untrimmed
};

// Reads at most cap bytes of r and gives the text of every element whose
// path is in paths, in document order. A read failure of r is returned as
// it is; every fault of the document is an XMLError.
base::Result<std::vector<XMLText>> ReadTexts(base::Reader& r, int64_t cap, const std::set<std::string>& paths);

}  // namespace tav::maven
