// The "toml" driver: TOML files such as Cargo's .cargo/config.toml. Our own
// strict reader gives a flat model of what a text means, our own scanner the
// byte positions of headers, keys and values; edits are splices into the
// unchanged text, checked against the model. A text the strict reader
// refuses goes to toml++, whose verdict and message stand.
#include "mergefile/driver.h"
#include "mergefile/linetext.h"
#include "mergefile/splice.h"
#include "mergefile/textdriver.h"
#include "mergefile/toml_internal.h"

namespace tav::mergefile {

namespace {

using toml_internal::Decode;
using toml_internal::Decoded;
using toml_internal::FromDecoded;
using toml_internal::Keys;
using toml_internal::ReadStrict;
using toml_internal::TModel;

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
  // The model of src, until Apply takes it; Apply leaves the model of the
  // text it verified.
  std::optional<TModel> model;
  // Whether the strict reader made the model: then the scanner reads src
  // too, with no need to try.
  bool strict = false;
};

// The model of a text: the strict reader's, else toml++'s.
std::optional<TModel> ReadModel(std::string_view text, bool& strict, const toml_internal::TRoom& room = {}) {
  auto model = ReadStrict(text, room);
  strict = model.has_value();
  if (model) return model;
  Decoded dec = Decode(text);
  if (dec.err) return std::nullopt;
  return FromDecoded(*dec.table);
}

// The steps edit the text and a model of what it reads as; Finish reads the
// edited text once and checks that it reads as the model. A key's one-line
// string that the strict reader read is replaced in place instead, with the
// model kept exact: the new string token reads on its own as the value, and
// the reader goes on after it as it went on after the old one. Another edit
// of the key-values of one section keeps the model exact too, checked by a
// reading of that section alone (EditedInPlace).
class TOMLEdit : public TextEdit {
 public:
  TOMLEdit(TOMLDoc& doc, TModel model, bool strict) : doc_(doc), model_(std::move(model)), exact_(strict) {
    model_.Bind(doc_.src);
  }
  base::Error Step(const Mutation& m) override {
    Keys path;
    for (const mergefile::Step& s : m.Path) path.push_back(s.Name);
    // While the model is the strict reader's model of the text, it tells
    // where the sections on the path are.
    std::vector<uint32_t> sections;
    const bool fresh = exact_ && !before_;
    bool targeted = fresh && model_.SectionsOn(path, sections);
    std::optional<toml_internal::TValueSplice> value;
    base::Error err = toml_internal::ApplyOne(doc_.src, before_, m, targeted ? &sections : nullptr, value);
    if (!err && value) {
      if (fresh && toml_internal::ReplaceString(model_, doc_.src, path, *value, m.Value)) return {};
      toml_internal::ReplaceText(doc_.src, before_, TextSplice(doc_.src, value->start, value->end, value->token));
    }
    // An edit of one section's key-values is checked by a reading of that
    // section, and the model kept exact.
    if (!err && fresh && before_ && toml_internal::EditedInPlace(model_, *before_, doc_.src, m.Op, path, m.Value)) {
      before_.reset();
      return {};
    }
    // The model's text is the one before the edit, wherever it is now.
    model_.Bind(before_ ? *before_ : doc_.src);
    if (err) return err;
    bool changed = model_.Apply(m.Op, path, m.Value);
    exact_ = exact_ && !changed;
    model_changed_ = changed || model_changed_;
    return {};
  }
  base::Error Finish() override {
    // The text still reads as the model: nothing to read again.
    if (!before_ && (exact_ || !model_changed_)) {
      doc_.model = std::move(model_);
      return {};
    }
    // The comparison looks nodes up in the edited text's model only. The
    // model moves onto the edited text, so that the text before the edit
    // goes before a second model is read, which is given the room this one
    // takes.
    toml_internal::TRoom room = model_.RoomOf();
    model_.DropIndex();
    if (before_) {
      model_.MoveTo(*before_, doc_.src);
      before_.reset();
    }
    model_.TrimArena();
    bool strict = false;
    auto edited = ReadModel(doc_.src, strict, room);
    if (!edited) return ErrUnreadableEdit("TOML");
    edited->Bind(doc_.src);
    if (!model_.SameValues(*edited)) return ErrStrayChange();
    doc_.model = std::move(edited);
    doc_.strict = strict;
    return {};
  }

 private:
  TOMLDoc& doc_;
  TModel model_;
  std::optional<std::string> before_;  // the text before the first change
  // model_ is what the strict reader makes of the text as it is now (it
  // made model_, and every step since kept it so).
  bool exact_;
  bool model_changed_ = false;
};

class TOMLDriver : public TextDriver<TOMLDoc> {
 public:
  TOMLDriver() : TextDriver("a TOML document") {}
  base::Result<std::shared_ptr<Document>> Parse(std::string_view bytes) const override {
    if (auto model = ReadStrict(bytes)) {
      auto doc = std::make_shared<TOMLDoc>();
      AssignWithRoom(doc->src, bytes);
      doc->model = std::move(model);
      doc->strict = true;
      return std::shared_ptr<Document>(doc);
    }
    // toml++ and the scanner decide, and toml++ words the error.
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
    doc->model = FromDecoded(*dec.table);
    return std::shared_ptr<Document>(doc);
  }
  // The text Apply left was read there; the scanner reads it unless the
  // strict reader did.
  base::Result<std::shared_ptr<Document>> ParseSerialized(std::shared_ptr<Document> doc,
                                                          std::string_view bytes) const override {
    auto* d = dynamic_cast<TOMLDoc*>(doc.get());
    if (d == nullptr || !d->model || d->src != bytes) return Driver::ParseSerialized(std::move(doc), bytes);
    if (!d->strict && !toml_internal::ScanTOML(bytes).ok()) return Driver::ParseSerialized(std::move(doc), bytes);
    return doc;
  }

 protected:
  base::Result<std::unique_ptr<TextEdit>> Begin(TOMLDoc& doc) const override {
    // The model starts from the reading Parse made of the same text.
    std::optional<TModel> model = std::move(doc.model);
    bool strict = doc.strict;
    doc.model.reset();
    if (!model) {
      model = ReadModel(doc.src, strict);
      if (!model) return base::Errorf("the file is not valid TOML");
    }
    return std::unique_ptr<TextEdit>(std::make_unique<TOMLEdit>(doc, std::move(*model), strict));
  }
};

}  // namespace

namespace toml_internal {

const TModel* KeptModel(const Document& doc, std::string_view& text) {
  auto* d = dynamic_cast<const TOMLDoc*>(&doc);
  if (d == nullptr || !d->model || !d->strict) return nullptr;
  text = d->src;
  return &*d->model;
}

}  // namespace toml_internal

std::shared_ptr<const Driver> NewTOMLDriver() { return std::make_shared<TOMLDriver>(); }

}  // namespace tav::mergefile
