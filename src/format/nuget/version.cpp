// NuGet package ids and the choice of a version among those a repository
// lists.
#include "base/format.h"
#include "base/strings.h"
#include "format/nuget/transfer.h"
#include "version/choice.h"
#include "version/nuget.h"

namespace tav::nuget {

// Trims surrounding whitespace, then lower-cases: "  Newtonsoft.Json\t" becomes "newtonsoft.json".
std::string NormalizeID(std::string_view id) { return base::ToLower(base::TrimSpace(id)); }

std::string versionList(const std::vector<std::string>& texts) {
  version::MessageList listed(version::Keep::kFirst);
  // Control characters are stripped from each listed text before it goes into the message.
  for (const std::string& text : texts) listed.Add(base::StripControl(text));
  return listed.String();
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
  version::Newest<version::NuGet> newest(
      [](const version::NuGet& a, const version::NuGet& b) { return version::CompareNuGet(a, b) > 0; });
  for (const std::string& text : listed) {
    auto v = version::ParseNuGet(text);
    if (!v.ok()) continue;
    // Releases rank above prereleases, so {1.0.0, 2.0.0-beta, 1.5.0} gives 1.5.0, while only
    // prereleases give the highest of them; texts that do not parse are skipped.
    version::Tier tier = v->Pre.empty() ? version::Tier::kRelease : version::Tier::kPrerelease;
    newest.Offer(std::move(*v), tier);
  }
  if (const version::NuGet* best = newest.Best()) return version::NuGetNormalForm(*best);
  return base::Errorf("none of the versions of %q that the repository lists is a NuGet version (%s)", id,
                      versionList(listed));
}

}  // namespace tav::nuget
