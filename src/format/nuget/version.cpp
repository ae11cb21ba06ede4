// NuGet package ids and the choice of a version among those a repository
// lists.
#include <optional>

#include "base/format.h"
#include "base/strings.h"
#include "format/nuget/transfer.h"
#include "version/nuget.h"

namespace tav::nuget {

std::string NormalizeID(std::string_view id) { return base::ToLower(base::TrimSpace(id)); }

std::string versionList(const std::vector<std::string>& texts) {
  std::string out;
  std::size_t n = std::min<std::size_t>(texts.size(), 10);
  for (std::size_t i = 0; i < n; ++i) out += (i ? ", " : "") + base::StripControl(texts[i]);
  if (texts.size() > 10) out += ", ...";
  return out;
}

base::Result<std::string> pickVersion(const std::vector<std::string>& listed, const std::string& id,
                                      const std::string& requested) {
  if (listed.empty()) return base::Errorf("the repository lists no version of %q", id);
  if (!requested.empty()) {
    auto want = version::ParseNuGet(requested);
    if (!want.ok()) return want.error();
    for (const std::string& text : listed) {
      auto v = version::ParseNuGet(text);
      if (v.ok() && version::CompareNuGet(*v, *want) == 0) return version::NuGetNormalForm(*v);
    }
    return base::Errorf("the repository lists no version %q of %q (it lists %s)", requested, id, versionList(listed));
  }
  std::optional<version::NuGet> release, pre;
  for (const std::string& text : listed) {
    auto v = version::ParseNuGet(text);
    if (!v.ok()) continue;
    std::optional<version::NuGet>& best = v->Pre.empty() ? release : pre;
    if (!best || version::CompareNuGet(*v, *best) > 0) best = std::move(*v);
  }
  if (release) return version::NuGetNormalForm(*release);
  if (pre) return version::NuGetNormalForm(*pre);
  return base::Errorf("none of the versions of %q that the repository lists is a NuGet version (%s)", id,
                      versionList(listed));
}

}  // namespace tav::nuget
