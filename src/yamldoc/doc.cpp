/*
 * Builds a read-only YAML tree from libyaml's event stream. Builder takes events one at a time and
 * keeps a stack of open collections. It allocates each node in the Document and attaches each
 * finished node to the collection on top of the stack, or makes it the root. An anchor records a
 * built node with its expanded Weight. An alias attaches that same node again and charges its
 * whole weight to the node, byte and depth limits as if it were copied, which bounds what aliases
 * can expand to.
 */
#include "yamldoc/doc.h"

#include <yaml.h>

#include <algorithm>
#include <unordered_map>

#include "base/format.h"
#include "base/yamlscalar.h"

namespace tav::yamldoc {

const Node* Node::Member(std::string_view key) const {
  if (kind != Kind::kMapping) return nullptr;
  // Items alternate key and value, and the i + 1 bound skips an odd last key. The scan stops at
  // the first match, so a duplicate key finds its first value; a collection key never matches.
  for (std::size_t i = 0; i + 1 < items.size(); i += 2) {
    const Node& k = *items[i];
    if ((k.IsScalar() || k.IsNull()) && k.value == key) return items[i + 1];
  }
  return nullptr;
}

// What a node stands for once aliases are expanded.
struct Weight {
  std::size_t nodes = 0;
  std::size_t bytes = 0;
  // A scalar has height 0, and a collection one more than its tallest item.
  std::size_t height = 0;  // collections nested in it, itself included
};

class Builder {
 public:
  explicit Builder(const Limits& limits) : limits_(limits), doc_(new Document()) {}

  base::Result<std::shared_ptr<const Document>> Run(std::string_view text) {
    if (text.size() > limits_.MaxBytes) {
      return base::Errorf("yaml: the document is larger than %d bytes", limits_.MaxBytes);
    }
    yaml_parser_t parser;
    if (!yaml_parser_initialize(&parser)) return base::Error::New("yaml: out of memory");
    yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    base::Error err;
    for (bool done = false; !done && !err;) {
      yaml_event_t event;
      if (!yaml_parser_parse(&parser, &event)) {
        err = base::Errorf("yaml: line %d: %s", static_cast<int>(parser.problem_mark.line) + 1,
                           parser.problem ? parser.problem : "invalid YAML");
        break;
      }
      // done turns true at stream end or as soon as a root is attached, so nothing after the first
      // document is read.
      err = Take(event, done);
      yaml_event_delete(&event);
    }
    yaml_parser_delete(&parser);
    if (err) return err;
    // A stream with no document still gets a root: a default-constructed node.
    if (!doc_->root_) {
      doc_->nodes_.emplace_back();
      doc_->root_ = &doc_->nodes_.back();
    }
    return std::shared_ptr<const Document>(std::move(doc_));
  }

 private:
  // An anchor on a collection is recorded only when the collection closes. An alias to it from
  // inside itself therefore finds no entry and fails as an unknown anchor.
  struct Open {
    Node* node;
    Weight weight;
    std::string anchor;
  };

  static std::string Str(const yaml_char_t* s) { return s ? reinterpret_cast<const char*>(s) : std::string(); }

  base::Error Take(const yaml_event_t& e, bool& done) {
    int line = static_cast<int>(e.start_mark.line) + 1;
    std::string anchor;
    switch (e.type) {
      case YAML_SCALAR_EVENT: anchor = Str(e.data.scalar.anchor); break;
      case YAML_SEQUENCE_START_EVENT: anchor = Str(e.data.sequence_start.anchor); break;
      case YAML_MAPPING_START_EVENT: anchor = Str(e.data.mapping_start.anchor); break;
      default: break;
    }
    if (!limits_.Anchors && (!anchor.empty() || e.type == YAML_ALIAS_EVENT)) {
      // An alias can make a small file expand without bound.
      return base::Errorf("yaml: line %d: anchors and aliases are not allowed", line);
    }
    switch (e.type) {
      case YAML_SCALAR_EVENT: {
        Node& n = New(line);
        n.value.assign(reinterpret_cast<const char*>(e.data.scalar.value), e.data.scalar.length);
        std::string tag = Str(e.data.scalar.tag);
        bool plain = e.data.scalar.style == YAML_PLAIN_SCALAR_STYLE;
        if (plain && tag.empty() && base::yaml::IsNullWord(n.value)) {
          n.kind = Kind::kNull;
        } else {
          n.kind = Kind::kScalar;
          // An explicit tag is kept. Otherwise a plain scalar gets "?" and a quoted or block one
          // gets "!".
          n.tag = !tag.empty() ? tag : plain ? "?" : "!";
        }
        Weight w{1, n.value.size(), 0};
        if (!anchor.empty()) anchors_[anchor] = {&n, w};
        return Place(&n, w, line, done);
      }
      case YAML_SEQUENCE_START_EVENT:
      case YAML_MAPPING_START_EVENT: {
        // The check comes before opening: with MaxDepth 3 and three collections open, a fourth is
        // refused.
        if (open_.size() >= limits_.MaxDepth) return Deep(line);
        bool seq = e.type == YAML_SEQUENCE_START_EVENT;
        Node& n = New(line);
        n.kind = seq ? Kind::kSequence : Kind::kMapping;
        std::string tag = Str(seq ? e.data.sequence_start.tag : e.data.mapping_start.tag);
        if (!tag.empty()) n.tag = std::move(tag);
        if (base::Error err = Spend({1, 0, 0}, line)) return err;
        // The weight starts with the collection's own node and height 1. A mapping holding "a: xy"
        // ends at {3, 3, 1}.
        open_.push_back({&n, {1, 0, 1}, std::move(anchor)});
        return {};
      }
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT: {
        Open o = std::move(open_.back());
        open_.pop_back();
        if (!o.anchor.empty()) anchors_[o.anchor] = {o.node, o.weight};
        // Its own node was counted when it opened, its items as they came.
        return Attach(o.node, o.weight, done);
      }
      case YAML_ALIAS_EVENT: {
        std::string name = Str(e.data.alias.anchor);
        auto it = anchors_.find(name);
        if (it == anchors_.end()) return base::Errorf("yaml: line %d: unknown anchor %q referenced", line, name);
        aliased_ = true;
        const auto& [node, w] = it->second;
        // An alias places its whole subtree at the current depth, so two open collections plus an
        // aliased height of 3 make 5 levels.
        if (open_.size() + w.height > limits_.MaxDepth) return Deep(line);
        // Each alias of a sequence of 10 scalars of 10 bytes adds 11 nodes and 100 bytes to the
        // totals, however short the alias is in the text.
        return Place(node, w, line, done);
      }
      case YAML_STREAM_END_EVENT: done = true; return {};
      default: return {};
    }
  }

  Node& New(int line) {
    Node& n = doc_->nodes_.emplace_back();
    n.line = line;
    return n;
  }

  base::Error Deep(int line) const {
    return base::Errorf("yaml: line %d: nested deeper than %d levels", line, limits_.MaxDepth);
  }

  // Counts what a new scalar or alias adds to the expanded document.
  base::Error Spend(const Weight& w, int line) {
    // These are totals for the whole document. A collection's own node was spent when it opened,
    // so its end adds nothing here.
    nodes_ += w.nodes;
    bytes_ += w.bytes;
    if (nodes_ <= limits_.MaxNodes && bytes_ <= limits_.MaxScalarBytes) return {};
    if (aliased_) {
      return base::Errorf(
          "yaml: line %d: the document's aliases expand to more than %d nodes or %d bytes; tav stops there", line,
          limits_.MaxNodes, limits_.MaxScalarBytes);
    }
    return base::Errorf("yaml: line %d: the document has more than %d nodes or %d bytes of text", line,
                        limits_.MaxNodes, limits_.MaxScalarBytes);
  }

  base::Error Place(const Node* n, const Weight& w, int line, bool& done) {
    if (base::Error err = Spend(w, line)) return err;
    return Attach(n, w, done);
  }

  // Hangs a finished node under the collection being filled, or makes it the root.
  base::Error Attach(const Node* n, const Weight& w, bool& done) {
    if (open_.empty()) {
      doc_->root_ = n;
      done = true;
      return {};
    }
    Open& parent = open_.back();
    parent.node->items.push_back(n);
    parent.weight.nodes += w.nodes;
    parent.weight.bytes += w.bytes;
    // The parent's weight takes in the finished item's full weight, so a later alias of the parent
    // is charged for all of it.
    parent.weight.height = std::max(parent.weight.height, w.height + 1);
    return {};
  }

  Limits limits_;
  std::unique_ptr<Document> doc_;
  std::vector<Open> open_;
  std::unordered_map<std::string, std::pair<const Node*, Weight>> anchors_;
  std::size_t nodes_ = 0, bytes_ = 0;
  bool aliased_ = false;
};

base::Result<std::shared_ptr<const Document>> Parse(std::string_view text, const Limits& limits) {
  return Builder(limits).Run(text);
}

}  // namespace tav::yamldoc
