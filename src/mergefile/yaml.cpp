// The "yaml" driver: YAML files such as RubyGems' .gem/credentials. libyaml's
// events give a node tree with styles, anchors and positions (yaml_read.cpp).
// Edits replace one scalar, write a value after an empty key, insert block
// lines in the file's indent step, or delete whole lines (yaml_edit.cpp). A
// model of the intended result (yaml_model.cpp) is compared with the edited
// file once per change.
#include <memory>
#include <optional>

#include "base/format.h"
#include "mergefile/driver.h"
#include "mergefile/textdriver.h"
#include "mergefile/yaml_internal.h"

namespace tav::mergefile {

namespace {

using yaml_internal::ApplyOne;
using yaml_internal::Equal;
using yaml_internal::ModelApply;
using yaml_internal::YAMLDoc;
using yaml_internal::YamlRoot;
using yaml_internal::YModel;
using yaml_internal::YTree;

// The model check runs once per change: the text before the first mutation
// and after the last are read; the tree of a reading is kept for the
// mutations until one changes the text.
class YAMLEdit : public TextEdit {
 public:
  // The tree read first is kept for the model; the document reads its text
  // again after the mutations.
  explicit YAMLEdit(YAMLDoc& doc) : doc_(doc), first_(doc.tree), model_(*first_) {}
  base::Error Step(const Mutation& m) override {
    // The text before the first mutation that changes it: the first tree
    // refers to that text, which the model still reads, and reads it from
    // a copy kept here.
    std::optional<std::string> replaced;
    base::Error err = ApplyOne(doc_, m, first_src_ ? nullptr : &replaced);
    if (replaced) {
      first_src_ = std::move(replaced);
      first_->Rebase(*first_src_);
    }
    if (err) return err;
    ModelApply(model_, m.Op, m.Path, m.Value);
    return {};
  }
  base::Error Finish() override {
    if (doc_.Read()) return ErrUnreadableEdit("YAML");
    // The text and the model are both as they were read: they agree.
    if (doc_.tree == first_ && model_.Untouched()) return {};
    if (!Equal(model_, *doc_.tree)) return ErrStrayChange();
    return {};
  }

 private:
  YAMLDoc& doc_;
  std::shared_ptr<YTree> first_;
  // The text first_ was read from, once the document's text changed.
  std::optional<std::string> first_src_;
  YModel model_;
};

class YAMLDriver : public TextDriver<YAMLDoc> {
 public:
  YAMLDriver() : TextDriver("a YAML document") {}
  base::Result<std::shared_ptr<Document>> Parse(std::string_view bytes) const override {
    if (base::Error err = CheckBreaks(bytes)) return err;
    auto tree = YamlRoot(bytes);
    if (!tree.ok()) return tree.error();
    auto doc = std::make_shared<YAMLDoc>();
    doc->src = std::string(bytes);
    doc->tree = std::make_shared<YTree>(std::move(*tree));
    doc->tree->Rebase(doc->src);
    return std::shared_ptr<Document>(doc);
  }
  // The tree Apply left was read from this very text to verify the edit.
  base::Result<std::shared_ptr<Document>> ParseSerialized(std::shared_ptr<Document> doc,
                                                          std::string_view bytes) const override {
    auto* d = dynamic_cast<YAMLDoc*>(doc.get());
    if (d == nullptr || !d->tree || d->src != bytes) return Driver::ParseSerialized(std::move(doc), bytes);
    if (base::Error err = CheckBreaks(bytes)) return err;
    return doc;
  }
  static base::Error CheckBreaks(std::string_view bytes) {
    bool lone_cr = false;
    for (std::size_t i = bytes.find('\r'); i != std::string_view::npos; i = bytes.find('\r', i + 1)) {
      if (i + 1 == bytes.size() || bytes[i + 1] != '\n') {
        lone_cr = true;
        break;
      }
    }
    if (lone_cr || bytes.find("\xC2\x85") != std::string_view::npos ||
        bytes.find("\xE2\x80\xA8") != std::string_view::npos || bytes.find("\xE2\x80\xA9") != std::string_view::npos) {
      return base::Errorf("the file uses unusual line breaks (a lone CR, NEL, LS or PS); tav does not edit it");
    }
    return {};
  }

 protected:
  base::Result<std::unique_ptr<TextEdit>> Begin(YAMLDoc& doc) const override {
    if (base::Error err = doc.Read()) return err;
    return std::unique_ptr<TextEdit>(std::make_unique<YAMLEdit>(doc));
  }
};

}  // namespace

std::shared_ptr<const Driver> NewYAMLDriver() { return std::make_shared<YAMLDriver>(); }

}  // namespace tav::mergefile
