// The reader of the "yaml" driver: libyaml's events become a flat node tree
// with styles, anchors and positions.
#include <yaml.h>

#include <algorithm>
#include <bit>
#include <cctype>
#include <cstring>
#include <unordered_set>

#include "base/format.h"
#include "base/utf8.h"
#include "mergefile/yaml_internal.h"

namespace tav::mergefile::yaml_internal {

namespace {

bool Match(std::string_view s, std::initializer_list<std::string_view> words) {
  for (std::string_view w : words) {
    if (s == w) return true;
  }
  return false;
}

bool AllDigits(std::string_view s, int base) {
  if (s.empty()) return false;
  for (char c : s) {
    bool ok = base == 8    ? (c >= '0' && c <= '7')
              : base == 16 ? std::isxdigit(static_cast<unsigned char>(c)) != 0
                           : (c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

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
  if (i < t.size() && t[i] == '.') {
    ++i;
    if (digits() == 0) return false;
  } else {
    if (digits() == 0) return false;
    if (i < t.size() && t[i] == '.') {
      ++i;
      digits();
    }
  }
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '-' || t[i] == '+')) ++i;
    if (digits() == 0) return false;
  }
  return i == t.size();
}

// The tag of a plain scalar by the YAML 1.2 core schema.
std::string_view ResolvePlain(std::string_view s) {
  if (Match(s, {"", "~", "null", "Null", "NULL"})) return "!!null";
  if (Match(s, {"true", "True", "TRUE", "false", "False", "FALSE"})) return "!!bool";
  std::string_view t = s;
  if (!t.empty() && (t[0] == '-' || t[0] == '+')) t.remove_prefix(1);
  if (AllDigits(t, 10)) return "!!int";
  if (s.starts_with("0o") && AllDigits(s.substr(2), 8)) return "!!int";
  if (s.starts_with("0x") && AllDigits(s.substr(2), 16)) return "!!int";
  if (IsCoreFloat(s)) return "!!float";
  return "!!str";
}

std::string ShortTag(std::string_view tag) {
  constexpr std::string_view kLong = "tag:yaml.org,2002:";
  if (tag.starts_with(kLong)) return "!!" + std::string(tag.substr(kLong.size()));
  return std::string(tag);
}

class Parser {
 public:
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
    Event ev;
    if (!Next(ev)) return Fail(r);
    if (ev.e.type != YAML_STREAM_START_EVENT) return Fail(r);
    if (!Next(ev)) return Fail(r);
    if (ev.e.type == YAML_STREAM_END_EVENT) return r;  // no document
    if (ev.e.type != YAML_DOCUMENT_START_EVENT) return Fail(r);
    std::vector<std::size_t> open;
    // The children of each open collection, kept by the tree when it closes.
    std::vector<std::vector<uint32_t>> pending;
    std::unordered_set<std::string_view> anchors;
    // Where the text before the current event ends (line from 1). The end
    // of a block collection is marked where the next token starts, so it
    // does not count; the "}" or "]" of a flow collection does.
    std::size_t prev_end_line = 1;
    while (true) {
      if (!Next(ev)) return Fail(r);
      yaml_event_t& e = ev.e;
      std::size_t before = prev_end_line;
      if (e.type == YAML_DOCUMENT_END_EVENT) break;
      if (e.type == YAML_SEQUENCE_END_EVENT || e.type == YAML_MAPPING_END_EVENT) {
        if (!open.empty()) {
          YNode& closed = r.tree.nodes[open.back()];
          if (closed.flow) {
            closed.last_line = std::max<std::size_t>(closed.last_line, e.end_mark.line + 1);
            prev_end_line = e.end_mark.line + 1;
          }
          std::vector<uint32_t>& kids = pending[open.size() - 1];
          closed.kids = r.tree.Keep(kids);
          kids.clear();
          open.pop_back();
        }
        continue;
      }
      // An end mark at the start of a line belongs to the line before.
      prev_end_line =
          e.end_mark.column == 0 && e.end_mark.line > e.start_mark.line ? e.end_mark.line : e.end_mark.line + 1;
      YNode n;
      n.line = e.start_mark.line + 1;
      n.column = e.start_mark.column + 1;
      n.last_line = n.line;
      if (e.type == YAML_SCALAR_EVENT && e.end_mark.line > e.start_mark.line) {
        // An end mark at the start of a line belongs to the line before.
        n.last_line = e.end_mark.column == 0 ? e.end_mark.line : e.end_mark.line + 1;
      }
      if (e.type == YAML_SCALAR_EVENT && e.start_mark.index == e.end_mark.index && !ImpliedAfterIndicator(e)) {
        // An empty value with no indicator of its own (the value of a "?"
        // key without ":") is marked where the next token starts, which may
        // be the next entry's line; it belongs where the text before it ends.
        n.line = n.last_line = before;
        prev_end_line = before;
      }
      const char* tag = nullptr;
      const char* anchor = nullptr;
      switch (e.type) {
        case YAML_SCALAR_EVENT: {
          n.kind = YKind::kScalar;
          auto& s = e.data.scalar;
          n.value = r.tree.Keep(std::string_view(reinterpret_cast<const char*>(s.value), s.length));
          tag = reinterpret_cast<const char*>(s.tag);
          anchor = reinterpret_cast<const char*>(s.anchor);
          n.plain = s.style == YAML_PLAIN_SCALAR_STYLE;
          n.single_quoted = s.style == YAML_SINGLE_QUOTED_SCALAR_STYLE;
          n.double_quoted = s.style == YAML_DOUBLE_QUOTED_SCALAR_STYLE;
          n.literal = s.style == YAML_LITERAL_SCALAR_STYLE;
          n.folded = s.style == YAML_FOLDED_SCALAR_STYLE;
          break;
        }
        case YAML_SEQUENCE_START_EVENT:
          n.kind = YKind::kSequence;
          tag = reinterpret_cast<const char*>(e.data.sequence_start.tag);
          anchor = reinterpret_cast<const char*>(e.data.sequence_start.anchor);
          n.flow = e.data.sequence_start.style == YAML_FLOW_SEQUENCE_STYLE;
          break;
        case YAML_MAPPING_START_EVENT:
          n.kind = YKind::kMapping;
          tag = reinterpret_cast<const char*>(e.data.mapping_start.tag);
          anchor = reinterpret_cast<const char*>(e.data.mapping_start.anchor);
          n.flow = e.data.mapping_start.style == YAML_FLOW_MAPPING_STYLE;
          break;
        case YAML_ALIAS_EVENT:
          n.kind = YKind::kAlias;
          n.value = r.tree.Keep(reinterpret_cast<const char*>(e.data.alias.anchor));
          // An alias must follow its anchor, as a YAML composer demands.
          if (anchors.count(n.value) == 0) {
            r.status = ReadResult::kFailed;
            r.message = base::Sprintf("yaml: line %d: unknown anchor '%s' referenced", n.line, n.value);
            return r;
          }
          break;
        default: return Fail(r);
      }
      if (anchor != nullptr) {
        n.anchor = r.tree.KeepName(anchor);
        if (n.anchor != nullptr) anchors.emplace(n.anchor);
      }
      if (tag != nullptr) {
        n.tagged = true;
        std::string t = ShortTag(tag);
        if (t == "!") t = n.kind == YKind::kMapping ? "!!map" : n.kind == YKind::kSequence ? "!!seq" : "!!str";
        n.tag = r.tree.Own(t);
      } else if (n.kind == YKind::kMapping) {
        n.tag = "!!map";
      } else if (n.kind == YKind::kSequence) {
        n.tag = "!!seq";
      } else if (n.kind == YKind::kScalar) {
        n.tag = n.plain ? ResolvePlain(n.value) : "!!str";
      }
      std::size_t idx = r.tree.nodes.size();
      bool collection = n.kind == YKind::kSequence || n.kind == YKind::kMapping;
      r.tree.nodes.push_back(std::move(n));
      if (open.empty()) {
        if (r.tree.root < 0) r.tree.root = static_cast<std::ptrdiff_t>(idx);
      } else {
        pending[open.size() - 1].push_back(static_cast<uint32_t>(idx));
      }
      if (collection) {
        open.push_back(idx);
        if (pending.size() < open.size()) pending.emplace_back();
        if (open.size() > kMaxNesting) {
          r.status = ReadResult::kTooDeep;
          return r;
        }
      }
    }
    if (!Next(ev) || ev.e.type != YAML_STREAM_END_EVENT) r.status = ReadResult::kMore;
    return r;
  }

 private:
  struct Event {
    yaml_event_t e{};
    bool live = false;
    ~Event() {
      if (live) yaml_event_delete(&e);
    }
  };

  bool Next(Event& ev) {
    if (ev.live) {
      yaml_event_delete(&ev.e);
      ev.live = false;
    }
    if (!yaml_parser_parse(&p_, &ev.e)) return false;
    ev.live = true;
    return true;
  }

  // Whether a zero-width scalar sits right after the "-", ":" or "?" that
  // implies it (libyaml marks it there).
  bool ImpliedAfterIndicator(const yaml_event_t& e) {
    if (e.start_mark.column == 0) return false;
    if (line_starts_.empty()) {
      line_starts_.push_back(0);
      for (std::size_t i = 0; i < text_.size(); ++i) {
        if (text_[i] == '\n') line_starts_.push_back(i + 1);
      }
    }
    if (e.start_mark.line >= line_starts_.size()) return false;
    std::string_view line = text_.substr(line_starts_[e.start_mark.line]);
    line = line.substr(0, line.find('\n'));
    if (e.start_mark.line == 0 && line.starts_with("\xEF\xBB\xBF")) line.remove_prefix(3);
    std::size_t at = ByteCol(line, e.start_mark.column);
    if (at == 0) return false;
    char c = line[at - 1];
    return c == '-' || c == ':' || c == '?';
  }

  ReadResult Fail(ReadResult& r) {
    r.status = ReadResult::kFailed;
    std::string problem = p_.problem != nullptr ? p_.problem : "unknown error";
    r.message = base::Sprintf("yaml: line %d: %s", p_.problem_mark.line + 1, problem);
    if (p_.error == YAML_MEMORY_ERROR) r.message = "yaml: out of memory";
    return std::move(r);
  }

  std::string_view text_;
  std::vector<std::size_t> line_starts_;  // built when first needed
  yaml_parser_t p_{};
};

}  // namespace

ReadResult ReadDocument(std::string_view text) { return Parser(text).Read(); }

// The root of the text's single document (none for no document), or a refusal.
base::Result<YTree> YamlRoot(std::string_view text) {
  ReadResult r = Parser(text).Read();
  if (r.status == ReadResult::kFailed) {
    std::size_t at = r.message.find("line ");
    if (at != std::string::npos) {
      std::size_t i = at + 5, j = i;
      while (j < r.message.size() && std::isdigit(static_cast<unsigned char>(r.message[j]))) ++j;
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

// Whether the node that starts at line and column (both from 1) is a key
// written after an explicit "?" indicator, from libyaml's tokens. The scan
// stops at the node.
bool ExplicitKeyAt(std::string_view text, std::size_t line, std::size_t column) {
  yaml_parser_t p;
  yaml_parser_initialize(&p);
  yaml_parser_set_input_string(&p, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  yaml_parser_set_encoding(&p, YAML_UTF8_ENCODING);
  const std::pair<std::size_t, std::size_t> at{line, column};
  bool after_explicit = false;
  bool found = false;
  while (true) {
    yaml_token_t tok;
    if (!yaml_parser_scan(&p, &tok)) break;
    yaml_token_type_t type = tok.type;
    yaml_mark_t start = tok.start_mark, end = tok.end_mark;
    yaml_token_delete(&tok);
    if (type == YAML_STREAM_END_TOKEN) break;
    const std::pair<std::size_t, std::size_t> pos{start.line + 1, start.column + 1};
    if (pos > at) break;
    if (type == YAML_KEY_TOKEN) {
      after_explicit = end.index > start.index;  // "?" has a width; an implied key has none
      continue;
    }
    if (!after_explicit) continue;
    switch (type) {
      case YAML_SCALAR_TOKEN:
      case YAML_ALIAS_TOKEN:
      case YAML_ANCHOR_TOKEN:
      case YAML_TAG_TOKEN:
      case YAML_FLOW_SEQUENCE_START_TOKEN:
      case YAML_FLOW_MAPPING_START_TOKEN:
      case YAML_BLOCK_SEQUENCE_START_TOKEN:
      case YAML_BLOCK_MAPPING_START_TOKEN:
        if (pos == at) found = true;
        after_explicit = false;
        break;
      default: after_explicit = false;
    }
    if (found) break;
  }
  yaml_parser_delete(&p);
  return found;
}

}  // namespace tav::mergefile::yaml_internal
