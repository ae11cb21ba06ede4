// The skeleton of the drivers that keep a file's text as it is (JSON, XML,
// TOML, YAML, INI, .npmrc). Their document holds the text (the JSON, XML,
// TOML and YAML drivers take a UTF-8 byte-order mark off it and remember
// it; INI and .npmrc keep it in the text); Serialize gives the text back;
// Apply runs one edit of the driver's own over the mutations, step by step,
// and lets it check the whole at the end. A driver then only reads its
// syntax and edits its text:
//
//   class JSONDriver : public TextDriver<JSONDoc> {
//    public:
//     JSONDriver() : TextDriver("a JSON document") {}
//     base::Result<std::shared_ptr<Document>> Parse(std::string_view bytes) const override;
//    protected:
//     base::Result<std::unique_ptr<TextEdit>> Begin(JSONDoc& doc) const override;
//   };
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/format.h"
#include "base/result.h"
#include "mergefile/driver.h"
#include "mergefile/mutation.h"

namespace tav::mergefile {

inline constexpr std::string_view kUTF8BOM = "\xEF\xBB\xBF";

struct TextDocument : Document {
  bool bom = false;  // the file began with a byte-order mark, which src leaves out
  std::string src;
};

// One Apply of a list of mutations to a document.
class TextEdit {
 public:
  virtual ~TextEdit() = default;
  // One mutation; the error is given the mutation's name in front.
  virtual base::Error Step(const Mutation& m) = 0;
  // After the last mutation: the check of the whole edit.
  virtual base::Error Finish() { return {}; }
};

// The edit of a driver whose steps each stand alone and whose whole needs
// no check of its own (INI, .npmrc): every step is one call of step.
template <class Doc>
class StepEdit : public TextEdit {
 public:
  using StepFunc = base::Error (*)(Doc& doc, const Mutation& m);
  StepEdit(Doc& doc, StepFunc step) : doc_(doc), step_(step) {}
  base::Error Step(const Mutation& m) override { return step_(doc_, m); }

 private:
  Doc& doc_;
  StepFunc step_;
};

// "internal error: not <what>".
base::Error ErrNotA(std::string_view what);
// What a step says when the text it made no longer reads as its syntax.
base::Error ErrUnreadableStep(const base::Error& cause);
// What Finish says when the edited text does not read as its syntax
// ("TOML"), and when it reads but changed entries the mutations do not name.
base::Error ErrUnreadableEdit(std::string_view syntax);
base::Error ErrStrayChange();

template <class Doc>
class TextDriver : public Driver {
 public:
  base::Result<std::string> Serialize(const Document& doc) const final {
    auto* d = dynamic_cast<const Doc*>(&doc);
    if (d == nullptr) return ErrNotA(what_);
    if (!d->bom) return d->src;
    std::string out;
    out.reserve(kUTF8BOM.size() + d->src.size());
    out.append(kUTF8BOM).append(d->src);
    return out;
  }
  base::Result<bool> SerializesTo(const Document& doc, std::string_view bytes) const final {
    auto* d = dynamic_cast<const Doc*>(&doc);
    if (d == nullptr) return ErrNotA(what_);
    if (d->bom) {
      if (!bytes.starts_with(kUTF8BOM)) return false;
      bytes.remove_prefix(kUTF8BOM.size());
    }
    return d->src == bytes;
  }
  base::Result<std::shared_ptr<Document>> Apply(std::shared_ptr<Document> doc,
                                                const std::vector<Mutation>& mutations) const final {
    auto* d = dynamic_cast<Doc*>(doc.get());
    if (d == nullptr) return ErrNotA(what_);
    auto edit = Begin(*d);
    if (!edit.ok()) return edit.error();
    for (const Mutation& m : mutations) {
      if (base::Error err = (*edit)->Step(m)) return base::Errorf("%s: %w", m.String(), err);
    }
    if (base::Error err = (*edit)->Finish()) return err;
    return doc;
  }

 protected:
  // what: "a JSON document", for the message of a document of another driver.
  explicit TextDriver(std::string_view what) : what_(what) {}
  virtual base::Result<std::unique_ptr<TextEdit>> Begin(Doc& doc) const = 0;
  std::string_view What() const { return what_; }
  // ParseSerialized for a driver whose document always reads its own text:
  // doc itself when its text is bytes, else a fresh reading.
  base::Result<std::shared_ptr<Document>> ReuseWhenSame(std::shared_ptr<Document> doc, std::string_view bytes) const {
    auto* d = dynamic_cast<Doc*>(doc.get());
    if (d == nullptr) return Driver::ParseSerialized(std::move(doc), bytes);
    auto same = SerializesTo(*d, bytes);
    if (!same.ok() || !*same) return Driver::ParseSerialized(std::move(doc), bytes);
    return doc;
  }

 private:
  std::string_view what_;
};

}  // namespace tav::mergefile
