// The reader of a PEP 503 project page: a small scanner that walks the page
// once from left to right and collects only the anchors, without a document
// tree. Malformed markup (a stray quote, a missing end tag, a huge
// attribute) costs no more than one pass.
#include <array>
#include <map>
#include <optional>

#include "base/ascii.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/url.h"
#include "base/utf8.h"
#include "format/pypi/index.h"

namespace tav::pypi {
namespace {

// The five characters HTML treats as whitespace between attributes; a vertical tab is not among
// them.
bool IsSpaceHTML(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
// Letters, digits, '-' and ':' make a tag name, so "<h1>" and "<x:y>" have names while "< a" and
// "</>" have none.
bool IsTagNameChar(char c) { return base::IsAlnum(c) || c == '-' || c == ':'; }

// The named references: the ASCII ones a simple page uses, and the Latin-1
// set (U+00A0 to U+00FF, in order), which HTML also decodes without the
// semicolon (the "legacy" names).
struct Named {
  std::string_view name;
  char32_t rune;
  // True when the name also decodes without a semicolon, including as the longest prefix of a
  // longer run of letters.
  bool legacy;
};
// Searched before kLatin1; only the first four entries also decode without ';'.
constexpr std::array<Named, 10> kASCII = {{
    {"amp", U'&', true},
    {"lt", U'<', true},
    {"gt", U'>', true},
    {"quot", U'"', true},
    {"apos", U'\'', false},
    {"plus", U'+', false},
    {"equals", U'=', false},
    {"num", U'#', false},
    {"sol", U'/', false},
    {"lowbar", U'_', false},
}};
// Index i names U+00A0 + i, so the order must not change: "nbsp" is U+00A0 and "yuml", the last of
// 96, is U+00FF. Every entry counts as legacy.
constexpr std::array<std::string_view, 96> kLatin1 = {
    "nbsp",   "iexcl",  "cent",   "pound",  "curren", "yen",    "brvbar", "sect",   "uml",    "copy",   "ordf",
    "laquo",  "not",    "shy",    "reg",    "macr",   "deg",    "plusmn", "sup2",   "sup3",   "acute",  "micro",
    "para",   "middot", "cedil",  "sup1",   "ordm",   "raquo",  "frac14", "frac12", "frac34", "iquest", "Agrave",
    "Aacute", "Acirc",  "Atilde", "Auml",   "Aring",  "AElig",  "Ccedil", "Egrave", "Eacute", "Ecirc",  "Euml",
    "Igrave", "Iacute", "Icirc",  "Iuml",   "ETH",    "Ntilde", "Ograve", "Oacute", "Ocirc",  "Otilde", "Ouml",
    "times",  "Oslash", "Ugrave", "Uacute", "Ucirc",  "Uuml",   "Yacute", "THORN",  "szlig",  "agrave", "aacute",
    "acirc",  "atilde", "auml",   "aring",  "aelig",  "ccedil", "egrave", "eacute", "ecirc",  "euml",   "igrave",
    "iacute", "icirc",  "iuml",   "eth",    "ntilde", "ograve", "oacute", "ocirc",  "otilde", "ouml",   "divide",
    "oslash", "ugrave", "uacute", "ucirc",  "uuml",   "yacute", "thorn",  "yuml",
};

// Calls fn(name, rune, legacy) for every named reference until it answers true.
template <class F>
void EachNamed(F fn) {
  // An exact match answers true and ends the walk; a search with no exact match visits all 106
  // names, the ASCII ones first.
  for (const Named& n : kASCII) {
    if (fn(n.name, n.rune, n.legacy)) return;
  }
  for (std::size_t i = 0; i < kLatin1.size(); ++i) {
    // The rune is the index offset by 0xA0, so kLatin1 stores names only.
    if (fn(kLatin1[i], static_cast<char32_t>(0xA0 + i), true)) return;
  }
}

// Windows-1252 for the references &#128; to &#159;, as HTML decodes them.
constexpr std::array<char32_t, 32> kC1 = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

// One reference at s[i] == '&'; the characters used, or 0 when it is none.
std::size_t DecodeOne(std::string_view s, std::size_t i, std::string& out) {
  std::size_t j = i + 1;
  if (j < s.size() && s[j] == '#') {
    // Both "&#x41;" and "&#X42;" take the hex branch; the x is consumed before any digit is
    // checked.
    ++j;
    bool hex = j < s.size() && (s[j] == 'x' || s[j] == 'X');
    if (hex) ++j;
    // Kept so "&#;" and "&#x;", which have no digit, yield 0 and stay as text.
    std::size_t digits_from = j;
    uint32_t x = 0;
    while (j < s.size()) {
      char c = s[j];
      const int d = base::HexDigit(c);
      // HexDigit also accepts a-f, so a decimal reference stops at the first digit above 9:
      // "&#65a" reads 65 and leaves "a".
      if (d < 0 || (!hex && d > 9)) break;
      // The saturation on the next line keeps x from wrapping, so "&#99999999999;" cannot wrap
      // round to a valid code point.
      x = x * (hex ? 16 : 10) + static_cast<uint32_t>(d);
      if (x > 0x110000) x = 0x110000;  // saturates: any larger number is as invalid
      ++j;
    }
    if (j == digits_from) return 0;
    // The semicolon is optional for numbers and is counted only when present: "&#65" consumes 4
    // characters, "&#65;" 5.
    if (j < s.size() && s[j] == ';') ++j;
    char32_t r = x;
    // Code points 0x80 to 0x9F map through kC1 at index x - 0x80, so &#128; takes kC1[0].
    if (x >= 0x80 && x <= 0x9F) {
      r = kC1[x - 0x80];
    } else if (x == 0 || (x >= 0xD800 && x <= 0xDFFF) || x > 0x10FFFF) {
      // NUL, surrogates and anything above U+10FFFF, the saturated value included, become the
      // replacement rune rather than being dropped.
      r = base::utf8::kRuneError;
    }
    base::utf8::AppendRune(out, r);
    return j - i;
  }
  // A named reference: the name is the longest run of ASCII letters and digits after '&'.
  std::size_t end = j;
  while (end < s.size() && base::IsAlnum(s[end])) ++end;
  std::string_view name = s.substr(j, end - j);
  // An '&' followed by a non-alphanumeric, as in "&;" or a trailing "&", is no reference.
  if (name.empty()) return 0;
  // An exact match is tried only when ';' directly follows the run, so "&apos" without it stays
  // text because apos is not legacy.
  bool semi = end < s.size() && s[end] == ';';
  // The whole name with its semicolon; else the longest legacy name that
  // begins the run ("&ampx" is "&x").
  std::string_view best;
  char32_t rune = 0;
  bool exact = false;
  // A legacy prefix is kept only when it is longer than the best so far. For "&notit;" no name
  // matches exactly, so "not" wins, 4 characters are consumed and "it;" stays.
  EachNamed([&](std::string_view n, char32_t r, bool legacy) {
    if (semi && name == n) {
      best = n, rune = r, exact = true;
      return true;
    }
    if (legacy && base::HasPrefix(name, n) && n.size() > best.size()) best = n, rune = r;
    return false;
  });
  // With neither an exact name nor a legacy prefix, as in "&unknown;", the result is 0 and the
  // caller copies the text unchanged.
  if (best.empty()) return 0;
  base::utf8::AppendRune(out, rune);
  // The count covers the '&', the matched name, and the ';' only for an exact match: "&ampx"
  // consumes 4 and leaves "x".
  return 1 + best.size() + (exact ? 1 : 0);
}

// The first "</" + name at or after from, the name matched without case;
// npos when there is none.
std::size_t IndexEndTag(std::string_view s, std::size_t from, std::string_view name) {
  // Each round searches on from the last "</", so one call is a single pass over the rest of the
  // page.
  while (from < s.size()) {
    std::size_t at = s.find("</", from);
    if (at == std::string_view::npos) return at;
    // Only name.size() characters after "</" are compared, so "</abbr" ends an "a" element.
    if (base::EqualFold(s.substr(at + 2, name.size()), name)) return at;
    from = at + 2;
  }
  return std::string_view::npos;
}

// A tag as Scanner reads it: the names are lower-cased and the attribute values are raw, with
// references undecoded; text is filled only for an anchor, with its raw markup up to the end tag.
struct Tag {
  std::string name;
  bool closing = false;
  std::map<std::string, std::string> attrs;
  std::string text;
};

// Reads tags from a page; remembers per quote character that no closing
// quote follows, so a stray quote is searched for once per page.
class Scanner {
 public:
  // The scanner keeps only a view, so the page must outlive it.
  explicit Scanner(std::string_view page) : s_(page) {}

  // The tag that begins at s_[pos] == '<' and the position after its ">".
  std::optional<Tag> ReadTag(std::size_t pos, std::size_t* after) {
    // Returns nullopt and leaves *after untouched for anything that is not a whole tag: no name,
    // the page ending before '>', a '<' where a name should be, or a quote that never closes.
    std::size_t i = pos + 1;
    Tag t;
    if (i < s_.size() && s_[i] == '/') {
      t.closing = true;
      ++i;
    }
    std::size_t from = i;
    while (i < s_.size() && IsTagNameChar(s_[i])) ++i;
    if (i == from) return std::nullopt;
    t.name = base::ToLower(s_.substr(from, i - from));
    // Each round skips spaces and '/', so "<br/>" and "<a/href=x>" both read; a slash only
    // separates attributes.
    for (;;) {
      while (i < s_.size() && (IsSpaceHTML(s_[i]) || s_[i] == '/')) ++i;
      if (i >= s_.size()) return std::nullopt;
      if (s_[i] == '>') {
        *after = i + 1;
        return t;
      }
      // A stray '=' with no name before it is skipped rather than read as an attribute.
      if (s_[i] == '=') {
        ++i;
        continue;
      }
      std::size_t name_from = i;
      while (i < s_.size() && !IsSpaceHTML(s_[i]) && s_[i] != '=' && s_[i] != '>' && s_[i] != '/' && s_[i] != '<') {
        ++i;
      }
      // A '<' here means the tag never closed, as in "<a href=k.whl <a ...>", so this tag is
      // dropped and parsePage retries at the next '<'.
      if (i >= s_.size() || s_[i] == '<') return std::nullopt;
      std::string attr = base::ToLower(s_.substr(name_from, i - name_from));
      // k looks past spaces for '=' without moving i, so an attribute with no value, such as
      // data-yanked, gets an empty value.
      std::size_t k = i;
      while (k < s_.size() && IsSpaceHTML(s_[k])) ++k;
      std::string value;
      if (k < s_.size() && s_[k] == '=') {
        ++k;
        while (k < s_.size() && IsSpaceHTML(s_[k])) ++k;
        if (k < s_.size() && (s_[k] == '"' || s_[k] == '\'')) {
          char q = s_[k];
          // The flag records that this quote character has no match anywhere to the end of the
          // page. parsePage only moves forward, so the failed search is never repeated and 200000
          // stray quotes cost one scan.
          bool& none = q == '"' ? no_double_ : no_single_;
          std::size_t close = none ? std::string_view::npos : s_.find(q, k + 1);
          if (close == std::string_view::npos) {
            none = true;
            return std::nullopt;
          }
          // A quoted value may hold '>', '<' and spaces; only the same quote character ends it.
          value = std::string(s_.substr(k + 1, close - k - 1));
          i = close + 1;
        } else {
          // An unquoted value runs to a space, '>' or '<'; a '/' stays in it, so href=a/b.whl
          // keeps its path.
          std::size_t v = k;
          while (k < s_.size() && !IsSpaceHTML(s_[k]) && s_[k] != '>' && s_[k] != '<') ++k;
          value = std::string(s_.substr(v, k - v));
          i = k;
        }
      }
      t.attrs.emplace(std::move(attr), std::move(value));  // the first of a name wins
    }
  }

 private:
  std::string_view s_;
  // One flag per quote character, because a missing double quote says nothing about a single one.
  bool no_double_ = false, no_single_ = false;
};

// Drops everything from each '<' to the next '>'; a '<' with no '>' drops the rest. Decoding comes
// afterwards in LinkOf, so "&lt;b&gt;" survives as text.
std::string StripTags(std::string_view s) {
  std::string out;
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t lt = s.find('<', i);
    if (lt == std::string_view::npos) {
      out.append(s.substr(i));
      break;
    }
    out.append(s.substr(i, lt - i));
    std::size_t gt = s.find('>', lt);
    if (gt == std::string_view::npos) break;
    i = gt + 1;
  }
  return out;
}

// nullopt for an anchor with no href, a blank one, or one the base URL cannot resolve.
std::optional<link> LinkOf(const Tag& t, const base::url::URL& base_url) {
  auto href = t.attrs.find("href");
  if (href == t.attrs.end()) return std::nullopt;
  // The href is decoded before parsing, so "x?a=1&amp;b=2" resolves to "x?a=1&b=2".
  std::string ref(base::TrimSpace(decodeEntities(href->second)));
  if (ref.empty()) return std::nullopt;
  auto u = base_url.Parse(ref);
  if (!u.ok()) return std::nullopt;
  link l;
  // A fragment such as "sha256=AB12" splits at its first '=' into a lower-cased algorithm and a
  // trimmed hash; a fragment without '=' gives neither, but it is still cleared below.
  if (std::size_t eq = u->fragment.find('='); eq != std::string::npos) {
    l.HashAlgorithm = base::ToLower(u->fragment.substr(0, eq));
    l.Hash = std::string(base::TrimSpace(std::string_view(u->fragment).substr(eq + 1)));
  }
  u->fragment.clear();
  u->raw_fragment.clear();
  l.URL = u->String();
  l.File = std::string(base::TrimSpace(decodeEntities(StripTags(t.text))));
  // Empty or all-space text falls back to the last segment of the resolved path.
  if (l.File.empty()) {
    l.File = base::BaseName(u->path);
  }
  if (auto rp = t.attrs.find("data-requires-python"); rp != t.attrs.end()) {
    l.RequiresPython = std::string(base::TrimSpace(decodeEntities(rp->second)));
  }
  // Presence alone marks a yank; the attribute's value is not read.
  l.Yanked = t.attrs.count("data-yanked") > 0;
  return l;
}

}  // namespace

// Copies the text between '&'s unchanged and hands each '&' to DecodeOne. When that yields 0 the
// '&' is copied and the scan resumes one character on, so "&&amp;" gives "&&".
std::string decodeEntities(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t amp = s.find('&', i);
    if (amp == std::string_view::npos) {
      out.append(s.substr(i));
      break;
    }
    out.append(s.substr(i, amp - i));
    std::size_t used = DecodeOne(s, amp, out);
    if (used == 0) {
      out += '&';
      used = 1;
    }
    i = amp + used;
  }
  return out;
}

// A page URL that does not parse yields no links, because relative hrefs could not be resolved.
std::vector<link> parsePage(std::string_view page, const std::string& page_url) {
  std::vector<link> out;
  auto parsed = base::url::Parse(page_url);
  if (!parsed.ok()) return out;
  base::url::URL base_url = *parsed;
  // Anchors are collected first and resolved after the scan, with the base URL that holds at the
  // end.
  std::vector<Tag> anchors;
  Scanner sc(page);
  std::size_t pos = 0;
  while (pos < page.size()) {
    std::size_t lt = page.find('<', pos);
    if (lt == std::string_view::npos) break;
    std::string_view rest = page.substr(lt);
    // A comment hides everything up to "-->"; with no "-->" the rest of the page counts as comment
    // and the scan stops.
    if (base::HasPrefix(rest, "<!--")) {
      std::size_t end = page.find("-->", lt + 4);
      if (end == std::string_view::npos) break;
      pos = end + 3;
      continue;
    }
    // Doctypes and processing instructions are skipped to their first '>'.
    if (base::HasPrefix(rest, "<!") || base::HasPrefix(rest, "<?")) {
      std::size_t gt = page.find('>', lt);
      pos = gt == std::string_view::npos ? page.size() : gt + 1;
      continue;
    }
    std::size_t after = 0;
    std::optional<Tag> t = sc.ReadTag(lt, &after);
    if (!t) {
      // Not a tag: step past this '<' only, so a '<' inside the rejected text is still tried as a
      // tag.
      pos = lt + 1;
      continue;
    }
    pos = after;
    if (t->closing) continue;
    if (t->name == "a") {
      // The anchor's text runs to its end tag. Without one the anchor is kept with empty text and
      // the scan stops, since every later anchor would search the same tail again; 100000 unclosed
      // anchors so cost one pass.
      std::size_t end = IndexEndTag(page, after, "a");
      if (end != std::string_view::npos) t->text = std::string(page.substr(after, end - after));
      anchors.push_back(std::move(*t));
      if (end == std::string_view::npos) break;
      // Resuming at the "</" lets the next round read it as a closing tag and skip it.
      pos = end;
    } else if (t->name == "base") {
      auto href = t->attrs.find("href");
      // A base tag counts only before the first anchor, so anchors already seen keep their base.
      // It resolves against the current base: "../../files/" under /repo/simple/demo/ gives
      // /repo/files/.
      if (href != t->attrs.end() && anchors.empty()) {
        if (auto b = base_url.Parse(decodeEntities(href->second)); b.ok()) base_url = *b;
      }
    } else if (t->name == "style" || t->name == "script") {
      // Script and style content is skipped to the matching end tag, so anchors written inside
      // them are not read; a missing end tag ends the scan.
      std::size_t end = IndexEndTag(page, after, t->name);
      if (end == std::string_view::npos) break;
      pos = end;
    }
  }
  for (const Tag& t : anchors) {
    if (auto l = LinkOf(t, base_url)) out.push_back(std::move(*l));
  }
  return out;
}

// Each run of '-', '_' and '.' becomes one '-', and only ASCII capitals are lowered:
// "My_Package.Name" gives "my-package-name" and "a--_.b" gives "a-b".
std::string normalizeName(std::string_view name) {
  std::string out;
  bool run = false;
  for (char c : name) {
    if (c == '-' || c == '_' || c == '.') {
      if (!run) out += '-';
      run = true;
      continue;
    }
    run = false;
    out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return out;
}

}  // namespace tav::pypi
