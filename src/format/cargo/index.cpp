// The sparse index of a Cargo registry: its lines, the crate names and
// paths, and the semantic-version choice among the published versions.
#include <algorithm>

#include "base/format.h"
#include "base/strings.h"
#include "format/cargo/internal.h"
#include "format/cargo/rules.h"
#include "json/read.h"
#include "version/choice.h"
#include "version/semver.h"

namespace tav::cargo {
namespace {

constexpr std::size_t kClip = 60;

}  // namespace

base::Error readMembers(std::string_view text, std::string_view what, const std::vector<Field>& fields) {
  auto v = json::Parse(text);
  if (!v.ok()) return v.error();
  if (v->IsNull()) return {};
  if (v->kind() != json::Kind::kObject) {
    return base::Errorf("json: cannot unmarshal %s into %s", std::string(json::KindName(v->kind())), std::string(what));
  }
  for (const json::Member& m : v->Members()) {
    if (m.Value.IsNull()) continue;
    for (const Field& f : fields) {
      if (!base::EqualFold(m.Name, f.Name)) continue;
      const char* want = f.Text ? "string" : "bool";
      bool ok = false;
      if (f.Text) {
        if (auto s = m.Value.String()) *f.Text = *s, ok = true;
      } else if (auto b = m.Value.Bool()) {
        *f.Flag = *b, ok = true;
      }
      if (!ok) {
        return base::Errorf("json: cannot unmarshal %s into the member %q of type %s",
                            std::string(json::KindName(m.Value.kind())), std::string(f.Name), want);
      }
    }
  }
  return {};
}

std::string clip(std::string_view text) {
  if (text.size() <= kClip) return std::string(text);
  std::size_t n = kClip;
  // Never half a UTF-8 sequence.
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xc0) == 0x80) --n;
  return std::string(text.substr(0, n)) + "...";
}

std::pair<std::string, std::string> indexPrefix(std::string_view name) {
  std::string plain;
  switch (name.size()) {
    case 1: plain = "1"; break;
    case 2: plain = "2"; break;
    case 3: plain = "3/" + std::string(name.substr(0, 1)); break;
    default: plain = std::string(name.substr(0, 2)) + "/" + std::string(name.substr(2, 2));
  }
  return {plain, base::ToLower(plain)};
}

std::string indexPath(std::string_view name) {
  std::string lower = base::ToLower(name);
  return indexPrefix(lower).second + "/" + lower;
}

std::string canonical(std::string_view name) { return base::ReplaceAll(base::ToLower(name), "-", "_"); }

bool sameCrate(std::string_view a, std::string_view b) { return canonical(a) == canonical(b); }

base::Result<std::vector<indexEntry>> parseIndex(std::string_view text) {
  std::vector<indexEntry> out;
  int line_no = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t j = text.find('\n', i);
    if (j == std::string_view::npos) j = text.size();
    std::string_view line = text.substr(i, j - i);
    i = j + 1;
    ++line_no;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = base::TrimSpace(line);
    if (line.empty()) continue;
    indexEntry e;
    base::Error err = readMembers(line, "an index entry",
                                  {{"name", &e.Name, nullptr},
                                   {"vers", &e.Vers, nullptr},
                                   {"cksum", &e.Cksum, nullptr},
                                   {"yanked", nullptr, &e.Yanked}});
    if (err) return base::Errorf("line %d is not a JSON object: %w", line_no, err);
    if (e.Vers.empty()) return base::Errorf("line %d has no version", line_no);
    out.push_back(std::move(e));
  }
  return out;
}

std::string listVersions(const std::vector<indexEntry>& entries) {
  version::MessageList listed(version::Keep::kLast);
  for (const indexEntry& e : entries) listed.Add(clip(e.Vers) + (e.Yanked ? " (yanked)" : ""));
  return listed.String();
}

std::optional<indexEntry> pickLatest(const std::vector<indexEntry>& entries) {
  struct Candidate {
    const indexEntry* entry;
    version::Semver v;
  };
  version::Newest<Candidate> newest([](const Candidate& a, const Candidate& b) { return a.v.Compare(b.v) > 0; });
  for (const indexEntry& e : entries) {
    if (e.Yanked) continue;
    auto v = version::ParseSemver(e.Vers);
    if (!v) continue;
    version::Tier tier = v->Pre.empty() ? version::Tier::kRelease : version::Tier::kPrerelease;
    newest.Offer({&e, std::move(*v)}, tier);
  }
  if (const Candidate* best = newest.Best()) return *best->entry;
  return std::nullopt;
}

base::Result<indexEntry> pickEntry(const std::vector<indexEntry>& entries, const std::string& name,
                                   const std::string& version) {
  if (!version.empty()) {
    for (const indexEntry& e : entries) {
      if (e.Vers == version) return e;
    }
    return base::Errorf("%s has no version %q (versions: %s)", name, version, listVersions(entries));
  }
  if (auto e = pickLatest(entries)) return *e;
  return base::Errorf("every version of %s is yanked (versions: %s); name one with --version to download it anyway",
                      name, listVersions(entries));
}

}  // namespace tav::cargo
