// The property every driver must keep on any input, shared by the libFuzzer
// targets (fuzz_driver.cpp, built by run.sh with clang) and by the replay of
// the kept corpora under ctest (fuzz_replay_test.cpp):
//   - parsing never crashes; a parsed file serialises to the same bytes;
//   - applying a list of mutations either fails with the driver's own
//     refusal, or gives bytes that parse again, and applying the same list
//     to them changes nothing;
//   - no driver reports an internal error;
//   - the result read back through the applied document (ParseSerialized)
//     takes the next list of mutations as a fresh reading of it does;
//   - a JSON document keeps the tree of its edited text.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "mergefile/driver.h"
#include "mergefile/fuzz/xml_onepass_check.h"
#include "mergefile/json_internal.h"
#include "mergefile/mutation.h"

namespace tav::mergefile::fuzz {

// Mutation lists tried on every input: a few fixed ones for the format and
// one read from the input's last line ("op path value", steps separated by
// "/", a step "name[key=value]").
inline std::vector<std::vector<Mutation>> MutationsFor(const std::string& format, std::string_view data) {
  std::vector<std::vector<Mutation>> lists;
  auto p = [](std::initializer_list<const char*> names) {
    Path path;
    for (const char* n : names) path.push_back(Node(n));
    return path;
  };
  if (format == "ini") {
    lists.push_back({Set(p({"tavrin", "password"}), "tok"), Append(p({"distutils", "index-servers"}), "tavrin")});
    lists.push_back({Remove(p({"pypi"})), Mutation{Op::kEnsure, p({"a", "b"}), {}}});
  } else if (format == "npmrc") {
    lists.push_back({Set(p({"registry"}), "https://r/"), Set(p({"//r/:_authToken"}), "tok")});
    lists.push_back({Remove(p({"registry"})), Mutation{Op::kEnsure, p({"always-auth"}), {}}});
  } else if (format == "json") {
    lists.push_back({Set(p({"credHelpers", "r.example"}), "tavrin"), Append(p({"list"}), "x")});
    lists.push_back({Remove(p({"auths", "a"})), Mutation{Op::kEnsure, {Node("s"), NodeWhere("e", "id", "1")}, {}}});
  } else if (format == "xml") {
    lists.push_back({Set({Node("settings"), Node("servers"), NodeWhere("server", "id", "t"), Node("username")}, "u"),
                     Append(p({"settings", "list", "item"}), "x")});
    lists.push_back({Remove(p({"settings", "mirrors"})), Set(p({"settings", "@a"}), "v")});
  } else if (format == "toml") {
    lists.push_back({Set(p({"registries", "tavrin", "index"}), "i"), Append(p({"build", "rustflags"}), "x")});
    lists.push_back({Remove(p({"net"})), Mutation{Op::kEnsure, p({"a", "b"}), {}}});
  } else if (format == "yaml") {
    lists.push_back({Set(p({":rubygems_api_key"}), "k"), Append(p({"list"}), "x")});
    lists.push_back({Remove(p({"a"})), Set(p({"a", "b", "c"}), "v")});
  }
  // The input's last line as one mutation.
  std::size_t nl = data.rfind('\n', data.size() > 0 ? data.size() - 2 : 0);
  std::string_view last = nl == std::string_view::npos ? data : data.substr(nl + 1);
  if (last.size() > 2 && last.size() < 200) {
    Mutation m;
    m.Op = static_cast<Op>(1 + static_cast<unsigned char>(last[0]) % 4);
    std::string_view rest = last.substr(1);
    std::size_t sp = rest.find(' ');
    std::string_view path = rest.substr(0, sp);
    if (m.Op == Op::kSet || m.Op == Op::kAppend)
      m.Value = sp == std::string_view::npos ? "v" : std::string(rest.substr(sp + 1));
    while (!path.empty()) {
      std::size_t slash = path.find('/');
      std::string_view step = path.substr(0, slash);
      Step s;
      std::size_t lb = step.find('['), eq = step.find('=');
      if (lb != std::string_view::npos && eq != std::string_view::npos && eq > lb && step.ends_with("]")) {
        s = NodeWhere(std::string(step.substr(0, lb)), std::string(step.substr(lb + 1, eq - lb - 1)),
                      std::string(step.substr(eq + 1, step.size() - eq - 2)));
      } else {
        s = Node(std::string(step));
      }
      m.Path.push_back(std::move(s));
      if (slash == std::string_view::npos) break;
      path.remove_prefix(slash + 1);
    }
    if (ValidateMutations({m}).ok()) lists.push_back({m});
  }
  return lists;
}

// "" when a JSON document's tree is the one a fresh reading of its text
// gives, as the editor keeps it after each change.
inline std::string JSONTreeDiffers(const Document& doc) {
  auto* d = dynamic_cast<const json_internal::JSONDoc*>(&doc);
  if (d == nullptr) return {};
  auto fresh = json_internal::ParseBody(d->src);
  if (!fresh.ok()) return "the edited text does not read: " + fresh.error().Message();
  bool same = d->tree.root == fresh->root && d->tree.nodes.size() == fresh->nodes.size();
  for (std::size_t i = 0; same && i < fresh->nodes.size(); ++i) {
    const json_internal::JNode &a = d->tree.nodes[i], &b = fresh->nodes[i];
    same = a.start == b.start && a.end == b.end && a.key_start == b.key_start && a.first == b.first && a.next == b.next;
  }
  return same ? "" : "the tree kept after the edit is not the edited text's";
}

// "" when the applied document, read back as the bytes it serialised to,
// takes the mutations next as a fresh reading of the bytes does.
inline std::string ReusedAsFresh(const Driver& d, std::shared_ptr<Document> applied, const std::string& out,
                                 const std::vector<Mutation>& next) {
  auto reused = d.ParseSerialized(std::move(applied), out);
  auto fresh = d.Parse(out);
  if (!reused.ok() || !fresh.ok()) return "the result does not read back through the applied document";
  auto a = d.Apply(*reused, next);
  auto b = d.Apply(*fresh, next);
  if (a.ok() != b.ok()) return "the reused document takes the next mutations otherwise than a fresh reading";
  if (!a.ok()) {
    if (a.error().Message() != b.error().Message())
      return "the reused document fails otherwise: " + a.error().Message();
    return {};
  }
  auto sa = d.Serialize(**a);
  auto sb = d.Serialize(**b);
  if (!sa.ok() || !sb.ok() || *sa != *sb) return "the reused document gives other bytes for the next mutations";
  return {};
}

// "" when the input keeps the properties, else what broke.
inline std::string Check(const std::string& format, std::string_view data) {
  if (format == "xml") {
    if (std::string differ = XmlReadingsDiffer(data); !differ.empty()) return differ;
  }
  const Driver& d = *Drivers().at(format);
  auto doc = d.Parse(data);
  if (!doc.ok()) {
    if (doc.error().Message().find("internal error") != std::string::npos) return doc.error().Message();
    return {};
  }
  auto same = d.Serialize(**doc);
  if (!same.ok() || *same != data) return "the parsed file does not serialise to its bytes";
  const auto lists = MutationsFor(format, data);
  for (std::size_t i = 0; i < lists.size(); ++i) {
    const auto& muts = lists[i];
    std::string what = muts.front().String();
    auto fresh = d.Parse(data);
    auto applied = d.Apply(*fresh, muts);
    if (!applied.ok()) {
      const std::string msg = applied.error().Message();
      if (msg.find("internal error") != std::string::npos) return what + ": " + msg;
      continue;
    }
    if (std::string differ = JSONTreeDiffers(**applied); !differ.empty()) return what + ": " + differ;
    auto out = d.Serialize(**applied);
    if (!out.ok()) return what + ": serialising failed";
    auto again = d.Parse(*out);
    if (!again.ok()) return what + ": the result does not parse: " + again.error().Message();
    auto twice = d.Apply(*again, muts);
    if (!twice.ok()) return what + ": applying again failed: " + twice.error().Message();
    auto out2 = d.Serialize(**twice);
    if (!out2.ok() || *out2 != *out) return what + ": applying twice differs from applying once";
    if (std::string differ = ReusedAsFresh(d, *applied, *out, lists[(i + 1) % lists.size()]); !differ.empty()) {
      return what + ": " + differ;
    }
  }
  return {};
}

}  // namespace tav::mergefile::fuzz
