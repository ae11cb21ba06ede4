// The "xml" driver: XML configuration files (Maven's settings.xml, NuGet's
// NuGet.Config). The checks of the encoding and the driver; the reading,
// the model and the editor are in the xml_*.cpp files (xml_internal.h).
#include <optional>

#include "base/format.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "mergefile/driver.h"
#include "mergefile/splice.h"
#include "mergefile/textdriver.h"
#include "mergefile/xml_internal.h"

namespace tav::mergefile {

namespace {

using xml_internal::XMLDoc;

// The encoding named by an XML declaration at the first byte, if any.
std::optional<std::string> DeclaredEncoding(std::string_view s) {
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; };
  // Only a declaration: "<?xml" and white space, not an instruction whose
  // target merely begins with xml.
  if (!s.starts_with("<?xml") || s.size() < 6 || !is_space(s[5])) return std::nullopt;
  for (std::size_t i = 5; i < s.size() && s[i] != '>'; ++i) {
    if (!is_space(s[i]) || s.substr(i + 1, 8) != "encoding") continue;
    std::size_t j = i + 9;
    while (j < s.size() && is_space(s[j])) ++j;
    if (j >= s.size() || s[j] != '=') continue;
    ++j;
    while (j < s.size() && is_space(s[j])) ++j;
    if (j >= s.size() || (s[j] != '"' && s[j] != '\'')) continue;
    std::size_t k = j + 1;
    while (k < s.size() && s[k] != '"' && s[k] != '\'' && s[k] != '>') ++k;
    if (k >= s.size() || s[k] == '>') continue;
    return std::string(s.substr(j + 1, k - j - 1));
  }
  return std::nullopt;
}

// A first reading may let expat copy the text; one beside the document's
// own text feeds it in pieces.
base::Error ParseBody(std::string_view src, XMLDoc& doc, xml_internal::Feed feed) {
  doc.tree.reset();
  auto tree = xml_internal::ReadTree(src, feed);
  if (!tree.ok()) return tree.error();
  doc.tree = std::move(*tree);
  return {};
}

// The checks of the encoding; bytes loses its byte-order mark, if any.
base::Error CheckEncoding(std::string_view& bytes, bool& bom) {
  bom = false;
  if (bytes.starts_with("\xFE\xFF") || bytes.starts_with("\xFF\xFE")) {
    return base::Errorf(
        "the file is UTF-16 encoded; tav edits UTF-8 files only, convert it to UTF-8 or edit it by hand");
  }
  if (bytes.starts_with("\xEF\xBB\xBF")) {
    bom = true;
    bytes.remove_prefix(3);
  }
  if (!base::utf8::Valid(bytes)) {
    return base::Errorf("the file is not valid UTF-8; tav edits UTF-8 files only, edit it by hand");
  }
  if (auto enc = DeclaredEncoding(bytes)) {
    std::string e = base::ToLower(*enc);
    if (e != "utf-8" && e != "utf8" && e != "us-ascii" && e != "ascii") {
      return base::Errorf(
          "the XML declaration names an encoding other than UTF-8; tav edits UTF-8 files only, edit it by hand");
    }
  }
  return {};
}

base::Error ParseXML(std::string_view bytes, XMLDoc& doc) {
  if (base::Error err = CheckEncoding(bytes, doc.bom)) return err;
  if (base::Error err = ParseBody(bytes, doc, xml_internal::Feed::kAtOnce)) return err;
  AssignWithRoom(doc.src, bytes);
  return {};
}

// Each changed step reads its text again: the next step edits that
// reading. A change within one element is read again within that element,
// and the rest of the tree moved along.
class XMLEdit : public TextEdit {
 public:
  explicit XMLEdit(XMLDoc& doc) : doc_(doc) {}
  base::Error Step(const Mutation& m) override {
    if (base::Error err = xml_internal::CheckMutation(m)) return err;
    auto change = xml_internal::ApplyOne(doc_, m);
    if (!change.ok()) return change.error();
    if (!*change) return {};
    std::size_t was = doc_.src.size();
    // The old text goes before the new tree is built.
    xml_internal::Change(doc_.src, **change);
    auto delta = static_cast<int64_t>(doc_.src.size()) - static_cast<int64_t>(was);
    if (doc_.tree && xml_internal::ReadAgain(*doc_.tree, doc_.src, (*change)->where, delta)) {
      return {};
    }
    if (base::Error err = ParseBody(doc_.src, doc_, xml_internal::Feed::kInPieces)) return ErrUnreadableStep(err);
    return {};
  }

 private:
  XMLDoc& doc_;
};

class XMLDriver : public TextDriver<XMLDoc> {
 public:
  XMLDriver() : TextDriver("an XML document") {}
  base::Result<std::shared_ptr<Document>> Parse(std::string_view bytes) const override {
    auto doc = std::make_shared<XMLDoc>();
    if (base::Error err = ParseXML(bytes, *doc)) return err;
    return std::shared_ptr<Document>(doc);
  }
  // The tree of a document always reads its text (Apply reads every edit
  // again). Its text passes the checks of the encoding: Parse checked it,
  // and edits splice in only valid UTF-8 (values are checked, names are
  // ASCII) between ASCII bytes, never into the XML declaration.
  base::Result<std::shared_ptr<Document>> ParseSerialized(std::shared_ptr<Document> doc,
                                                          std::string_view bytes) const override {
    return ReuseWhenSame(std::move(doc), bytes);
  }

 protected:
  base::Result<std::unique_ptr<TextEdit>> Begin(XMLDoc& doc) const override {
    return std::unique_ptr<TextEdit>(std::make_unique<XMLEdit>(doc));
  }
};

}  // namespace

std::shared_ptr<const Driver> NewXMLDriver() { return std::make_shared<XMLDriver>(); }

}  // namespace tav::mergefile
