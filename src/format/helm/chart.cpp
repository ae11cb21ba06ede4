// The chart archive: its Chart.yaml found and read with caps, and the frame
// of the classic upload around it.
#include "archive/archive.h"
#include "base/format.h"
#include "base/path.h"
#include "errs/errs.h"
#include "format/helm/helm.h"
#include "format/helm/yamlevents.h"
#include "platform/readat.h"

namespace tav::helm {

namespace {

// The unpacked-byte budget for chartIdentity's walk.
constexpr int64_t kMaxIdentityUnpacked = 67108864;
// The unpacked-byte budget for readChartMeta's walk, 1 GiB.
constexpr int64_t kMaxMetaUnpacked = int64_t{1} << 30;

// Accepts <dir>/Chart.yaml exactly one level down, after an optional "./". "./web/Chart.yaml"
// matches; "Chart.yaml" and "a/b/Chart.yaml" do not.
bool isChartYAML(const std::string& name) {
  std::string_view n = name;
  if (n.starts_with("./")) n.remove_prefix(2);
  std::size_t slash = n.find('/');
  return slash != std::string_view::npos && slash > 0 && n.substr(slash + 1) == "Chart.yaml";
}

}  // namespace

// Stops the walk at the first top-level Chart.yaml and parses it with parseChartMeta. An error the
// callback records in ours comes first, then a cancelled context, then a walk failure, then a
// missing Chart.yaml.
base::Result<chartMeta> readChartMeta(const base::Context& ctx, const std::string& path) {
  {
    auto f = platform::OpenRegularAt(path);
    if (!f.ok()) return f.error();
    // A read that fails counts as an empty file.
    auto head = platform::ReadFullAt(**f, 0, 2);
    std::string magic = head.ok() ? std::move(*head) : std::string();
    // The message mimics Go's gzip errors: "EOF" for an empty file, "unexpected EOF" for one byte,
    // and "gzip: invalid header" for two wrong bytes.
    if (magic != "\x1f\x8b") {
      return errs::Usagef("%s is not a chart archive (a gzip compressed tar, as 'helm package' makes): %v", path,
                          base::Error::New(magic.empty()      ? "EOF"
                                           : magic.size() < 2 ? "unexpected EOF"
                                                              : "gzip: invalid header"));
    }
  }
  std::optional<std::string> data;
  base::Error ours;
  base::Error err = archive::Walk(
      ctx, path, archive::Kind::kTarGz,
      [&](const archive::Entry& e, const archive::OpenFunc& open) -> base::Error {
        if (e.Type == archive::Type::kDirectory || !isChartYAML(e.Name)) return {};
        if (e.Size > kMaxChartYAML) {
          ours = errs::Usagef("the Chart.yaml in %s is larger than %d bytes", path, kMaxChartYAML);
          return archive::ErrStop;
        }
        // A Chart.yaml that is not a regular file, such as a link, is taken as empty text rather
        // than followed.
        if (e.Type != archive::Type::kRegular) {
          data = std::string();
          return archive::ErrStop;
        }
        auto r = open();
        if (!r.ok()) {
          ours = errs::Usagef("reading the Chart.yaml in %s: %v", path, r.error());
          return archive::ErrStop;
        }
        auto text = archive::ReadCapped(**r, "the Chart.yaml", kMaxChartYAML);
        if (!text.ok()) {
          ours = errs::Usagef("reading the Chart.yaml in %s: %v", path, text.error());
          return archive::ErrStop;
        }
        data = std::move(*text);
        // ErrStop ends the walk after the first match.
        return archive::ErrStop;
      },
      archive::Limits{.MaxTotal = kMaxMetaUnpacked});
  if (ours) return ours;
  if (base::Error cerr = ctx.Err()) return cerr;
  if (err) return errs::Usagef("%s is not a chart archive: %v", path, err);
  if (!data)
    return errs::Usagef("%s has no <chart>/Chart.yaml at the top of the archive; build it with 'helm package'", path);
  return parseChartMeta(path, *data);
}

chartID chartIdentity(const base::Context& ctx, const std::string& path) {
  chartID fallback;
  fallback.Name = base::BaseName(path);
  if (fallback.Name.ends_with(".tgz")) fallback.Name.resize(fallback.Name.size() - 4);
  if (fallback.Name.ends_with(".tar.gz")) fallback.Name.resize(fallback.Name.size() - 7);
  std::optional<std::string> data;
  bool give_up = false;
  base::Error err = archive::Walk(
      ctx, path, archive::Kind::kTarGz,
      [&](const archive::Entry& e, const archive::OpenFunc& open) -> base::Error {
        if (e.Type == archive::Type::kDirectory) return {};
        if (e.Name != "Chart.yaml" && !e.Name.ends_with("/Chart.yaml")) return {};
        if (e.Size > kMaxChartYAML || e.Type != archive::Type::kRegular) {
          give_up = true;
          return archive::ErrStop;
        }
        auto r = open();
        if (!r.ok()) {
          give_up = true;
          return archive::ErrStop;
        }
        auto text = archive::ReadCapped(**r, "the Chart.yaml", kMaxChartYAML);
        if (!text.ok()) {
          give_up = true;
          return archive::ErrStop;
        }
        data = std::move(*text);
        return archive::ErrStop;
      },
      archive::Limits{.MaxTotal = kMaxIdentityUnpacked});
  // Any trouble in the walk or with the YAML falls back to the file name with an empty version.
  if (err || give_up || !data) return fallback;
  auto tree = readYAMLTree(*data);
  if (!tree.ok() || !(*tree)->Root().IsMapping()) return fallback;
  const yamldoc::Node* name = (*tree)->Root().Member("name");
  if (!name || !name->IsScalar() || resolvedType(*name) == yamlType::kNull || name->value.empty()) {
    return fallback;
  }
  chartID id{name->value, ""};
  // The version stays empty when it is missing, null or not a scalar.
  if (const yamldoc::Node* v = (*tree)->Root().Member("version");
      v && v->IsScalar() && resolvedType(*v) != yamlType::kNull) {
    id.Version = v->value;
  }
  return id;
}

}  // namespace tav::helm
