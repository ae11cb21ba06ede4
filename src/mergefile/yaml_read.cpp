// The reader of the "yaml" driver: libyaml's events become a flat node tree
// with styles, anchors and positions.
#include <yaml.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/ascii.h"
#include "base/format.h"
#include "base/utf8.h"
#include "mergefile/yaml_internal.h"

namespace tav::mergefile::yaml_internal {

namespace {

// Exact comparison against each word in turn; an empty list gives false.
bool Match(std::string_view s, std::initializer_list<std::string_view> words) {
  for (std::string_view w : words) {
    if (s == w) return true;
  }
  return false;
}

// An empty string is rejected, so "0x" or "0o" alone never resolves as an integer. Radix 8 accepts
// 0 to 7, radix 16 any hex digit, and every other radix plain decimal digits.
bool AllDigits(std::string_view s, int radix) {
  if (s.empty()) return false;
  for (char c : s) {
    bool ok = radix == 8 ? (c >= '0' && c <= '7') : radix == 16 ? base::IsHexDigit(c) : base::IsDigit(c);
    if (!ok) return false;
  }
  return true;
}

// The NaN spellings take no sign, while the infinities and the numeric pattern accept one leading
// "+" or "-". For example "1." and ".5e3" pass, but ".", "1e" and "e3" fail.
bool IsCoreFloat(std::string_view s) {
  if (Match(s, {".nan", ".NaN", ".NAN"})) return true;
  std::string_view t = s;
  if (!t.empty() && (t[0] == '-' || t[0] == '+')) t.remove_prefix(1);
  if (Match(t, {".inf", ".Inf", ".INF"})) return true;
  // (\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
  std::size_t i = 0;
  auto digits = [&] {
    std::size_t start = i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
    return i - start;
  };
  // A leading dot must be followed by at least one digit.
  if (i < t.size() && t[i] == '.') {
    ++i;
    if (digits() == 0) return false;
  } else {
    if (digits() == 0) return false;
    // After integer digits, a dot may have no digits after it, so "1." is a float.
    if (i < t.size() && t[i] == '.') {
      ++i;
      digits();
    }
  }
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '-' || t[i] == '+')) ++i;
    // An exponent marker needs at least one digit, with an optional sign before it.
    if (digits() == 0) return false;
  }
  // Any leftover character means the text is not a float, as in "1.2.3".
  return i == t.size();
}

}  // namespace

// The checks run in the order null, boolean, integer, float, and whatever matches first wins. An
// empty string reaches the null check, because the first-character shortcut skips it. A trace of
// "-0x1": the sign is stripped only for the decimal test, which fails on "x". The hex test looks
// at the unstripped "-0x1" and fails. IsCoreFloat reads "0", stops at "x" and fails, so the result
// is a string.
YTag ResolvePlain(std::string_view s) {
  // What is not a null, a boolean or a number starts with another character.
  if (!s.empty() && std::string_view("~nNtTfF+-.0123456789").find(s[0]) == std::string_view::npos) return kStrTag;
  if (Match(s, {"", "~", "null", "Null", "NULL"})) return kNullTag;
  if (Match(s, {"true", "True", "TRUE", "false", "False", "FALSE"})) return kBoolTag;
  std::string_view t = s;
  if (!t.empty() && (t[0] == '-' || t[0] == '+')) t.remove_prefix(1);
  // Only decimal integers may be signed. "+0o7" fails the octal test because it looks at s, not t.
  if (AllDigits(t, 10)) return kIntTag;
  if (s.starts_with("0o") && AllDigits(s.substr(2), 8)) return kIntTag;
  if (s.starts_with("0x") && AllDigits(s.substr(2), 16)) return kIntTag;
  if (IsCoreFloat(s)) return kFloatTag;
  return kStrTag;
}

namespace {

// Only the core prefix is shortened, so "tag:yaml.org,2002:str" becomes "!!str". Any other tag,
// local or global, is kept as written.
std::string ShortTag(std::string_view tag) {
  constexpr std::string_view kLong = "tag:yaml.org,2002:";
  if (tag.starts_with(kLong)) return "!!" + std::string(tag.substr(kLong.size()));
  return std::string(tag);
}

}  // namespace

// Owns one libyaml parser over one text and turns its event stream into a YTree. Copying is
// deleted because two copies would both delete the same yaml_parser_t.
class Parser {
 public:
  // The encoding is fixed to UTF-8; ByteAt and ImpliedAfterIndicator both read the text as UTF-8
  // bytes.
  explicit Parser(std::string_view text) : text_(text) {
    yaml_parser_initialize(&p_);
    yaml_parser_set_input_string(&p_, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    yaml_parser_set_encoding(&p_, YAML_UTF8_ENCODING);
  }
  ~Parser() { yaml_parser_delete(&p_); }
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  // The first document, and whether another follows.
  ReadResult Read() {
    ReadResult r;
    YTree& t = r.tree;
    t.text_ = text_;
    // Node offsets are stored as uint32_t, so a text of UINT32_MAX bytes or more is refused before
    // any parsing.
    if (text_.size() >= UINT32_MAX) {
      r.status = ReadResult::kTooBig;
      return r;
    }
    // Lines must be indexed before the first event, because ImpliedAfterIndicator reads them
    // through tree_line_starts_.
    t.IndexLines(text_);
    tree_line_starts_ = &t.line_starts_;
    Event ev;
    if (!Next(ev)) return Fail(r);
    if (ev.e.type != YAML_STREAM_START_EVENT) return Fail(r);
    if (!Next(ev)) return Fail(r);
    // An empty stream returns a tree with no nodes and the default status.
    if (ev.e.type == YAML_STREAM_END_EVENT) return r;  // no document
    if (ev.e.type != YAML_DOCUMENT_START_EVENT) return Fail(r);
    // open is the stack of collections still waiting for their end event. anchors holds the anchor
    // names seen so far. own_tags numbers the tags that are outside the schema.
    std::vector<std::size_t> open;
    std::unordered_set<std::string_view> anchors;
    std::unordered_map<std::string_view, uint16_t> own_tags;
    // Where the text before the current event ends (line from 1). The end
    // of a block collection is marked where the next token starts, so it
    // does not count; the "}" or "]" of a flow collection does.
    std::size_t prev_end_line = 1;
    while (true) {
      if (!Next(ev)) return Fail(r);
      yaml_event_t& e = ev.e;
      std::size_t before = prev_end_line;
      if (e.type == YAML_DOCUMENT_END_EVENT) break;
      // End events add no node; they close the collection on top of the stack. Its ref becomes the
      // index one past its last descendant, so its subtree is exactly the range idx+1 to ref. For
      // example, a mapping at 3 with a key at 4 and a value at 5 gets ref 6 and filled true, while
      // an empty "{}" at 3 gets ref 4 and filled false.
      if (e.type == YAML_SEQUENCE_END_EVENT || e.type == YAML_MAPPING_END_EVENT) {
        if (!open.empty()) {
          YNode& closed = t.nodes[open.back()];
          // Only a flow collection gets an end offset, at its closing bracket; a block
          // collection's end stays at its start.
          if (closed.flow) {
            closed.end = static_cast<uint32_t>(ByteAt(e.end_mark.index));
            prev_end_line = e.end_mark.line + 1;
          }
          closed.ref = static_cast<uint32_t>(t.nodes.size());
          closed.filled = closed.ref > open.back() + 1;
          open.pop_back();
        }
        continue;
      }
      // An end mark at the start of a line belongs to the line before.
      prev_end_line =
          e.end_mark.column == 0 && e.end_mark.line > e.start_mark.line ? e.end_mark.line : e.end_mark.line + 1;
      YNode n;
      // libyaml marks count characters, and ByteAt turns them into byte offsets into text_.
      n.start = static_cast<uint32_t>(ByteAt(e.start_mark.index));
      n.end = n.start;
      if (e.type == YAML_SCALAR_EVENT && e.start_mark.index == e.end_mark.index && !ImpliedAfterIndicator(e, n.start)) {
        // An empty value with no indicator of its own (the value of a "?"
        // key without ":") is marked where the next token starts, which may
        // be the next entry's line; it belongs where the text before it ends.
        n.line_before = true;
        // For such a node, ref holds the line it belongs to rather than a value handle.
        // prev_end_line is reset so the next event's line is measured from the same place.
        n.ref = static_cast<uint32_t>(before);
        prev_end_line = before;
      }
      // These pointers, and value, point into the event, which the next call to Next frees;
      // everything kept must be copied or kept before the loop continues.
      const char* tag = nullptr;
      const char* anchor = nullptr;
      std::string_view value;
      switch (e.type) {
        case YAML_SCALAR_EVENT: {
          n.kind = YKind::kScalar;
          auto& s = e.data.scalar;
          value = std::string_view(reinterpret_cast<const char*>(s.value), s.length);
          tag = reinterpret_cast<const char*>(s.tag);
          anchor = reinterpret_cast<const char*>(s.anchor);
          // At most one style flag is set, matching libyaml's single style field.
          n.plain = s.style == YAML_PLAIN_SCALAR_STYLE;
          n.single_quoted = s.style == YAML_SINGLE_QUOTED_SCALAR_STYLE;
          n.double_quoted = s.style == YAML_DOUBLE_QUOTED_SCALAR_STYLE;
          n.literal = s.style == YAML_LITERAL_SCALAR_STYLE;
          n.folded = s.style == YAML_FOLDED_SCALAR_STYLE;
          n.end = static_cast<uint32_t>(ByteAt(e.end_mark.index));
          break;
        }
        case YAML_SEQUENCE_START_EVENT:
          Collection(n, YKind::kSequence, e.data.sequence_start, tag, anchor);
          n.flow = e.data.sequence_start.style == YAML_FLOW_SEQUENCE_STYLE;
          break;
        case YAML_MAPPING_START_EVENT:
          Collection(n, YKind::kMapping, e.data.mapping_start, tag, anchor);
          n.flow = e.data.mapping_start.style == YAML_FLOW_MAPPING_STYLE;
          break;
        case YAML_ALIAS_EVENT:
          n.kind = YKind::kAlias;
          // For an alias, the value is the name of the anchor it refers to.
          value = reinterpret_cast<const char*>(e.data.alias.anchor);
          n.end = static_cast<uint32_t>(ByteAt(e.end_mark.index));
          // An alias must follow its anchor, as a YAML composer demands.
          if (anchors.count(value) == 0) {
            r.status = ReadResult::kFailed;
            // The same "yaml: line N:" form as Fail, so that YamlRoot can pull the line number out
            // of either message.
            r.message = base::Sprintf("yaml: line %d: unknown anchor '%s' referenced", e.start_mark.line + 1, value);
            return r;
          }
          break;
        default: return Fail(r);
      }
      std::size_t idx = t.nodes.size();
      if (n.kind == YKind::kScalar || n.kind == YKind::kAlias) {
        n.empty = value.empty();
        // q counts the bytes to skip at the start (the opening quote, or the "*" of an alias) and
        // qe the bytes at the end (a closing quote). When the text between them equals the value,
        // nothing is stored: 'a' spanning bytes 10 to 13 compares text_.substr(11, 1) with "a".
        // Escapes or folded lines make them differ, so the value is stored in values_, and a
        // handle of 0 is taken as overflow.
        std::size_t q = n.kind == YKind::kAlias || n.single_quoted || n.double_quoted ? 1 : 0;
        std::size_t qe = n.kind == YKind::kAlias ? 0 : q;
        n.in_text = n.end >= n.start + q + qe && text_.substr(n.start + q, n.end - n.start - q - qe) == value;
        if (!n.in_text) {
          n.ref = t.values_.Add(value);
          if (n.ref == 0) {
            r.status = ReadResult::kTooBig;
            return r;
          }
        }
      }
      // An empty anchor name is treated as no anchor.
      if (anchor != nullptr && *anchor != '\0') {
        n.anchored = true;
        std::string_view name = t.Keep(anchor);
        t.anchors_.emplace_back(static_cast<uint32_t>(idx), name);
        anchors.emplace(name);
      }
      if (tag != nullptr) {
        n.tagged = true;
        std::string s = ShortTag(tag);
        // The non-specific tag "!" resolves to the collection's own tag, or to a string for a
        // scalar.
        if (s == "!") s = n.kind == YKind::kMapping ? "!!map" : n.kind == YKind::kSequence ? "!!seq" : "!!str";
        n.tag = kOwnTags;
        // Each schema tag number below kNoTag is tried on a probe node, and the one whose name
        // matches is used. If none matches, n.tag stays at kOwnTags.
        for (uint16_t k = 0; k < kNoTag; ++k) {
          YNode known;
          known.tag = k;
          if (t.Tag(known) == s) n.tag = k;
        }
        if (n.tag == kOwnTags) {
          auto it = own_tags.find(s);
          if (it == own_tags.end()) {
            // Own tags are numbered from kOwnTags in order of first use, and a repeated name
            // reuses its number. Past kMaxOwnTags distinct names the file is refused.
            if (t.tags_.size() >= kMaxOwnTags) {
              r.status = ReadResult::kTooBig;
              return r;
            }
            t.tags_.push_back(t.Keep(s));
            // The map key is the kept view, not s, because s is destroyed at the end of the
            // iteration.
            it = own_tags.emplace(t.tags_.back(), static_cast<uint16_t>(kOwnTags + t.tags_.size() - 1)).first;
          }
          n.tag = it->second;
        }
      } else if (n.kind == YKind::kMapping) {
        n.tag = kMapTag;
      } else if (n.kind == YKind::kSequence) {
        n.tag = kSeqTag;
      } else if (n.kind == YKind::kScalar) {
        // A plain scalar is resolved by its text, while every quoted or block scalar is a string.
        // Aliases get kNoTag.
        n.tag = n.plain ? ResolvePlain(value) : kStrTag;
      } else {
        n.tag = kNoTag;
      }
      bool collection = n.kind == YKind::kSequence || n.kind == YKind::kMapping;
      t.nodes.push_back(n);
      // The root is the first node pushed while no collection is open.
      if (open.empty() && t.root < 0) t.root = static_cast<std::ptrdiff_t>(idx);
      if (collection) {
        open.push_back(idx);
        if (open.size() > kMaxNesting) {
          r.status = ReadResult::kTooDeep;
          return r;
        }
      }
    }
    // After the document ends, anything but the stream end (a second document or a parse error) is
    // reported as kMore.
    if (!Next(ev) || ev.e.type != YAML_STREAM_END_EVENT) r.status = ReadResult::kMore;
    return r;
  }

 private:
  // Owns one libyaml event; live tells whether e holds data that must be deleted.
  struct Event {
    yaml_event_t e{};
    bool live = false;
    ~Event() {
      if (live) yaml_event_delete(&e);
    }
  };

  // Frees the previous event before parsing the next one, so pointers taken from it become
  // invalid. On a parse error it returns false with live left false.
  bool Next(Event& ev) {
    if (ev.live) {
      yaml_event_delete(&ev.e);
      ev.live = false;
    }
    if (!yaml_parser_parse(&p_, &ev.e)) return false;
    ev.live = true;
    return true;
  }

  // A list's or a mapping's start.
  template <class Start>
  static void Collection(YNode& n, YKind kind, const Start& s, const char*& tag, const char*& anchor) {
    n.kind = kind;
    tag = reinterpret_cast<const char*>(s.tag);
    anchor = reinterpret_cast<const char*>(s.anchor);
  }

  // The byte offset of libyaml's character index: a cursor walks from the
  // last index asked for, which is near since events come in order.
  std::size_t ByteAt(std::size_t index) {
    // Eight characters at a time while they are single bytes.
    while (char_ + 8 <= index && byte_ + 8 <= text_.size()) {
      uint64_t w;
      std::memcpy(&w, text_.data() + byte_, 8);
      // A byte with its high bit set starts a multibyte character, so the fast path stops there.
      if ((w & 0x8080808080808080u) != 0) break;
      char_ += 8;
      byte_ += 8;
    }
    while (char_ < index && byte_ < text_.size()) {
      auto c = static_cast<unsigned char>(text_[byte_]);
      // The lead byte gives the length: 0xC3 gives 2 bytes, 0xE2 gives 3, and 0xF0 gives 4.
      byte_ += c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : 4;
      ++char_;
    }
    // If the index lies behind the cursor, each step back skips the continuation bytes to reach a
    // lead byte.
    while (char_ > index && byte_ > 0) {
      --byte_;
      while (byte_ > 0 && (static_cast<unsigned char>(text_[byte_]) & 0xC0) == 0x80) --byte_;
      --char_;
    }
    byte_ = std::min(byte_, text_.size());
    return byte_;
  }

  // Whether a zero-width scalar that starts at byte b sits right after the
  // "-", ":" or "?" that implies it (libyaml marks it there). On a first
  // line after a byte-order mark the character at the mark is looked at.
  bool ImpliedAfterIndicator(const yaml_event_t& e, std::size_t b) const {
    // A scalar in column 0 cannot sit after an indicator on the same line.
    if (e.start_mark.column == 0) return false;
    const std::vector<uint32_t>& starts = tree_line_starts_ != nullptr ? *tree_line_starts_ : empty_;
    if (e.start_mark.line >= starts.size()) return false;
    std::size_t line_start = starts[e.start_mark.line];
    // The line end excludes its newline; the last line ends at the text's end.
    std::size_t line_end = e.start_mark.line + 1 < starts.size() ? starts[e.start_mark.line + 1] - 1 : text_.size();
    if (e.start_mark.line == 0 && text_.starts_with("\xEF\xBB\xBF")) {
      line_start = 3;
      std::size_t x = line_end;
      if (b < line_end) {
        auto c = static_cast<unsigned char>(text_[b]);
        // x is the byte just after the character at b, clamped to the line end, so text_[x-1] is
        // that character's last byte.
        x = std::min(line_end, b + (c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : 4));
      }
      if (x <= line_start) return false;
      char c = text_[x - 1];
      return c == '-' || c == ':' || c == '?';
    }
    if (b <= line_start) return false;
    char c = text_[b - 1];
    return c == '-' || c == ':' || c == '?';
  }

  // Builds a one-based line message from libyaml's problem text, and a memory error replaces it.
  // The result is moved out of the caller's r.
  ReadResult Fail(ReadResult& r) {
    r.status = ReadResult::kFailed;
    std::string problem = p_.problem != nullptr ? p_.problem : "unknown error";
    r.message = base::Sprintf("yaml: line %d: %s", p_.problem_mark.line + 1, problem);
    if (p_.error == YAML_MEMORY_ERROR) r.message = "yaml: out of memory";
    return std::move(r);
  }

  std::string_view text_;
  std::size_t char_ = 0, byte_ = 0;  // the cursor of ByteAt
  // Points at the line starts of the tree being built; it is null until Read indexes them.
  const std::vector<uint32_t>* tree_line_starts_ = nullptr;
  std::vector<uint32_t> empty_;
  yaml_parser_t p_{};
};

ReadResult ReadDocument(std::string_view text) { return Parser(text).Read(); }

base::Result<YTree> YamlRoot(std::string_view text) {
  ReadResult r = ReadDocument(text);
  if (r.status == ReadResult::kFailed) {
    std::size_t at = r.message.find("line ");
    if (at != std::string::npos) {
      std::size_t i = at + 5, j = i;
      while (j < r.message.size() && base::IsDigit(r.message[j])) ++j;
      if (j > i) {
        return base::Errorf("line %s: the file is not valid YAML; fix it and run again", r.message.substr(i, j - i));
      }
    }
    return base::Errorf("the file is not valid YAML; fix it and run again");
  }
  if (r.status == ReadResult::kTooDeep) {
    return base::Errorf(
        "the file nests mappings and lists more than %d levels deep; tav does not edit it, edit it by hand",
        kMaxNesting);
  }
  if (r.status == ReadResult::kTooBig) {
    return base::Errorf(
        "the file is larger than 4 GiB or uses more than %d different tags; tav does not edit it, edit it by hand",
        kMaxOwnTags);
  }
  if (r.status == ReadResult::kMore) {
    return base::Errorf("the file holds more than one YAML document (or is not valid YAML); tav does not edit it");
  }
  return std::move(r.tree);
}

// The byte offset after the first n characters of s.
std::size_t ByteCol(std::string_view s, std::size_t n) {
  std::size_t off = 0;
  for (std::size_t i = 0; i < n && off < s.size(); ++i) off += base::utf8::DecodeRune(s.substr(off)).size;
  return std::min(off, s.size());
}

// Entry i is the byte offset where line i+1 starts, and it always begins with 0. For example,
// "a\nb\n" gives {0, 2, 4}: a trailing newline adds a start equal to the size.
void YTree::IndexLines(std::string_view text) {
  line_starts_.assign(1, 0);
  for (std::size_t i = text.find('\n'); i != std::string_view::npos; i = text.find('\n', i + 1)) {
    line_starts_.push_back(static_cast<uint32_t>(i + 1));
  }
}

// One-based, and it counts characters rather than bytes by skipping continuation bytes. In "é: 1"
// the "1" at byte 4 is column 4.
std::size_t YTree::Column(const YNode& n) const {
  std::size_t col = 1;
  for (std::size_t i = Starts()[LineOf(n.start) - 1]; i < n.start; ++i) {
    if ((static_cast<unsigned char>(text_[i]) & 0xC0) != 0x80) ++col;
  }
  return col;
}

// Rescans the text as tokens and tells whether the first content token after an explicit "?"
// starts exactly at the given one-based line and column. The scan stops at a scan error, at the
// stream end, or at the first token past the position.
bool ExplicitKeyAt(std::string_view text, std::size_t line, std::size_t column) {
  const std::pair<std::size_t, std::size_t> at{line, column};
  yaml_parser_t p;
  yaml_parser_initialize(&p);
  yaml_parser_set_input_string(&p, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  yaml_parser_set_encoding(&p, YAML_UTF8_ENCODING);
  bool after_explicit = false, found = false;
  while (!found) {
    yaml_token_t tok;
    if (!yaml_parser_scan(&p, &tok)) break;
    yaml_token_type_t type = tok.type;
    yaml_mark_t start = tok.start_mark, end = tok.end_mark;
    // Only the type and marks are used, so the token is freed at once.
    yaml_token_delete(&tok);
    if (type == YAML_STREAM_END_TOKEN) break;
    const std::pair<std::size_t, std::size_t> pos{start.line + 1, start.column + 1};
    if (pos > at) break;
    if (type == YAML_KEY_TOKEN) {
      after_explicit = end.index > start.index;  // "?" has a width; an implied key has none
      continue;
    }
    // Only the token right after a key token is examined, and any other token clears the flag.
    if (!after_explicit) continue;
    after_explicit = false;
    switch (type) {
      case YAML_SCALAR_TOKEN:
      case YAML_ALIAS_TOKEN:
      case YAML_ANCHOR_TOKEN:
      case YAML_TAG_TOKEN:
      case YAML_FLOW_SEQUENCE_START_TOKEN:
      case YAML_FLOW_MAPPING_START_TOKEN:
      case YAML_BLOCK_SEQUENCE_START_TOKEN:
      case YAML_BLOCK_MAPPING_START_TOKEN: found = pos == at; break;
      default: break;
    }
  }
  yaml_parser_delete(&p);
  return found;
}

}  // namespace tav::mergefile::yaml_internal
