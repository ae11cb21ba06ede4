// The drivers of the file editor, one per syntax. A driver parses a file into
// a document that only it understands, applies mutations to it, and
// serialises it back; it must reproduce every file it accepts byte for byte.
// Drivers keep no state, so separate calls may run at the same time.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "mergefile/mutation.h"

namespace tav::mergefile {

// A parsed file, opaque to the editor.
class Document {
 public:
  virtual ~Document() = default;
};

class Driver {
 public:
  virtual ~Driver() = default;
  // Must accept empty input.
  virtual base::Result<std::shared_ptr<Document>> Parse(std::string_view bytes) const = 0;
  virtual base::Result<std::string> Serialize(const Document& doc) const = 0;
  // Whether Serialize gives exactly these bytes. Drivers that keep the
  // file's text answer without making a copy of it.
  virtual base::Result<bool> SerializesTo(const Document& doc, std::string_view bytes) const {
    auto out = Serialize(doc);
    if (!out.ok()) return out.error();
    return *out == bytes;
  }
  // Applies the mutations in order; may change the given document and return it.
  virtual base::Result<std::shared_ptr<Document>> Apply(std::shared_ptr<Document> doc,
                                                        const std::vector<Mutation>& mutations) const = 0;
  // Parse of bytes that Serialize made of doc, which the caller gives up.
  // A driver may reuse what it learnt of the text while making doc (such as
  // the reading that verified an edit) in place of reading it again; the
  // outcome must be what Parse(bytes) gives. By default doc is dropped first.
  virtual base::Result<std::shared_ptr<Document>> ParseSerialized(std::shared_ptr<Document> doc,
                                                                  std::string_view bytes) const {
    doc.reset();
    return Parse(bytes);
  }
};

std::shared_ptr<const Driver> NewINIDriver();
std::shared_ptr<const Driver> NewNpmrcDriver();
std::shared_ptr<const Driver> NewJSONDriver();
std::shared_ptr<const Driver> NewXMLDriver();
std::shared_ptr<const Driver> NewTOMLDriver();
std::shared_ptr<const Driver> NewYAMLDriver();

using DriverTable = std::map<Format, std::shared_ptr<const Driver>, std::less<>>;

// The program's driver table: "ini", "json", "npmrc", "toml", "xml", "yaml".
// Built once, never changed.
const DriverTable& Drivers();

}  // namespace tav::mergefile
