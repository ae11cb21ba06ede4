// The "xml" driver: XML configuration files (Maven's settings.xml, NuGet's
// NuGet.Config). The scanner gives the byte positions; expat, strict, gives
// names, decoded values, text and the kinds of child nodes. Edits are splices
// into the unchanged text in the style the file already uses.
#include <expat.h>

#include <optional>

#include "base/format.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "mergefile/driver.h"
#include "mergefile/textdriver.h"
#include "mergefile/textutil.h"
#include "mergefile/xml_internal.h"

namespace tav::mergefile {

namespace {

using internal::IsXMLSpace;
using xml_internal::XmlAttrSpan;
using xml_internal::XmlSpan;

// The public NuGet gallery, which a <clear/> in NuGet.Config drops.
constexpr char kNuGetGallery[] = "nuget.org";

// ---- The element tree (expat) ----

struct XAttr {
  std::string name;   // as written
  std::string value;  // decoded
};

// What the editor needs of an element besides its positions; its name is
// its span's. Elements are kept flat, in document order, so that no deep
// recursion is needed to build, walk or free the tree, and no element costs
// more than a few words beyond its text.
struct XElem {
  static constexpr uint32_t kNone = UINT32_MAX;
  // The element's text (in XTree::text): the character data right after
  // its start tag, skipping comments, up to the first node of another kind.
  // Only the innermost open element takes text, so each one's is a piece.
  uint32_t text_at = 0, text_len = 0;
  uint32_t first = kNone, next = kNone;   // child elements, in order
  uint32_t attr_begin = 0, attr_end = 0;  // in XTree::attrs
  bool text_done = false;                 // a node other than text or a comment came
  bool nonblank_text = false;             // some direct character data is not white space
  bool other_kids = false;                // a comment, instruction or declaration among the children
};

struct XTree {
  std::vector<XElem> elems;
  std::vector<XAttr> attrs;
  std::string text;

  std::string_view Text(const XElem& e) const { return std::string_view(text).substr(e.text_at, e.text_len); }
};

std::string_view Prefix(std::string_view src, const XmlSpan& s) {
  std::string_view qname = xml_internal::QName(src, s);
  std::size_t colon = qname.find(':');
  return colon == std::string_view::npos ? std::string_view() : qname.substr(0, colon);
}
std::string_view Local(std::string_view src, const XmlSpan& s) {
  std::string_view qname = xml_internal::QName(src, s);
  std::size_t colon = qname.find(':');
  return colon == std::string_view::npos ? qname : qname.substr(colon + 1);
}

class TreeBuilder {
 public:
  // The spans of the same text: each element must carry its span's name.
  explicit TreeBuilder(const std::vector<XmlSpan>& spans) : spans_(spans) {}

  // The tree, or none when it does not map onto the spans.
  base::Result<std::optional<XTree>> Build(std::string_view src) {
    XML_Parser p = XML_ParserCreate("UTF-8");
    if (p == nullptr) return base::Errorf("out of memory");
    parser_ = p;
    src_ = src;
    tree_.elems.reserve(spans_.size());
    XML_SetUserData(p, this);
    XML_SetElementHandler(p, &TreeBuilder::OnStart, &TreeBuilder::OnEnd);
    XML_SetCharacterDataHandler(p, &TreeBuilder::OnText);
    XML_SetCommentHandler(p, &TreeBuilder::OnComment);
    XML_SetProcessingInstructionHandler(p, &TreeBuilder::OnPI);
    XML_SetStartDoctypeDeclHandler(p, &TreeBuilder::OnDoctype);
    XML_SetEntityDeclHandler(p, &TreeBuilder::OnEntityDecl);
    XML_SetSkippedEntityHandler(p, &TreeBuilder::OnSkipped);
    XML_SetParamEntityParsing(p, XML_PARAM_ENTITY_PARSING_NEVER);
    bool ok = true;
    // XML_Parse takes an int length; feed large files in pieces.
    constexpr std::size_t kChunk = 1 << 30;
    std::size_t off = 0;
    do {
      std::size_t n = std::min(kChunk, src.size() - off);
      bool last = off + n == src.size();
      if (XML_Parse(p, src.data() + off, static_cast<int>(n), last ? 1 : 0) != XML_STATUS_OK) {
        // A file of only comments, instructions or a declaration has no
        // document element yet; that is no fault here.
        ok = XML_GetErrorCode(p) == XML_ERROR_NO_ELEMENTS && tree_.elems.empty() && !refused_;
        break;
      }
      off += n;
    } while (off < src.size());
    XML_ParserFree(p);
    if (!ok || refused_) {
      return base::Errorf(
          "the file is not well-formed XML (an undefined entity, which includes entities declared in a DOCTYPE, or an "
          "invalid character); fix it or edit it by hand");
    }
    if (unmapped_ || tree_.elems.size() != spans_.size()) return std::optional<XTree>();
    return std::optional<XTree>(std::move(tree_));
  }

 private:
  XElem* Open() { return open_.empty() ? nullptr : &tree_.elems[open_.back()]; }
  // A child node other than text or a comment.
  void OtherKid() {
    if (XElem* e = Open()) {
      e->text_done = true;
      e->other_kids = true;
    }
  }

  void Refuse() {
    refused_ = true;
    XML_StopParser(parser_, XML_FALSE);
  }

  static void OnStart(void* ud, const XML_Char* name, const XML_Char** atts) {
    auto* b = static_cast<TreeBuilder*>(ud);
    auto idx = static_cast<uint32_t>(b->tree_.elems.size());
    // The scanner and the reader disagree: the tree is no use, but the
    // reader goes on to the end for its own verdict on the file.
    if (idx >= b->spans_.size() || xml_internal::QName(b->src_, b->spans_[idx]) != name) b->unmapped_ = true;
    XElem e;
    e.text_at = static_cast<uint32_t>(b->tree_.text.size());
    e.attr_begin = static_cast<uint32_t>(b->tree_.attrs.size());
    int specified = XML_GetSpecifiedAttributeCount(b->parser_);
    for (int i = 0; atts[i] != nullptr && i < specified; i += 2) b->tree_.attrs.push_back(XAttr{atts[i], atts[i + 1]});
    e.attr_end = static_cast<uint32_t>(b->tree_.attrs.size());
    if (XElem* parent = b->Open()) {
      parent->text_done = true;
      uint32_t& last = b->last_child_.back();
      if (last == XElem::kNone) {
        parent->first = idx;
      } else {
        b->tree_.elems[last].next = idx;
      }
      last = idx;
    }
    b->tree_.elems.push_back(std::move(e));
    b->open_.push_back(idx);
    b->last_child_.push_back(XElem::kNone);
  }
  static void OnEnd(void* ud, const XML_Char*) {
    auto* b = static_cast<TreeBuilder*>(ud);
    b->open_.pop_back();
    b->last_child_.pop_back();
  }
  static void OnText(void* ud, const XML_Char* s, int len) {
    auto* b = static_cast<TreeBuilder*>(ud);
    XElem* e = b->Open();
    if (e == nullptr) return;
    std::string_view chunk(s, static_cast<std::size_t>(len));
    if (!e->text_done) {
      b->tree_.text.append(chunk);
      e->text_len += static_cast<uint32_t>(chunk.size());
    }
    if (!e->nonblank_text && !internal::AllXMLSpace(chunk)) e->nonblank_text = true;
  }
  static void OnComment(void* ud, const XML_Char*) {
    if (XElem* e = static_cast<TreeBuilder*>(ud)->Open()) e->other_kids = true;
  }
  static void OnPI(void* ud, const XML_Char*, const XML_Char*) { static_cast<TreeBuilder*>(ud)->OtherKid(); }
  static void OnDoctype(void* ud, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    static_cast<TreeBuilder*>(ud)->OtherKid();
  }
  // Entities other than the predefined ones are refused, also when a DOCTYPE
  // declares them.
  static void OnEntityDecl(void* ud, const XML_Char*, int, const XML_Char*, int, const XML_Char*, const XML_Char*,
                           const XML_Char*, const XML_Char*) {
    static_cast<TreeBuilder*>(ud)->Refuse();
  }
  static void OnSkipped(void* ud, const XML_Char*, int) { static_cast<TreeBuilder*>(ud)->Refuse(); }

  const std::vector<XmlSpan>& spans_;
  std::string_view src_;
  XML_Parser parser_ = nullptr;
  XTree tree_;
  std::vector<uint32_t> open_;
  std::vector<uint32_t> last_child_;  // beside open_: the last child element seen
  bool refused_ = false;
  bool unmapped_ = false;
};

// ---- The document ----

struct XMLDoc : TextDocument {
  std::optional<XTree> tree;   // none for an empty document
  std::vector<XmlSpan> spans;  // spans[i] belongs to tree->elems[i]
};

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

base::Error ParseBody(std::string_view src, XMLDoc& doc) {
  doc.tree.reset();
  doc.spans = {};
  if (internal::AllXMLSpace(src)) return {};
  auto spans = xml_internal::XmlScan(src);
  if (!spans.ok()) return spans.error();
  auto tree = TreeBuilder(*spans).Build(src);
  if (!tree.ok()) return tree.error();
  if (!*tree) {
    return base::Errorf(
        "the file's XML structure could not be mapped to its bytes, so tav will not edit it; edit it by hand");
  }
  doc.spans = std::move(*spans);
  doc.tree = std::move(**tree);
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
  if (base::Error err = ParseBody(bytes, doc)) return err;
  doc.src = std::string(bytes);
  return {};
}

// ---- Checks ----

bool ValidName(std::string_view name, bool attribute) {
  if (name.empty()) return false;
  int colons = 0;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
    if (i == 0) {
      if (!letter) return false;
      continue;
    }
    if (c == ':') {
      ++colons;
      continue;
    }
    if (!letter && !(c >= '0' && c <= '9') && c != '-' && c != '.') return false;
  }
  if (colons > (attribute ? 1 : 0)) return false;
  return name.back() != ':';
}

bool ValidText(std::string_view s) {
  if (!base::utf8::Valid(s)) return false;
  while (!s.empty()) {
    auto d = base::utf8::DecodeRune(s);
    char32_t r = d.rune;
    if ((r < 0x20 && r != '\t' && r != '\n' && r != '\r') || r == 0xFFFE || r == 0xFFFF) return false;
    s.remove_prefix(d.size);
  }
  return true;
}

base::Error CheckMutation(const Mutation& m) {
  const Path& steps = m.Path;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    std::string_view key = s.MatchKey;
    bool key_attr = key.starts_with("@");
    if (key_attr) key.remove_prefix(1);
    if (base::EqualFold(s.Name, "clear") || (s.HasMatch() && base::EqualFold(key, "clear"))) {
      return base::Errorf(
          "tav never adds or removes a <clear/> element: in NuGet.Config it drops every source defined above it, %s "
          "included",
          kNuGetGallery);
    }
    std::string_view name = s.Name;
    bool attr = name.starts_with("@");
    if (attr) {
      if (i + 1 != steps.size() || i == 0) {
        return base::Errorf("an attribute step (@name) can only be the last step, after an element");
      }
      if (m.Op == Op::kAppend) return base::Errorf("append cannot target an attribute");
      if (s.HasMatch()) return base::Errorf("an attribute step cannot have a match");
      name.remove_prefix(1);
    }
    if (!ValidName(name, attr)) {
      return base::Errorf("a step is not a valid XML name (element steps take the local name, without a prefix)");
    }
    if (s.HasMatch()) {
      if (!ValidName(key, key_attr)) return base::Errorf("a match key is not a valid XML name");
      if (!ValidText(s.MatchValue)) return base::Errorf("a match value holds a character XML cannot hold");
    }
  }
  if (m.Op == Op::kAppend && steps.size() < 2) return base::Errorf("append needs the parent element and the item name");
  if (m.Op == Op::kRemove && steps.size() == 1) return base::Errorf("tav never removes the document element");
  if ((m.Op == Op::kSet || m.Op == Op::kAppend) && steps.back().HasMatch()) {
    return base::Errorf("the last step of %s cannot have a match", String(m.Op));
  }
  if (!ValidText(m.Value)) return base::Errorf("the value holds a character XML cannot hold");
  return {};
}

// ---- Writing ----

struct XNew {
  std::string qname;
  std::vector<std::pair<std::string, std::string>> attrs;
  std::string text;
  bool has_text = false;
  std::vector<XNew> kids;
};

struct XLayout {
  std::string nl, unit, empty = " />";
  char quote = '"';
};

std::string EscapeText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '\r': out += "&#xD;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string EscapeAttr(std::string_view s, char quote) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '\t': out += "&#x9;"; break;
      case '\n': out += "&#xA;"; break;
      case '\r': out += "&#xD;"; break;
      case '"':
        if (quote == '"') {
          out += "&quot;";
        } else {
          out += c;
        }
        break;
      case '\'':
        if (quote == '\'') {
          out += "&apos;";
        } else {
          out += c;
        }
        break;
      default: out += c;
    }
  }
  return out;
}

void Render(const XNew& e, const std::string& indent, const XLayout& l, std::string& out) {
  out += '<';
  out += e.qname;
  for (const auto& [name, value] : e.attrs) {
    out += ' ';
    out += name;
    out += '=';
    out += l.quote;
    out += EscapeAttr(value, l.quote);
    out += l.quote;
  }
  if (e.kids.empty() && !e.has_text) {
    out += l.empty;
    return;
  }
  if (e.kids.empty()) {
    out += '>' + EscapeText(e.text) + "</" + e.qname + '>';
    return;
  }
  out += '>';
  for (const XNew& k : e.kids) {
    out += l.nl + indent + l.unit;
    Render(k, indent + l.unit, l, out);
  }
  out += l.nl + indent + "</" + e.qname + '>';
}

std::string Prefixed(const std::string& prefix, const std::string& name) {
  return prefix.empty() ? name : prefix + ":" + name;
}

// New elements for the steps; each is the last child of the one before.
XNew Fragment(const Path& steps, std::size_t from, const std::string& prefix, Op op, const std::string* attr_name,
              const std::string* item_name, const std::string& value) {
  std::vector<XNew> chain;
  for (std::size_t i = from; i < steps.size(); ++i) {
    const Step& s = steps[i];
    XNew e;
    e.qname = Prefixed(prefix, s.Name);
    if (s.HasMatch()) {
      if (s.MatchKey.starts_with("@")) {
        e.attrs.emplace_back(s.MatchKey.substr(1), s.MatchValue);
      } else {
        XNew k;
        k.qname = Prefixed(prefix, s.MatchKey);
        k.text = s.MatchValue;
        k.has_text = true;
        e.kids.push_back(std::move(k));
      }
    }
    chain.push_back(std::move(e));
  }
  XNew& last = chain.back();
  if (attr_name != nullptr) {
    last.attrs.emplace_back(*attr_name, value);
  } else if (op == Op::kAppend) {
    XNew item;
    item.qname = Prefixed(prefix, *item_name);
    item.text = value;
    item.has_text = true;
    last.kids.push_back(std::move(item));
  } else if (op == Op::kSet) {
    last.text = value;
    last.has_text = true;
  }
  for (std::size_t i = chain.size() - 1; i > 0; --i) chain[i - 1].kids.push_back(std::move(chain[i]));
  return std::move(chain.front());
}

class Editor {
 public:
  explicit Editor(const XMLDoc& doc) : doc_(doc), src_(doc.src) {}

  std::string Splice(std::size_t start, std::size_t end, std::string_view text) const {
    std::string out;
    out.reserve(src_.size() + text.size());
    out.append(src_.substr(0, start));
    out.append(text);
    out.append(src_.substr(end));
    return out;
  }

  bool Pretty() const {
    const XmlSpan& root = doc_.spans[0];
    if (!root.self_closing) {
      std::string_view content = src_.substr(root.start_end, root.end_start - root.start_end);
      if (!internal::AllXMLSpace(content)) return content.find('\n') != std::string_view::npos;
    }
    return src_.find('\n') != std::string_view::npos;
  }

  XLayout LayoutFor(bool pretty) const {
    XLayout l;
    if (pretty) {
      l.nl = std::string(internal::XJNewline(src_));
      l.unit = IndentUnit();
    }
    for (const XmlSpan& s : doc_.spans) {
      if (!s.self_closing) continue;
      char before = src_[s.end - 3];
      l.empty = IsXMLSpace(before) ? " />" : "/>";
      break;
    }
    for (const XmlSpan& s : doc_.spans) {
      if (s.attrs.empty()) continue;
      l.quote = s.attrs[0].quote;
      break;
    }
    return l;
  }

  std::string IndentUnit() const {
    for (std::size_t i = 1; i < doc_.spans.size(); ++i) {
      const XmlSpan& s = doc_.spans[i];
      const XmlSpan& parent = doc_.spans[static_cast<std::size_t>(s.parent)];
      std::string_view mine, theirs;
      if (!internal::XJOwnLineIndent(src_, s.start, &mine) || !internal::XJOwnLineIndent(src_, parent.start, &theirs)) {
        continue;
      }
      if (mine.size() > theirs.size() && mine.starts_with(theirs)) return std::string(mine.substr(theirs.size()));
    }
    return "  ";
  }

  // The start tag of a self-closing element up to "/>", without trailing white space.
  std::string_view OpenPart(const XmlSpan& s) const {
    std::string_view tag = src_.substr(s.start, s.end - 2 - s.start);
    while (!tag.empty() && IsXMLSpace(tag.back())) tag.remove_suffix(1);
    return tag;
  }

  base::Result<std::string> InsertChild(std::size_t parent_idx, const XNew& e) const {
    const XmlSpan& p = doc_.spans[parent_idx];
    std::string lead(internal::XJLeadingIndent(src_, p.start));
    if (p.self_closing) {
      bool pretty = Pretty();
      XLayout l = LayoutFor(pretty);
      std::string text(OpenPart(p));
      text += '>';
      if (pretty) {
        text += l.nl + lead + l.unit;
        Render(e, lead + l.unit, l, text);
        text += l.nl + lead;
      } else {
        Render(e, "", l, text);
      }
      text += "</";
      text += xml_internal::QName(src_, p);
      text += '>';
      return Splice(p.start, p.end, text);
    }
    std::string_view content = src_.substr(p.start_end, p.end_start - p.start_end);
    if (internal::AllXMLSpace(content)) {
      XLayout l = LayoutFor(Pretty());
      std::string text = l.nl + lead + l.unit;
      Render(e, lead + l.unit, l, text);
      text += l.nl + lead;
      return Splice(p.start_end, p.end_start, text);
    }
    const XElem& pe = doc_.tree->elems[parent_idx];
    if (pe.nonblank_text) {
      return base::Errorf("the element on the path holds text, so tav cannot add a child to it; edit the file by hand");
    }
    std::size_t at = p.end_start;
    while (at > p.start_end && IsXMLSpace(src_[at - 1])) --at;
    if (content.find('\n') == std::string_view::npos) {
      XLayout l = LayoutFor(false);
      l.nl.clear();
      l.unit.clear();
      std::string text;
      Render(e, "", l, text);
      return Splice(at, at, text);
    }
    XLayout l = LayoutFor(true);
    std::string indent;
    std::string_view first_blanks;
    if (pe.first != XElem::kNone && internal::XJOwnLineIndent(src_, doc_.spans[pe.first].start, &first_blanks)) {
      indent = std::string(first_blanks);
    } else {
      indent = lead + l.unit;
    }
    std::string text = l.nl + indent;
    Render(e, indent, l, text);
    return Splice(at, at, text);
  }

  base::Result<std::string> SetText(std::size_t idx, const std::string& value) const {
    const XElem& e = doc_.tree->elems[idx];
    const XmlSpan& s = doc_.spans[idx];
    if (e.first != XElem::kNone) {
      return base::Errorf("the element has child elements, so tav will not replace them with a value");
    }
    if (e.other_kids) {
      return base::Errorf(
          "the element holds a comment or an instruction, so tav will not replace it; edit the file by hand");
    }
    std::string_view text = doc_.tree->Text(e);
    if (text == value || base::TrimSpace(text) == value) return doc_.src;
    if (s.self_closing) {
      return Splice(
          s.start, s.end,
          std::string(OpenPart(s)) + ">" + EscapeText(value) + "</" + std::string(xml_internal::QName(src_, s)) + ">");
    }
    return Splice(s.start_end, s.end_start, EscapeText(value));
  }

  base::Result<std::string> ApplyAttr(std::size_t idx, const std::string& name, Op op, const std::string& value) const {
    const XmlSpan& s = doc_.spans[idx];
    const XElem& e = doc_.tree->elems[idx];
    const XmlAttrSpan* span = nullptr;
    for (const XmlAttrSpan& a : s.attrs) {
      if (a.name == name) span = &a;
    }
    if (op == Op::kRemove) return span ? Splice(span->lead, span->end, "") : doc_.src;
    if (span != nullptr) {
      if (op == Op::kEnsure) return doc_.src;
      for (uint32_t i = e.attr_begin; i < e.attr_end; ++i) {
        const XAttr& a = doc_.tree->attrs[i];
        if (a.name == name && a.value == value) return doc_.src;
      }
      return Splice(span->val_start, span->val_end, EscapeAttr(value, span->quote));
    }
    char q = LayoutFor(false).quote;
    std::string text = " " + name + "=" + q + EscapeAttr(value, q) + q;
    std::size_t at = s.attrs.empty() ? s.start + 1 + s.name_len : s.attrs.back().end;
    return Splice(at, at, text);
  }

  base::Result<std::string> AppendItem(std::size_t idx, const std::string& item, const std::string& value) const {
    const XElem& e = doc_.tree->elems[idx];
    for (uint32_t k = e.first; k != XElem::kNone; k = doc_.tree->elems[k].next) {
      const XElem& c = doc_.tree->elems[k];
      // Texts compare without surrounding white space on both sides.
      if (Local(doc_.src, doc_.spans[k]) == item && base::TrimSpace(doc_.tree->Text(c)) == base::TrimSpace(value))
        return doc_.src;
    }
    XNew n;
    n.qname = Prefixed(std::string(Prefix(doc_.src, doc_.spans[idx])), item);
    n.text = value;
    n.has_text = true;
    return InsertChild(idx, n);
  }

  std::string RemoveElement(std::size_t idx) const {
    const XmlSpan& s = doc_.spans[idx];
    std::size_t start = s.start;
    std::size_t line_start = internal::XJOwnLineIndent(src_, s.start, nullptr)
                                 ? (s.start - internal::XJLeadingIndent(src_, s.start).size())
                                 : std::string_view::npos;
    if (line_start != std::string_view::npos && line_start > 0 && src_[line_start - 1] == '\n') {
      start = line_start - 1;
      if (start > 0 && src_[start - 1] == '\r') --start;
    }
    return Splice(start, s.end, "");
  }

 private:
  const XMLDoc& doc_;
  std::string_view src_;
};

std::string CreateRoot(std::string_view src, const XNew& e) {
  XLayout l;
  l.nl = std::string(internal::XJNewline(src));
  l.unit = "  ";
  std::string out;
  if (!internal::AllXMLSpace(src)) {
    out = std::string(src);
    if (out.back() != '\n') out += l.nl;
  } else {
    out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>" + l.nl;
  }
  Render(e, "", l, out);
  out += l.nl;
  return out;
}

bool StepMatches(const XMLDoc& doc, uint32_t idx, const Step& step) {
  const XTree& t = *doc.tree;
  const XElem& e = t.elems[idx];
  if (Local(doc.src, doc.spans[idx]) != step.Name) return false;
  if (!step.HasMatch()) return true;
  if (step.MatchKey.starts_with("@")) {
    std::string_view key = std::string_view(step.MatchKey).substr(1);
    for (uint32_t i = e.attr_begin; i < e.attr_end; ++i) {
      if (t.attrs[i].name == key && t.attrs[i].value == step.MatchValue) return true;
    }
    return false;
  }
  for (uint32_t k = e.first; k != XElem::kNone; k = t.elems[k].next) {
    if (Local(doc.src, doc.spans[k]) == step.MatchKey &&
        base::TrimSpace(t.Text(t.elems[k])) == base::TrimSpace(step.MatchValue)) {
      return true;
    }
  }
  return false;
}

std::string PathUpTo(const Path& p, std::size_t n) { return String(Path(p.begin(), p.begin() + n)); }

base::Result<std::string> ApplyOne(const XMLDoc& doc, const Mutation& m) {
  Path steps = m.Path;
  std::optional<std::string> attr_name, item_name;
  if (steps.back().Name.starts_with("@")) {
    attr_name = steps.back().Name.substr(1);
    steps.pop_back();
  } else if (m.Op == Op::kAppend) {
    item_name = steps.back().Name;
    steps.pop_back();
  }
  const std::string* attr = attr_name ? &*attr_name : nullptr;
  const std::string* item = item_name ? &*item_name : nullptr;
  if (!doc.tree || doc.tree->elems.empty()) {
    if (m.Op == Op::kRemove) return doc.src;
    return CreateRoot(doc.src, Fragment(steps, 0, "", m.Op, attr, item, m.Value));
  }
  const XTree& t = *doc.tree;
  if (!StepMatches(doc, 0, steps[0])) {
    return base::Errorf("the document element does not match %s; is this the right file?", steps[0].String());
  }
  uint32_t cur = 0;
  std::size_t resolved = 1;
  for (; resolved < steps.size(); ++resolved) {
    std::ptrdiff_t found = -1;
    int count = 0;
    for (uint32_t k = t.elems[cur].first; k != XElem::kNone; k = t.elems[k].next) {
      if (StepMatches(doc, k, steps[resolved])) {
        ++count;
        found = static_cast<std::ptrdiff_t>(k);
      }
    }
    if (count > 1) {
      return base::Errorf("%s matches more than one element; tav will not guess which one to edit",
                          PathUpTo(steps, resolved + 1));
    }
    if (count == 0) break;
    cur = static_cast<uint32_t>(found);
  }
  Editor ed(doc);
  if (resolved == steps.size()) {
    if (attr != nullptr) return ed.ApplyAttr(cur, *attr, m.Op, m.Value);
    switch (m.Op) {
      case Op::kSet: return ed.SetText(cur, m.Value);
      case Op::kRemove: return ed.RemoveElement(cur);
      case Op::kAppend: return ed.AppendItem(cur, *item, m.Value);
      case Op::kEnsure: return doc.src;
      default: return base::Errorf("unknown operation");
    }
  }
  if (m.Op == Op::kRemove) return doc.src;
  return ed.InsertChild(
      cur, Fragment(steps, resolved, std::string(Prefix(doc.src, doc.spans[cur])), m.Op, attr, item, m.Value));
}

// Each changed step reads its text again: the next step edits that reading.
class XMLEdit : public TextEdit {
 public:
  explicit XMLEdit(XMLDoc& doc) : doc_(doc) {}
  base::Error Step(const Mutation& m) override {
    if (base::Error err = CheckMutation(m)) return err;
    auto next = ApplyOne(doc_, m);
    if (!next.ok()) return next.error();
    if (*next == doc_.src) return {};
    // The old text and tree go before the new tree is built.
    doc_.tree.reset();
    doc_.spans = {};
    doc_.src = std::move(*next);
    if (base::Error err = ParseBody(doc_.src, doc_)) return ErrUnreadableStep(err);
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
  // again), so only the checks of the encoding are left to do.
  base::Result<std::shared_ptr<Document>> ParseSerialized(std::shared_ptr<Document> doc,
                                                          std::string_view bytes) const override {
    auto* d = dynamic_cast<XMLDoc*>(doc.get());
    std::string_view body = bytes;
    bool bom = false;
    if (d == nullptr || CheckEncoding(body, bom) || bom != d->bom || body != d->src) {
      return Driver::ParseSerialized(std::move(doc), bytes);
    }
    return doc;
  }

 protected:
  base::Result<std::unique_ptr<TextEdit>> Begin(XMLDoc& doc) const override {
    return std::unique_ptr<TextEdit>(std::make_unique<XMLEdit>(doc));
  }
};

}  // namespace

std::shared_ptr<const Driver> NewXMLDriver() { return std::make_shared<XMLDriver>(); }

}  // namespace tav::mergefile
