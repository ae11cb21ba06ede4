// The "json" driver: JSON configuration files (Docker's and Helm's
// config.json). Our own reader records the byte range of every value; each
// change is a splice into the unchanged text, laid out in the file's style,
// and the text is read again after every change.
#include "mergefile/json_internal.h"
#include "mergefile/textdriver.h"

namespace tav::mergefile {

namespace {

using json_internal::JSONDoc;

// Each changed step reads its text again: the next step edits that reading.
class JSONEdit : public TextEdit {
 public:
  explicit JSONEdit(JSONDoc& doc) : doc_(doc) {}
  base::Error Step(const Mutation& m) override {
    if (base::Error err = json_internal::CheckMutation(m)) return err;
    auto next = json_internal::ApplyOne(doc_, m);
    if (!next.ok()) return next.error();
    if (*next == doc_.src) return {};
    // The old text and tree go before the new tree is built.
    doc_.tree = json_internal::JTree{};
    doc_.src = std::move(*next);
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
    doc->src = std::string(bytes);
    doc->tree = std::move(*tree);
    return std::shared_ptr<Document>(doc);
  }

 protected:
  base::Result<std::unique_ptr<TextEdit>> Begin(JSONDoc& doc) const override {
    return std::unique_ptr<TextEdit>(std::make_unique<JSONEdit>(doc));
  }
};

}  // namespace

std::shared_ptr<const Driver> NewJSONDriver() { return std::make_shared<JSONDriver>(); }

}  // namespace tav::mergefile
