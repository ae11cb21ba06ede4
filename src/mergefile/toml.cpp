// The "toml" driver: TOML files such as Cargo's .cargo/config.toml. Our own
// scanner gives the byte positions of headers, keys and values; edits are
// splices into the unchanged text. toml++ reads every text: its verdict and
// message stand, and its reading is the model an edit is checked with.
#include "mergefile/driver.h"
#include "mergefile/textdriver.h"
#include "mergefile/toml_internal.h"

namespace tav::mergefile {

namespace {

using toml_internal::Decode;
using toml_internal::Decoded;
using toml_internal::Keys;

// The scanner must have accepted a text, or the text must hold few enough
// separators, before toml++ reads it: toml++ recurses once per key part and
// runs out of stack on keys of tens of thousands of parts.
constexpr std::size_t kMaxSeparatorsForReader = 2000;

std::size_t CountSeparators(std::string_view s) {
  std::size_t n = 0;
  for (char c : s) n += (c == '.' || c == '[' || c == '{');
  return n;
}

struct TOMLDoc : TextDocument {
  // toml++'s reading of src, until Apply takes it; Apply leaves the reading
  // of the text it verified.
  std::optional<toml::table> model;
};

// The steps edit the text and a model of what it reads as; Finish reads the
// edited text once and checks that it reads as the model.
class TOMLEdit : public TextEdit {
 public:
  TOMLEdit(TOMLDoc& doc, toml::table model) : doc_(doc), model_(std::move(model)) {}
  base::Error Step(const Mutation& m) override {
    bool changed = false;
    if (base::Error err = toml_internal::ApplyOne(doc_.src, m, changed)) return err;
    Keys path;
    for (const mergefile::Step& s : m.Path) path.push_back(s.Name);
    text_changed_ = changed || text_changed_;
    model_changed_ = toml_internal::ModelApply(model_, m.Op, path, m.Value) || model_changed_;
    return {};
  }
  base::Error Finish() override {
    // The text and the model are both as they were read: they agree.
    if (!text_changed_ && !model_changed_) {
      doc_.model = std::move(model_);
      return {};
    }
    Decoded edited = Decode(doc_.src);
    if (edited.err) return ErrUnreadableEdit("TOML");
    if (!toml_internal::SameValues(model_, *edited.table)) return ErrStrayChange();
    doc_.model = std::move(edited.table);
    return {};
  }

 private:
  TOMLDoc& doc_;
  toml::table model_;
  bool text_changed_ = false, model_changed_ = false;
};

class TOMLDriver : public TextDriver<TOMLDoc> {
 public:
  TOMLDriver() : TextDriver("a TOML document") {}
  // toml++ and the scanner decide, and toml++ words the error.
  base::Result<std::shared_ptr<Document>> Parse(std::string_view bytes) const override {
    auto secs = toml_internal::ScanTOML(bytes);
    if (!secs.ok()) {
      if (base::Is(secs.error(), toml_internal::ErrTooDeep())) return secs.error();
      if (CountSeparators(bytes) > kMaxSeparatorsForReader) {
        return base::Errorf("the file is not valid TOML; fix it and run again");
      }
    }
    Decoded dec = Decode(bytes);
    if (dec.err) {
      if (dec.line > 0) {
        return base::Errorf("line %d, column %d: the file is not valid TOML; fix it and run again", dec.line,
                            dec.column);
      }
      return base::Errorf("the file is not valid TOML; fix it and run again");
    }
    if (!secs.ok()) return base::Errorf("the file is not valid TOML; fix it and run again");
    secs->clear();
    auto doc = std::make_shared<TOMLDoc>();
    doc->src = std::string(bytes);
    doc->model = std::move(dec.table);
    return std::shared_ptr<Document>(doc);
  }
  // toml++ read the text Apply left there; the scanner reads it here.
  base::Result<std::shared_ptr<Document>> ParseSerialized(std::shared_ptr<Document> doc,
                                                          std::string_view bytes) const override {
    auto* d = dynamic_cast<TOMLDoc*>(doc.get());
    if (d == nullptr || !d->model || d->src != bytes || !toml_internal::ScanTOML(bytes).ok()) {
      return Driver::ParseSerialized(std::move(doc), bytes);
    }
    return doc;
  }

 protected:
  base::Result<std::unique_ptr<TextEdit>> Begin(TOMLDoc& doc) const override {
    // The model starts from the reading Parse made of the same text.
    std::optional<toml::table> model = std::move(doc.model);
    doc.model.reset();
    if (!model) {
      Decoded dec = Decode(doc.src);
      if (dec.err) return base::Errorf("the file is not valid TOML");
      model = std::move(dec.table);
    }
    return std::unique_ptr<TextEdit>(std::make_unique<TOMLEdit>(doc, std::move(*model)));
  }
};

}  // namespace

std::shared_ptr<const Driver> NewTOMLDriver() { return std::make_shared<TOMLDriver>(); }

}  // namespace tav::mergefile
