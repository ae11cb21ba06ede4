// The properties the fuzz targets of the Helm format check, shared by the
// libFuzzer driver and the corpus replay under ctest. Check returns "" when
// every property holds, else what broke.
//
//   chartyaml  parseChartMeta: a refusal is a usage error; accepted facts have
//              a name, a version whose tag passes the tag rule, a config that
//              is one JSON object, and a manifest that is JSON
//   index      readIndex for the chart "web": a chosen entry is one of the
//              listed ones, an asked listed version is found, and an
//              accepted archive address stays on the repository's origin
//              (inside its path when it says so)
//   filename   the form frame of the classic upload (pushkit's) for a file
//              name: the header lines hold no line break of their own, and
//              the file name read back from the Content-Disposition
//              parameter is the name given
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/url.h"
#include "errs/errs.h"
#include "format/helm/helm.h"
#include "format/pushkit/pushkit.h"
#include "httpx/errors.h"
#include "json/read.h"

namespace tav::helm::fuzz {

// The value of the file name parameter as RFC 2045 and 2231 write it.
inline bool ReadFileName(std::string_view line, std::string& out) {
  constexpr std::string_view kStart = "Content-Disposition: form-data; ";
  if (!line.starts_with(kStart)) return false;
  line.remove_prefix(kStart.size());
  constexpr std::string_view kSuffix = "; name=chart";
  if (!line.ends_with(kSuffix)) return false;
  line.remove_suffix(kSuffix.size());
  out.clear();
  if (line.starts_with("filename*=utf-8''")) {
    line.remove_prefix(17);
    for (std::size_t i = 0; i < line.size(); ++i) {
      if (line[i] != '%') {
        out += line[i];
        continue;
      }
      if (i + 2 >= line.size()) return false;
      auto hex = [](char c) { return c >= 'A' && c <= 'F' ? c - 'A' + 10 : c - '0'; };
      out += static_cast<char>(hex(line[i + 1]) * 16 + hex(line[i + 2]));
      i += 2;
    }
    return true;
  }
  if (!line.starts_with("filename=")) return false;
  line.remove_prefix(9);
  if (line.starts_with("\"")) {
    if (line.size() < 2 || !line.ends_with("\"")) return false;
    line = line.substr(1, line.size() - 2);
    for (std::size_t i = 0; i < line.size(); ++i) {
      if (line[i] == '\\' && i + 1 < line.size()) ++i;
      out += line[i];
    }
    return true;
  }
  out = std::string(line);
  return true;
}

inline std::string Check(std::string_view target, std::string_view data) {
  if (target == "chartyaml") {
    auto meta = parseChartMeta("c.tgz", data);
    if (!meta.ok()) return base::As<errs::UsageError>(meta.error()) ? "" : "a refusal that is no usage error";
    if (meta->Name.empty() || meta->Version.empty()) return "facts without a name or version";
    if (!validTag(tagOf(meta->Version))) return "a version whose tag breaks the rule";
    auto config = json::Parse(meta->Config);
    if (!config.ok() || config->kind() != json::Kind::kObject) return "a config that is no JSON object";
    std::string manifest = manifestJSON(platform::Digest("sha256:" + std::string(64, 'a')), 1,
                                        platform::Digest("sha256:" + std::string(64, 'b')), 1, meta->annotations());
    if (!json::Parse(manifest).ok()) return "a manifest that is not JSON";
    return "";
  }
  if (target == "index") {
    auto entries = readIndex(data, "web");
    if (!entries.ok() || entries->empty()) return "";
    auto chosen = pickEntry(*entries, "web", "");
    if (!chosen.ok()) return "no entry chosen from a non-empty list";
    bool listed = false;
    for (const auto& e : *entries) listed = listed || e.Version == chosen->Version;
    if (!listed) return "a chosen version that is not listed";
    if (!pickEntry(*entries, "web", entries->front().Version).ok()) return "a listed version not found";
    const std::string repo = "https://r.example/a/b";
    auto address = chartURL(repo, "web", chosen->Version, chosen->URLs);
    if (!address.ok()) return "";
    auto u = base::url::Parse(address->URL);
    if (!u.ok()) return "an address that does not parse again";
    if (!httpx::SameOrigin(*u, *base::url::Parse(repo))) return "an address on another origin";
    if (address->Inside && !u->path.starts_with("/a/b/")) return "an address said inside that is not";
    return "";
  }
  if (target == "filename") {
    std::string name(data);
    pushkit::FormFrame f = pushkit::FormFrameWith(
        std::string(60, 'a'), {}, {.Field = "chart", .FileName = name, .ContentType = "application/gzip"});
    std::string head = f.Prefix.substr(0, f.Prefix.size() - 4);  // without the blank line
    std::vector<std::string> lines;
    std::size_t i = 0;
    while (i <= head.size()) {
      std::size_t j = head.find("\r\n", i);
      if (j == std::string::npos) j = head.size();
      lines.push_back(head.substr(i, j - i));
      i = j + 2;
    }
    if (lines.size() != 3) return "the part's header is not two lines";
    for (const auto& l : lines) {
      if (l.find_first_of("\r\n") != std::string::npos) return "a line break inside a header line";
    }
    if (lines[2] != "Content-Type: application/gzip") return "a changed Content-Type line";
    std::string back;
    if (!ReadFileName(lines[1], back)) return "a Content-Disposition line that does not read back";
    if (back != name) return "a file name that reads back differently";
    return "";
  }
  return "unknown target";
}

}  // namespace tav::helm::fuzz
