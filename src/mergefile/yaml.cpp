// The "yaml" driver: YAML files such as RubyGems' .gem/credentials. libyaml's
// events give a node tree with styles, anchors and positions (yaml_read.cpp);
// the plain forms most files use are read into the same tree in one pass by
// a strict reader of our own (yaml_strict.cpp), which leaves the rest to
// libyaml. Edits replace one scalar, write a value after an empty key, insert block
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
using yaml_internal::ReadLibyaml;
using yaml_internal::ReadResult;
using yaml_internal::ReadStrict;
using yaml_internal::RootOf;
using yaml_internal::YAMLDoc;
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
    // The text before the mutation, when the mutation changed it (the
    // document's tree may also be missing when the text an earlier one
    // made does not read).
    std::optional<std::string> replaced;
    base::Error err = ApplyOne(doc_, m, first_state_ != kKept ? &replaced : nullptr);
    if (replaced) {
      // The first tree refers to the text it was read from, which the
      // model still reads: after one change it reads the lines the change
      // left out from a copy of its own; after more it gets that text back.
      if (first_state_ == kSame) {
        first_->Follow(*replaced, doc_.src);
        first_state_ = kFollowing;
      } else {
        first_src_ = first_->Restore(*replaced);
        first_->Rebase(first_src_);
        first_state_ = kKept;
      }
    }
    if (err) return err;
    ModelApply(model_, m.Op, m.Path, m.Value);
    return {};
  }
  base::Error Finish() override {
    // The lines of the text read are listed only once they are asked for,
    // when the tree read first is gone.
    if (doc_.Read(false)) return ErrUnreadableEdit("YAML");
    // The text and the model are both as they were read: they agree.
    if (doc_.tree == first_ && model_.Untouched()) return {};
    if (!Equal(model_, *doc_.tree)) return ErrStrayChange();
    return {};
  }

 private:
  YAMLDoc& doc_;
  std::shared_ptr<YTree> first_;
  // The document's text is still the one first_ was read from, or changed
  // once (first_ follows the change), or more often (first_src_ is it).
  enum { kSame, kFollowing, kKept } first_state_ = kSame;
  std::string first_src_;
  YModel model_;
};

class YAMLDriver : public TextDriver<YAMLDoc> {
 public:
  YAMLDriver() : TextDriver("a YAML document") {}
  base::Result<std::shared_ptr<Document>> Parse(std::string_view bytes) const override {
    // A text the strict reader reads has no unusual line breaks; libyaml
    // reads any other once they are ruled out.
    std::optional<ReadResult> strict = ReadStrict(bytes);
    if (!strict) {
      if (base::Error err = CheckBreaks(bytes)) return err;
    }
    auto tree = RootOf(strict ? std::move(*strict) : ReadLibyaml(bytes));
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
    if (d->tree->ReadStrictly()) return doc;  // read by the strict reader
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
