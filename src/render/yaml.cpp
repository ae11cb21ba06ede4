#include "render/yaml.h"

#include <vector>

#include "base/yamlscalar.h"
#include "yamldoc/writer.h"

namespace tav::render {

bool YAMLNeedsQuotes(std::string_view s) { return base::yaml::NeedsQuotes(s); }

// The one walk over a JSON value: each node goes to the YAML writer, in
// document order, without native recursion.
std::string EncodeYAML(const JSONValue& value) {
  std::string out;
  yamldoc::Writer w(out);
  struct Frame {
    const JSONValue* node;
    std::size_t next;
  };
  std::vector<Frame> stack;
  auto put = [&](const JSONValue& v) {
    switch (v.kind()) {
      case JSONValue::Kind::kNull: w.Null(); break;
      case JSONValue::Kind::kBool: w.Raw(v.BoolValue() ? "true" : "false"); break;
      case JSONValue::Kind::kNumber: w.Raw(v.Text()); break;
      case JSONValue::Kind::kString: w.Text(v.Text()); break;
      case JSONValue::Kind::kArray:
        w.BeginSequence();
        stack.push_back({&v, 0});
        break;
      case JSONValue::Kind::kObject:
        w.BeginMapping();
        stack.push_back({&v, 0});
        break;
    }
  };
  put(value);
  while (!stack.empty()) {
    Frame& top = stack.back();
    const JSONValue& v = *top.node;
    std::size_t n = v.kind() == JSONValue::Kind::kArray ? v.Items().size() : v.Members().size();
    if (top.next == n) {
      stack.pop_back();
      w.End();
      continue;
    }
    std::size_t i = top.next++;
    if (v.kind() == JSONValue::Kind::kArray) {
      put(v.Items()[i]);
    } else {
      w.Text(v.Members()[i].first);
      put(v.Members()[i].second);
    }
  }
  return out;
}

}  // namespace tav::render
