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

void Writer::Null() { Scalar("null"); }

void Writer::Raw(std::string_view s) { Scalar(s); }

void Writer::Text(std::string_view s) {
  if (!base::yaml::NeedsQuotes(s)) return Scalar(s);
  Quoted(s);
}

void Writer::Quoted(std::string_view s) {
  std::string q;
  base::yaml::AppendDoubleQuoted(q, s);
  Scalar(q);
}

void Writer::BeginMapping() { Begin(true); }

void Writer::BeginSequence() { Begin(false); }

Writer::Place Writer::Next() const {
  if (stack_.empty()) return Place::kRoot;
  const Frame& f = stack_.back();
  if (!f.mapping) return Place::kItem;
  return f.value_next ? Place::kValue : Place::kKey;
}

// The start of an item's or a key's line.
void Writer::StartLine(Frame& f) {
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

void Writer::KeyDone(std::string& tag, std::string_view key) {
  Frame& f = stack_.back();
  std::size_t size = key.size() + (tag.empty() ? 0 : tag.size() + 1);
  if (size > kMaxImplicitKey) out_ += "? ";
  AppendTagged(tag, key);
  if (size > kMaxImplicitKey) {
    out_.push_back('\n');
    out_.append(static_cast<std::size_t>(f.indent), ' ');
  }
  out_.push_back(':');
  f.value_next = true;
}

// The tag (then cleared) and the text.
void Writer::AppendTagged(std::string& tag, std::string_view text) {
  if (!tag.empty()) {
    out_ += tag;
    out_.push_back(' ');
    tag.clear();
  }
  out_ += text;
}

void Writer::Scalar(std::string_view text) {
  if (!stack_.empty()) {
    Frame& f = stack_.back();
    if (!f.opened) OpenParent();
    if (!f.mapping) {
      StartLine(f);
      out_ += "- ";
    } else if (f.value_next) {
      out_.push_back(' ');
      f.value_next = false;
    } else {
      StartLine(f);
      KeyDone(tag_, text);
      return;
    }
  }
  AppendTagged(tag_, text);
  out_.push_back('\n');
}

void Writer::Begin(bool mapping) {
  OpenParent();
  Frame f;
  f.mapping = mapping;
  f.place = Next();
  f.tag = std::move(tag_);
  tag_.clear();
  if (!stack_.empty()) {
    Frame& parent = stack_.back();
    f.indent = parent.indent + 2;
    if (f.place == Place::kItem || f.place == Place::kKey) StartLine(parent);
    if (f.place == Place::kItem) out_ += "- ";
  }
  stack_.push_back(std::move(f));
}

void Writer::End() {
  if (stack_.empty()) return;
  Frame f = std::move(stack_.back());
  stack_.pop_back();
  if (!f.opened) {
    std::string_view empty = f.mapping ? "{}" : "[]";
    switch (f.place) {
      case Place::kRoot:
      case Place::kItem: break;
      case Place::kValue: out_.push_back(' '); break;
      case Place::kKey: KeyDone(f.tag, empty); return;
    }
    AppendTagged(f.tag, empty);
    out_.push_back('\n');
  } else if (f.place == Place::kKey) {
    // The key's lines are written; its value follows ":" on a line of its own.
    Frame& parent = stack_.back();
    out_.append(static_cast<std::size_t>(parent.indent), ' ');
    out_.push_back(':');
    parent.value_next = true;
    return;
  }
  if (f.place == Place::kValue) stack_.back().value_next = false;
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
