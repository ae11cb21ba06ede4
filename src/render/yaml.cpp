#include "render/yaml.h"

#include "base/yamlscalar.h"

namespace tav::render {

namespace {

using base::yaml::AppendDoubleQuoted;

void AppendString(std::string& out, std::string_view s) {
  if (YAMLNeedsQuotes(s)) {
    AppendDoubleQuoted(out, s);
  } else {
    out.append(s);
  }
}

// Scalars and empty collections are written on the line of their key or dash.
bool IsInline(const JSONValue& v) {
  switch (v.kind()) {
    case JSONValue::Kind::kArray: return v.Items().empty();
    case JSONValue::Kind::kObject: return v.Members().empty();
    default: return true;
  }
}

void AppendInline(std::string& out, const JSONValue& v) {
  switch (v.kind()) {
    case JSONValue::Kind::kNull: out += "null"; break;
    case JSONValue::Kind::kBool: out += v.BoolValue() ? "true" : "false"; break;
    case JSONValue::Kind::kNumber: out += v.Text(); break;
    case JSONValue::Kind::kString: AppendString(out, v.Text()); break;
    case JSONValue::Kind::kArray: out += "[]"; break;
    case JSONValue::Kind::kObject: out += "{}"; break;
  }
}

// An implicit key may be at most 1024 characters long; longer ones are
// written as explicit keys ("? key" and ": value" on the next line).
constexpr size_t kMaxImplicitKey = 1000;

void AppendBlock(std::string& out, const JSONValue& v, int indent, bool continues_line);

void AppendMapping(std::string& out, const JSONValue& v, int indent, bool continues_line) {
  bool first = true;
  for (const auto& [key, value] : v.Members()) {
    if (!(first && continues_line)) out.append(static_cast<size_t>(indent), ' ');
    first = false;
    std::string k;
    AppendString(k, key);
    if (k.size() > kMaxImplicitKey) {
      out += "? ";
      out += k;
      out.push_back('\n');
      out.append(static_cast<size_t>(indent), ' ');
      out.push_back(':');
    } else {
      out += k;
      out.push_back(':');
    }
    if (IsInline(value)) {
      out.push_back(' ');
      AppendInline(out, value);
      out.push_back('\n');
    } else {
      out.push_back('\n');
      AppendBlock(out, value, indent + 2, false);
    }
  }
}

void AppendSequence(std::string& out, const JSONValue& v, int indent, bool continues_line) {
  bool first = true;
  for (const auto& item : v.Items()) {
    if (!(first && continues_line)) out.append(static_cast<size_t>(indent), ' ');
    first = false;
    out += "- ";
    if (IsInline(item)) {
      AppendInline(out, item);
      out.push_back('\n');
    } else {
      AppendBlock(out, item, indent + 2, true);
    }
  }
}

void AppendBlock(std::string& out, const JSONValue& v, int indent, bool continues_line) {
  if (v.kind() == JSONValue::Kind::kObject) {
    AppendMapping(out, v, indent, continues_line);
  } else {
    AppendSequence(out, v, indent, continues_line);
  }
}

}  // namespace

bool YAMLNeedsQuotes(std::string_view s) { return base::yaml::NeedsQuotes(s); }

std::string EncodeYAML(const JSONValue& value) {
  std::string out;
  if (IsInline(value)) {
    AppendInline(out, value);
    out.push_back('\n');
  } else {
    AppendBlock(out, value, 0, false);
  }
  return out;
}

}  // namespace tav::render
