#include "yamldoc/writer.h"

#include "base/strings.h"
#include "base/yamlscalar.h"
#include "yamldoc/doc.h"

namespace tav::yamldoc {

namespace {

// An implicit key may be at most 1024 characters long; longer ones are
// written as explicit keys.
constexpr std::size_t kMaxImplicitKey = 1000;

// A character a tag's shorthand ("!!x", "!x") may hold as it is: no flow
// indicator, no "!" (it would end a handle), no "%" (an escape).
bool ShorthandChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("-_;/?:@&=+$.~*'()").find(c) != std::string_view::npos;
}

bool Shorthand(std::string_view suffix) {
  if (suffix.empty()) return false;
  for (char c : suffix) {
    if (!ShorthandChar(c)) return false;
  }
  return true;
}

}  // namespace

void Writer::Tag(std::string_view tag) {
  static constexpr std::string_view kCore = "tag:yaml.org,2002:";
  tag_.clear();
  if (tag.empty() || tag == "?" || tag == "!") return;
  if (base::HasPrefix(tag, kCore) && Shorthand(tag.substr(kCore.size()))) {
    tag_ = "!!";
    tag_ += tag.substr(kCore.size());
  } else if (tag[0] == '!' && Shorthand(tag.substr(1))) {
    tag_ = tag;
  } else {
    // Verbatim, every byte a URI may not hold as it is escaped.
    static constexpr char kHex[] = "0123456789ABCDEF";
    tag_ = "!<";
    for (char c : tag) {
      if (ShorthandChar(c) || c == ',' || c == '[' || c == ']' || c == '!') {
        tag_ += c;
      } else {
        tag_ += '%';
        tag_ += kHex[static_cast<unsigned char>(c) >> 4];
        tag_ += kHex[static_cast<unsigned char>(c) & 15];
      }
    }
    tag_ += ">";
  }
}

void Writer::Null() { Scalar("null", false); }

void Writer::Raw(std::string_view s) { Scalar(s, false); }

void Writer::Text(std::string_view s) { Scalar(s, base::yaml::NeedsQuotes(s)); }

void Writer::Quoted(std::string_view s) { Scalar(s, true); }

void Writer::BeginMapping() { Begin(true); }

void Writer::BeginSequence() { Begin(false); }

// The start of an item's or a key's line.
inline void Writer::StartLine(Frame& f) {
  if (!(f.count == 0 && f.continues)) out_.append(static_cast<std::size_t>(f.indent), ' ');
  ++f.count;
}

// The innermost collection gets its first item: what stands before it.
void Writer::OpenParent() {
  if (stack_.empty() || stack_.back().opened) return;
  Frame& f = stack_.back();
  f.opened = true;
  switch (f.place) {
    case Place::kRoot:
      if (!f.tag.empty()) out_ += f.tag + "\n";
      break;
    case Place::kValue:
      if (!f.tag.empty()) out_ += " " + f.tag;
      out_.push_back('\n');
      break;
    case Place::kKey:
    case Place::kItem:  // "- " stands already
      if (f.place == Place::kKey) out_ += "? ";
      if (!f.tag.empty()) {
        out_ += f.tag + "\n";
      } else {
        f.continues = true;
      }
      break;
  }
}

// One scalar: what stands before it (its line's start, its dash or the blank
// after its key), its tag, its text, and what ends it (a line feed, or a
// key's ":").
void Writer::Scalar(std::string_view text, bool quote) {
  Frame* f = stack_.empty() ? nullptr : &stack_.back();
  bool key = false;
  if (f) {
    if (!f->opened) OpenParent();
    if (!f->mapping) {
      StartLine(*f);
      out_.append("- ", 2);
    } else if (f->value_next) {
      out_.push_back(' ');
      f->value_next = false;
    } else {
      StartLine(*f);
      key = true;
    }
  }
  std::size_t start = out_.size();
  if (!tag_.empty()) AppendTag(tag_);
  if (quote) {
    base::yaml::AppendDoubleQuoted(out_, text);
  } else {
    out_.append(text);
  }
  if (key) return KeyDone(*f, start);
  out_.push_back('\n');
}

// A key (with its tag) stands in out_ from start on: made explicit when it is
// too long for an implicit one, then ":".
inline void Writer::KeyDone(Frame& f, std::size_t start) {
  if (out_.size() - start > kMaxImplicitKey) Explicit(f, start);
  out_.push_back(':');
  f.value_next = true;
}

void Writer::Explicit(Frame& f, std::size_t start) {
  out_.insert(start, "? ");
  out_.push_back('\n');
  out_.append(static_cast<std::size_t>(f.indent), ' ');
}

// The tag, then cleared.
void Writer::AppendTag(std::string& tag) {
  if (tag.empty()) return;
  out_ += tag;
  out_.push_back(' ');
  tag.clear();
}

void Writer::Begin(bool mapping) {
  OpenParent();
  Frame& f = stack_.emplace_back();
  f.mapping = mapping;
  f.tag.swap(tag_);
  if (stack_.size() > 1) {
    Frame& parent = stack_[stack_.size() - 2];
    f.place = !parent.mapping ? Place::kItem : parent.value_next ? Place::kValue : Place::kKey;
    f.indent = parent.indent + 2;
    if (f.place == Place::kItem || f.place == Place::kKey) StartLine(parent);
    if (f.place == Place::kItem) out_ += "- ";
  }
}

void Writer::End() {
  if (stack_.empty()) return;
  Frame& f = stack_.back();
  Place place = f.place;
  if (!f.opened) {
    std::string_view empty = f.mapping ? "{}" : "[]";
    bool key = place == Place::kKey;
    if (place == Place::kValue) out_.push_back(' ');
    std::size_t start = out_.size();
    AppendTag(f.tag);
    out_ += empty;
    stack_.pop_back();
    if (key) return KeyDone(stack_.back(), start);
    out_.push_back('\n');
  } else {
    stack_.pop_back();
    if (place == Place::kKey) {
      // The key's lines are written; its value follows ":" on a line of its own.
      Frame& parent = stack_.back();
      out_.append(static_cast<std::size_t>(parent.indent), ' ');
      out_.push_back(':');
      parent.value_next = true;
      return;
    }
  }
  if (place == Place::kValue) stack_.back().value_next = false;
}

void WriteNode(Writer& w, const Node& node) {
  Walk(
      node,
      [&](const Node& n, std::size_t) {
        w.Tag(n.tag);
        switch (n.kind) {
          case Kind::kNull: w.Null(); break;
          case Kind::kScalar:
            if (n.Quoted()) {
              w.Text(n.value);
            } else if (base::yaml::PlainSyntaxOK(n.value)) {
              w.Raw(n.value);
            } else {
              w.Quoted(n.value);
            }
            break;
          case Kind::kSequence: w.BeginSequence(); break;
          case Kind::kMapping: w.BeginMapping(); break;
        }
        return true;
      },
      [&](const Node&) { w.End(); });
}

}  // namespace tav::yamldoc
