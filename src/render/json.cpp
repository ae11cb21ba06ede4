#include "render/json.h"

#include "base/format.h"
#include "base/utf8.h"
#include "json/read.h"
#include "json/write.h"

namespace tav::render {

JSONValue JSONValue::Bool(bool b) {
  JSONValue v;
  v.kind_ = Kind::kBool;
  v.bool_ = b;
  return v;
}

JSONValue JSONValue::Number(std::string text) {
  JSONValue v;
  v.kind_ = Kind::kNumber;
  v.text_ = std::move(text);
  return v;
}

JSONValue JSONValue::String(std::string s) {
  JSONValue v;
  v.kind_ = Kind::kString;
  v.text_ = std::move(s);
  return v;
}

JSONValue JSONValue::Array(std::vector<JSONValue> items) {
  JSONValue v;
  v.kind_ = Kind::kArray;
  v.items_ = std::move(items);
  return v;
}

JSONValue JSONValue::Object(std::vector<Member> members) {
  JSONValue v;
  v.kind_ = Kind::kObject;
  v.members_ = std::move(members);
  return v;
}

const JSONValue* JSONValue::Find(std::string_view key) const {
  for (const auto& [k, v] : members_) {
    if (k == key) return &v;
  }
  return nullptr;
}

bool operator==(const JSONValue& a, const JSONValue& b) {
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case JSONValue::Kind::kNull: return true;
    case JSONValue::Kind::kBool: return a.bool_ == b.bool_;
    case JSONValue::Kind::kNumber:
    case JSONValue::Kind::kString: return a.text_ == b.text_;
    case JSONValue::Kind::kArray: return a.items_ == b.items_;
    case JSONValue::Kind::kObject: return a.members_ == b.members_;
  }
  return false;
}

// ---------------------------------------------------------------------------
// Reading

namespace {

// One open container of the conversion.
struct Open {
  JSONValue* target;
  std::vector<json::Value> elements;
  std::vector<json::Member> members;
  size_t next = 0;
};

JSONValue Scalar(const json::Value& v) {
  switch (v.kind()) {
    case json::Kind::kBool: return JSONValue::Bool(*v.Bool());
    case json::Kind::kNumber: return JSONValue::Number(std::string(v.Raw()));
    case json::Kind::kString: return JSONValue::String(*v.String());
    default: return JSONValue::Null();
  }
}

}  // namespace

base::Result<JSONValue> ParseJSON(std::string_view text) {
  auto checked = json::Parse(text);
  if (!checked.ok()) return checked.error();
  // A walk with a stack of open containers: deep values cost no native
  // stack. A container's address is stable while it is open: only the
  // innermost open container grows.
  JSONValue root;
  std::vector<Open> open;
  auto start = [&](const json::Value& v, JSONValue* slot) -> base::Error {
    if (v.kind() == json::Kind::kArray || v.kind() == json::Kind::kObject) {
      if (open.size() >= static_cast<size_t>(kMaxJSONDepth)) return base::Error::New("exceeded max depth");
      if (v.kind() == json::Kind::kArray) {
        *slot = JSONValue::Array();
        open.push_back(Open{slot, v.Elements(), {}, 0});
      } else {
        *slot = JSONValue::Object();
        open.push_back(Open{slot, {}, v.Members(), 0});
      }
      return {};
    }
    *slot = Scalar(v);
    return {};
  };
  if (base::Error err = start(*checked, &root)) return err;
  while (!open.empty()) {
    Open& top = open.back();
    JSONValue* target = top.target;
    if (target->kind() == JSONValue::Kind::kArray) {
      if (top.next >= top.elements.size()) {
        open.pop_back();
        continue;
      }
      json::Value v = top.elements[top.next++];
      target->Items().emplace_back();
      if (base::Error err = start(v, &target->Items().back())) return err;
    } else {
      if (top.next >= top.members.size()) {
        open.pop_back();
        continue;
      }
      json::Member m = std::move(top.members[top.next++]);
      target->Members().emplace_back(std::move(m.Name), JSONValue());
      if (base::Error err = start(m.Value, &target->Members().back().second)) return err;
    }
  }
  return root;
}

// ---------------------------------------------------------------------------
// Writing

namespace {

void AppendString(std::string& out, std::string_view s) { json::AppendString(out, s); }

void Newline(std::string& out, bool indent, int level) {
  if (!indent) return;
  out.push_back('\n');
  out.append(static_cast<size_t>(level) * 2, ' ');
}

void Encode(std::string& out, const JSONValue& v, bool indent, int level) {
  switch (v.kind()) {
    case JSONValue::Kind::kNull: out += "null"; return;
    case JSONValue::Kind::kBool: out += v.BoolValue() ? "true" : "false"; return;
    case JSONValue::Kind::kNumber: out += v.Text(); return;
    case JSONValue::Kind::kString: AppendString(out, v.Text()); return;
    case JSONValue::Kind::kArray: {
      const auto& items = v.Items();
      if (items.empty()) {
        out += "[]";
        return;
      }
      out.push_back('[');
      for (size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out.push_back(',');
        Newline(out, indent, level + 1);
        Encode(out, items[i], indent, level + 1);
      }
      Newline(out, indent, level);
      out.push_back(']');
      return;
    }
    case JSONValue::Kind::kObject: {
      const auto& members = v.Members();
      if (members.empty()) {
        out += "{}";
        return;
      }
      out.push_back('{');
      for (size_t i = 0; i < members.size(); ++i) {
        if (i > 0) out.push_back(',');
        Newline(out, indent, level + 1);
        AppendString(out, members[i].first);
        out += indent ? ": " : ":";
        Encode(out, members[i].second, indent, level + 1);
      }
      Newline(out, indent, level);
      out.push_back('}');
      return;
    }
  }
}

}  // namespace

std::string EncodeJSON(const JSONValue& value, bool indent) {
  std::string out;
  Encode(out, value, indent, 0);
  return out;
}

std::string FormatJSONFloat(double v) { return json::FormatFloat(v); }

void WriteJSON(json::Writer& w, const RawJSON& raw) { w.Raw(raw.Text); }

}  // namespace tav::render
