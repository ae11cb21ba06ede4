// The index of a classic chart repository read as a stream, the choice of a
// version, and where its archive may be fetched from.
#include "api/segments.h"
#include "base/format.h"
#include "base/strings.h"
#include "base/url.h"
#include "format/helm/helm.h"
#include "format/helm/yamlevents.h"
#include "httpx/errors.h"
#include "httpx/redact.h"
#include "version/helm.h"

namespace tav::helm {

namespace {

base::Error notMapping(std::string_view what) { return base::Errorf("yaml: %s is not a mapping", what); }

// Reads the value that begins with ev and drops it.
base::Error skipValue(yamlEvents& events, const yamlEvent& ev) {
  // Only a mapping or a sequence spans more than one event, so any other kind is already fully
  // read. For a container it counts opening and closing events until the depth returns to zero;
  // for example MapStart, SeqStart, SeqEnd, MapEnd goes 1, 2, 1, 0. Meeting the end of the stream
  // first means the value was cut short.
  if (ev.kind != yamlEvent::kMapStart && ev.kind != yamlEvent::kSeqStart) return {};
  std::size_t depth = 1;
  while (depth > 0) {
    auto next = events.Next();
    if (!next.ok()) return next.error();
    if (next->kind == yamlEvent::kEnd) return base::Error::New("yaml: unexpected end of the document");
    if (next->kind == yamlEvent::kMapStart || next->kind == yamlEvent::kSeqStart) ++depth;
    if (next->kind == yamlEvent::kMapEnd || next->kind == yamlEvent::kSeqEnd) --depth;
  }
  return {};
}

// Used for every read inside the document: a document boundary or the end of the stream at that
// point means a value was left open, so it becomes an error instead of being taken as data.
base::Result<yamlEvent> next(yamlEvents& events) {
  auto ev = events.Next();
  if (!ev.ok()) return ev.error();
  if (ev->kind == yamlEvent::kEnd || ev->kind == yamlEvent::kDocEnd || ev->kind == yamlEvent::kDocStart) {
    return base::Error::New("yaml: unexpected end of the document");
  }
  return ev;
}

// A scalar as text; null gives "".
base::Result<std::string> scalarText(const yamlEvent& ev, std::string_view what) {
  // Mappings and sequences are refused; a null scalar (such as `~` or an empty value) reads as "",
  // so a version or digest of null leaves the field empty.
  if (ev.kind != yamlEvent::kScalar) return base::Errorf("yaml: %s is not a text", what);
  if (ev.type == yamlType::kNull) return std::string();
  return ev.value;
}

// An entry that is null yields an empty indexEntry that is still added to the list. A key seen
// twice takes its last value. urls is cleared before it is read, so a repeated urls key replaces
// the earlier list and a null urls leaves it empty. Keys other than version, digest and urls are
// skipped together with their values, even when the key itself is a mapping or a sequence.
base::Result<indexEntry> readEntry(yamlEvents& events, const yamlEvent& first) {
  indexEntry entry;
  if (first.kind == yamlEvent::kScalar && first.type == yamlType::kNull) return entry;
  if (first.kind != yamlEvent::kMapStart) return notMapping("an entry of the chart");
  for (;;) {
    auto key = next(events);
    if (!key.ok()) return key.error();
    if (key->kind == yamlEvent::kMapEnd) return entry;
    auto value = next(events);
    if (!value.ok()) return value.error();
    if (key->kind == yamlEvent::kScalar && (key->value == "version" || key->value == "digest")) {
      auto text = scalarText(*value, key->value);
      if (!text.ok()) return text.error();
      (key->value == "version" ? entry.Version : entry.Digest) = std::move(*text);
    } else if (key->kind == yamlEvent::kScalar && key->value == "urls") {
      entry.URLs.clear();
      if (value->kind == yamlEvent::kScalar && value->type == yamlType::kNull) continue;
      if (value->kind != yamlEvent::kSeqStart) return base::Error::New("yaml: urls is not a list");
      for (;;) {
        auto item = next(events);
        if (!item.ok()) return item.error();
        if (item->kind == yamlEvent::kSeqEnd) break;
        auto text = scalarText(*item, "an item of urls");
        if (!text.ok()) return text.error();
        entry.URLs.push_back(std::move(*text));
      }
    } else {
      if (base::Error err = skipValue(events, *key)) return err;
      if (base::Error err = skipValue(events, *value)) return err;
    }
  }
}

// Splits on '/' and tests every segment, including the empty one before a leading slash and the
// one after the last slash, because the loop runs while i <= size. For example "x/../y" and "/.."
// give true, while "x/..y" gives false.
bool dotSegment(std::string_view path) {
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view seg = path.substr(i, j - i);
    if (seg == "." || seg == "..") return true;
    i = j + 1;
  }
  return false;
}

}  // namespace

// The first event is the start of the stream, so only the event after it is taken as the top
// value. An empty stream or a null document gives no entries. The function returns once the top
// mapping closes, so later documents are never read.
base::Result<std::vector<indexEntry>> readIndex(std::string_view text, const std::string& chart) {
  yamlEvents events(text);
  std::vector<indexEntry> found;
  // The first document only.
  auto ev = events.Next();
  if (!ev.ok()) return ev.error();
  if (ev->kind == yamlEvent::kEnd) return found;
  auto top = next(events);
  if (!top.ok()) return top.error();
  if (top->kind == yamlEvent::kScalar && top->type == yamlType::kNull) return found;
  if (top->kind != yamlEvent::kMapStart) return notMapping("the document");
  for (;;) {
    auto key = next(events);
    if (!key.ok()) return key.error();
    if (key->kind == yamlEvent::kMapEnd) break;
    auto value = next(events);
    if (!value.ok()) return value.error();
    // Every top-level key except entries is skipped, but its value is still read to its end, so a
    // badly formed value anywhere in the first document fails the whole read.
    if (key->kind != yamlEvent::kScalar || key->value != "entries") {
      if (base::Error err = skipValue(events, *key)) return err;
      if (base::Error err = skipValue(events, *value)) return err;
      continue;
    }
    if (value->kind == yamlEvent::kScalar && value->type == yamlType::kNull) continue;
    if (value->kind != yamlEvent::kMapStart) return notMapping("entries");
    for (;;) {
      auto name = next(events);
      if (!name.ok()) return name.error();
      if (name->kind == yamlEvent::kMapEnd) break;
      auto list = next(events);
      if (!list.ok()) return list.error();
      if (name->kind != yamlEvent::kScalar || name->value != chart) {
        if (base::Error err = skipValue(events, *name)) return err;
        if (base::Error err = skipValue(events, *list)) return err;
        continue;
      }
      // If the chart's name appears twice under entries, the later list replaces the earlier one.
      // A null list counts as no entries.
      found.clear();
      if (list->kind == yamlEvent::kScalar && list->type == yamlType::kNull) continue;
      if (list->kind != yamlEvent::kSeqStart) return base::Errorf("yaml: the entries of %q are not a list", chart);
      for (;;) {
        auto item = next(events);
        if (!item.ok()) return item.error();
        if (item->kind == yamlEvent::kSeqEnd) break;
        auto entry = readEntry(events, *item);
        if (!entry.ok()) return entry.error();
        found.push_back(std::move(*entry));
      }
    }
  }
  return found;
}

// Each position is offered with the HelmTier of its version, and version::Newest weighs the
// positions with HelmNewer. The result is a position in versions. Callers pass a list that is not
// empty; pickEntry returns early when it has no entries.
std::size_t newestOf(const std::vector<std::string>& versions) {
  version::Newest<std::size_t> newest(
      [&](std::size_t a, std::size_t b) { return version::HelmNewer(versions[a], versions[b]); });
  for (std::size_t i = 0; i < versions.size(); ++i) newest.Offer(i, version::HelmTier(versions[i]));
  return *newest.Best();
}

std::string versionList(const std::vector<indexEntry>& entries) {
  version::MessageList listed(version::Keep::kFirst);
  // Versions come from the remote index and end up in error text, so control characters are
  // stripped first.
  for (const indexEntry& e : entries) listed.Add(base::StripControl(e.Version));
  return listed.String();
}

// An asked version matches either exactly or after removing one leading "v" from both sides, so
// asking for "v1.2.0" finds an entry "1.2.0" and asking for "1.2.0" finds "v1.2.0". The first
// match in index order wins. Without an asked version, the newest entry is chosen.
base::Result<picked> pickEntry(const std::vector<indexEntry>& entries, const std::string& chart,
                               const std::string& version) {
  if (entries.empty()) {
    return base::Errorf(
        "index.yaml lists no chart %q; check the name and the repository (tav package list shows what it holds)",
        chart);
  }
  const indexEntry* chosen = nullptr;
  if (!version.empty()) {
    auto strip = [](std::string_view v) { return v.starts_with("v") ? v.substr(1) : v; };
    for (const indexEntry& e : entries) {
      if (e.Version == version || strip(e.Version) == strip(version)) {
        chosen = &e;
        break;
      }
    }
    if (!chosen) {
      return base::Errorf("index.yaml lists no version %q of chart %q (it lists %s)", version, chart,
                          versionList(entries));
    }
  } else {
    std::vector<std::string> versions;
    for (const indexEntry& e : entries) versions.push_back(e.Version);
    chosen = &entries[newestOf(versions)];
  }
  return picked{chosen->Version, chosen->URLs, chosen->Digest};
}

base::Result<chartAddress> chartURL(const std::string& repo_url, const std::string& chart, const std::string& version,
                                    const std::vector<std::string>& urls) {
  // Only the first listed URL is used. When it is missing or blank, the address becomes
  // charts/<chart>-<version>.tgz on the repository; for example chart "web" at version "1.2.0"
  // gives "charts/web-1.2.0.tgz".
  std::string addr(urls.empty() ? "" : base::TrimSpace(urls.front()));
  if (addr.empty()) {
    std::string file = chart + "-" + version + ".tgz";
    if (base::Error err = api::CheckSegment(file)) return err;
    addr = "charts/" + base::url::PathEscape(file);
  }
  auto base_url = base::url::Parse(repo_url + "/");
  if (!base_url.ok()) return base::Errorf("the repository URL is not valid: %w", base_url.error());
  auto ref = base::url::Parse(addr);
  if (!ref.ok()) {
    return base::Errorf("index.yaml gives an unusable URL for %s %s: %s", base::StripControl(chart),
                        base::StripControl(version), base::StripControl(httpx::RedactText(addr)));
  }
  base::url::URL resolved = base_url->ResolveReference(*ref);
  if (!httpx::SameOrigin(resolved, *base_url)) {
    return base::Errorf(
        "index.yaml points %s %s to %s, another host than the repository; tav downloads only from the repository "
        "host",
        base::StripControl(chart), base::StripControl(version), base::StripControl(resolved.host));
  }
  // The fragment is never sent to a server, so it is dropped from the stored URL.
  resolved.fragment.clear();
  resolved.raw_fragment.clear();
  chartAddress out;
  out.URL = resolved.String();
  const std::string& base_path = base_url->path;
  std::string escaped = resolved.EscapedPath(), base_escaped = base_url->EscapedPath();
  out.Inside = resolved.path.starts_with(base_path) && escaped.starts_with(base_escaped) &&
               !dotSegment(resolved.path.substr(base_path.size()));
  return out;
}

}  // namespace tav::helm
