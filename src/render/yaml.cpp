/*
 * Turns a JSON node tree into YAML text through a yamldoc::Writer, one call per scalar and a
 * Begin/End pair per array or object. Open containers are kept on a vector of frames, each holding
 * the container and the index of its next child. The loop feeds that child to the writer and
 * closes the container with End once the index reaches its child count.
 */
#include "render/yaml.h"

#include <vector>

#include "yamldoc/writer.h"

namespace tav::render {

// The one walk over a JSON value: each node goes to the YAML writer, in
// document order, without native recursion.
std::string EncodeYAML(const json::Node& value) {
  std::string out;
  yamldoc::Writer w(out);
  struct Frame {
    const json::Node* node;
    std::size_t next;
  };
  std::vector<Frame> stack;
  auto put = [&](const json::Node& v) {
    switch (v.kind()) {
      case json::Node::Kind::kNull: w.Null(); break;
      case json::Node::Kind::kBool: w.Raw(v.BoolValue() ? "true" : "false"); break;
      case json::Node::Kind::kNumber: w.Raw(v.Text()); break;
      case json::Node::Kind::kString: w.Text(v.Text()); break;
      case json::Node::Kind::kArray:
        w.BeginSequence();
        // The frame points into the input tree, so value must outlive the loop.
        stack.push_back({&v, 0});
        break;
      case json::Node::Kind::kObject:
        w.BeginMapping();
        stack.push_back({&v, 0});
        break;
    }
  };
  put(value);
  while (!stack.empty()) {
    Frame& top = stack.back();
    const json::Node& v = *top.node;
    std::size_t n = v.kind() == json::Node::Kind::kArray ? v.Items().size() : v.Members().size();
    if (top.next == n) {
      stack.pop_back();
      w.End();
      continue;
    }
    // The index is advanced before put runs, because put may push a frame and reallocate stack,
    // which leaves top dangling.
    std::size_t i = top.next++;
    if (v.kind() == json::Node::Kind::kArray) {
      put(v.Items()[i]);
    } else {
      // An object member is written as its key text first, then its value.
      w.Text(v.Members()[i].first);
      put(v.Members()[i].second);
    }
  }
  return out;
}

}  // namespace tav::render
