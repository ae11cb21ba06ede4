// The one YAML writer: block style, two spaces per level, one document, and
// the program's one quoting rule (a text is written plain only when a YAML 1.1
// or 1.2 reader reads it back as the same text, else double-quoted, keys
// included). The caller drives it node by node, so a walk over its own tree
// needs no native recursion:
//
//   std::string out;
//   yamldoc::Writer w(out);
//   w.BeginMapping();
//   w.Text("name"); w.Text("web");
//   w.Text("ports"); w.BeginSequence(); w.Raw("80"); w.End();
//   w.End();                       // name: web\nports:\n  - 80\n
//
// Inside a mapping, nodes alternate key and value. Scalars and empty
// collections stand on the line of their key or dash ("{}", "[]"); a key
// longer than an implicit key may be, or a key that is a collection with
// items, is written as an explicit key ("? key" and ": value").
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tav::yamldoc {

struct Node;

class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  // The tag of the next node, as resolved ("tag:yaml.org,2002:str" is
  // written "!!str", "!x" as is, any other, or one with a character a
  // shorthand may not hold, "!<...>" with such characters %-escaped); "", "?"
  // and "!" write none.
  void Tag(std::string_view tag);
  void Null();                      // null
  void Raw(std::string_view s);     // as given: numbers, booleans and times the caller wrote
  void Text(std::string_view s);    // plain when it reads back as itself, else double-quoted
  void Quoted(std::string_view s);  // double-quoted
  void BeginMapping();
  void BeginSequence();
  void End();

 private:
  enum class Place { kRoot, kKey, kValue, kItem };
  struct Frame {
    bool mapping = false;
    Place place = Place::kRoot;  // where the collection itself stands
    std::string tag;             // its tag, written when its first item comes
    bool opened = false;         // its first item has come
    bool continues = false;      // its first item goes on the line already started
    int indent = 0;              // of its items
    std::size_t count = 0;       // items, or keys of a mapping
    bool value_next = false;     // a mapping: the next node is a value
  };

  void StartLine(Frame& f);
  void OpenParent();
  void Scalar(std::string_view text, bool quote);
  void Begin(bool mapping);
  void KeyDone(Frame& f, std::size_t start);
  void Explicit(Frame& f, std::size_t start);
  void AppendTag(std::string& tag);

  std::string& out_;
  std::string tag_;  // pending, formatted
  std::vector<Frame> stack_;
};

// Writes a node read by Parse back: tags kept, plain scalars plain where they
// may stand so, quoted ones as texts, null as "null".
void WriteNode(Writer& w, const Node& node);

}  // namespace tav::yamldoc
