// The "json" driver: JSON configuration files (Docker's and Helm's
// config.json). Our own reader records the byte range of every value; each
// change is a splice into the unchanged text, laid out in the file's style,
// and the text is read again after every change (only the string put in
// place of a scalar, or only the small container that holds the change,
// where that is all it changed).
#include "mergefile/json_internal.h"
#include "mergefile/splice.h"
#include "mergefile/textdriver.h"

namespace tav::mergefile {

namespace {

using json_internal::JSONDoc;

// Each changed step reads its text again: the next step edits that reading.
// A string put in place of a scalar is read on its own, and a change within
// a container that holds at most half of the tree reads that container
// again; the rest of the tree moves along.
class JSONEdit : public TextEdit {
 public:
  explicit JSONEdit(JSONDoc& doc) : doc_(doc) {}
  base::Error Step(const Mutation& m) override {
    if (base::Error err = json_internal::CheckMutation(m)) return err;
    auto change = json_internal::ApplyOne(doc_, m);
    if (!change.ok()) return change.error();
    if (!*change) return {};
    json_internal::Change(doc_.src, **change);
    if (json_internal::ReadAgain(doc_.tree, doc_.src, **change)) return {};
    // The old tree goes before the new one is built.
    doc_.tree = json_internal::JTree{};
    auto tree = json_internal::ParseBody(doc_.src);
    if (!tree.ok()) return ErrUnreadableStep(tree.error());
    doc_.tree = std::move(*tree);
    return {};
  }

 private:
  JSONDoc& doc_;
};

class JSONDriver : public TextDriver<JSONDoc> {
 public:
  JSONDriver() : TextDriver("a JSON document") {}
  base::Result<std::shared_ptr<Document>> Parse(std::string_view bytes) const override {
    auto doc = std::make_shared<JSONDoc>();
    if (bytes.starts_with(kUTF8BOM)) {
      doc->bom = true;
      bytes.remove_prefix(kUTF8BOM.size());
    }
    auto tree = json_internal::ParseBody(bytes);
    if (!tree.ok()) return tree.error();
    AssignWithRoom(doc->src, bytes);
    doc->tree = std::move(*tree);
    return std::shared_ptr<Document>(doc);
  }
  // The tree of a document always reads its text: Apply reads every edit
  // again, in whole or in part.
  base::Result<std::shared_ptr<Document>> ParseSerialized(std::shared_ptr<Document> doc,
                                                          std::string_view bytes) const override {
    return ReuseWhenSame(std::move(doc), bytes);
  }

 protected:
  base::Result<std::unique_ptr<TextEdit>> Begin(JSONDoc& doc) const override {
    return std::unique_ptr<TextEdit>(std::make_unique<JSONEdit>(doc));
  }
};

}  // namespace

std::shared_ptr<const Driver> NewJSONDriver() { return std::make_shared<JSONDriver>(); }

}  // namespace tav::mergefile
