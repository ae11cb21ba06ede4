// The id and version of a .nuspec: the text of package/metadata/id and
// package/metadata/version, by local name in any namespace and any case,
// read without entity expansion.
#include "base/format.h"
#include "base/strings.h"
#include "format/nuget/transfer.h"
#include "xmlread/xmlread.h"

namespace tav::nuget {

base::Result<identity> nuspecIdentity(std::string_view xml) {
  identity id;
  base::Error err = xmlread::ReadString(
      xml, "it", {.MaxBytes = kMaxNuspec, .MaxText = kMaxNuspec}, [&](const xmlread::Event& ev) -> base::Error {
        if (ev.Kind != xmlread::Event::kEnd || ev.Path.size() != 3) return {};
        if (!base::EqualFold(ev.Path[0].Local, "package") || !base::EqualFold(ev.Path[1].Local, "metadata")) return {};
        if (base::EqualFold(ev.Path[2].Local, "id")) {
          id.ID = std::string(base::TrimSpace(ev.Text));
        } else if (base::EqualFold(ev.Path[2].Local, "version")) {
          id.Version = std::string(base::TrimSpace(ev.Text));
        }
        if (!id.ID.empty() && !id.Version.empty()) return xmlread::ErrStop;
        return {};
      });
  if (err) return err;
  if (id.ID.empty()) return base::Errorf("it has no <id> in <metadata>");
  if (id.Version.empty()) return base::Errorf("it has no <version> in <metadata>");
  return id;
}

}  // namespace tav::nuget
