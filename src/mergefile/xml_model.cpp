// The model of the "xml" driver: what a mutation may ask of an XML file and
// which elements of the tree its path names.
#include "base/format.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "mergefile/xml_internal.h"

namespace tav::mergefile::xml_internal {

namespace {

// The public NuGet gallery, which a <clear/> in NuGet.Config drops.
constexpr char kNuGetGallery[] = "nuget.org";

// Accepts only ASCII names: a letter or '_' first, then letters, digits, '-', '.' or ':'. An
// attribute may hold one colon and an element none, and no name may end in one. So "xmlns:x"
// passes as an attribute but not as an element step, and ":a" fails at its first byte.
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

// Rejects invalid UTF-8, control characters other than tab, LF and CR, and U+FFFE and U+FFFF,
// since none of these can be written into the file.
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

}  // namespace

// Returns s untouched when both ends are printable ASCII. An empty string, or one that starts or
// ends with a blank or a multibyte byte, goes to base::TrimSpace.
std::string_view TrimText(std::string_view s) {
  // Most texts and values begin and end with a byte that is neither white
  // space nor part of a longer character: nothing to trim.
  auto plain = [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u > ' ' && u < 0x80;
  };
  if (!s.empty() && plain(s.front()) && plain(s.back())) return s;
  return base::TrimSpace(s);
}

// For "a:b", Prefix gives "a" and Local gives "b"; with no colon, Prefix is empty and Local is the
// whole name.
std::string_view Prefix(std::string_view src, const XNode& n) {
  std::string_view qname = QName(src, n);
  std::size_t colon = qname.find(':');
  return colon == std::string_view::npos ? std::string_view() : qname.substr(0, colon);
}
std::string_view Local(std::string_view src, const XNode& n) {
  std::string_view qname = QName(src, n);
  std::size_t colon = qname.find(':');
  return colon == std::string_view::npos ? qname : qname.substr(colon + 1);
}

// Checks each step, then the rules that depend on the operation. The first failure is returned,
// and an empty error means the mutation may be tried.
base::Error CheckMutation(const Mutation& m) {
  const Path& steps = m.Path;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    std::string_view key = s.MatchKey;
    // A key with '@' matches on an attribute; one without matches on a child element's text.
    bool key_attr = key.starts_with("@");
    if (key_attr) key.remove_prefix(1);
    // Both checks ignore case, so "Clear" and "CLEAR" are refused as a step name and as a match
    // key.
    if (base::EqualFold(s.Name, "clear") || (s.HasMatch() && base::EqualFold(key, "clear"))) {
      return base::Errorf(
          "tav never adds or removes a <clear/> element: in NuGet.Config it drops every source defined above it, %s "
          "included",
          kNuGetGallery);
    }
    std::string_view name = s.Name;
    bool attr = name.starts_with("@");
    if (attr) {
      // An attribute step needs an element step before it, so it cannot stand first or alone.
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
  // The last step of set or append names the node to write, so a match has nothing to select
  // there.
  if ((m.Op == Op::kSet || m.Op == Op::kAppend) && steps.back().HasMatch()) {
    return base::Errorf("the last step of %s cannot have a match", String(m.Op));
  }
  if (!ValidText(m.Value)) return base::Errorf("the value holds a character XML cannot hold");
  return {};
}

// Expects doc.tree to be present and idx to be within its nodes. The step name is compared with
// the element's local name, so any prefix is ignored.
bool StepMatches(const XMLDoc& doc, uint32_t idx, const Step& step) {
  const XTree& t = *doc.tree;
  if (!LocalIs(doc.src, t.nodes[idx], step.Name)) return false;
  if (!step.HasMatch()) return true;
  if (step.MatchKey.starts_with("@")) {
    std::string_view key = std::string_view(step.MatchKey).substr(1);
    for (uint32_t i = t.nodes[idx].attr_begin, end = AttrsEnd(t, idx); i < end; ++i) {
      // The attribute's name is compared as written, prefix included, and its value in decoded
      // form.
      if (AttrName(doc.src, t.attrs[i]) == key && Value(t, doc.src, t.attrs[i]) == step.MatchValue) return true;
    }
    return false;
  }
  // Trimmed once here; each child's text is trimmed the same way, so white space around either
  // side does not matter.
  std::string_view want = TrimText(step.MatchValue);
  for (uint32_t k = FirstChild(t, idx); k != kNone; k = t.nodes[k].next) {
    // Text covers only the character data before the child's first non-text node, so text that
    // comes after a nested element is not compared.
    if (LocalIs(doc.src, t.nodes[k], step.MatchKey) && SameBytes(TrimText(Text(t, doc.src, t.nodes[k])), want)) {
      return true;
    }
  }
  return false;
}

}  // namespace tav::mergefile::xml_internal
