// The package group: list, tags, show and delete through the package
// routes of the repository's format.

#include "api/backend.h"
#include "api/packageref.h"
#include "api/packageroute.h"
#include "api/paging/settings.h"
#include "api/repotypes.h"
#include "api/segments.h"
#include "base/format.h"
#include "base/seq.h"
#include "cmd/packagecmd/cells.h"
#include "cmd/packagecmd/packagecmd.h"
#include "cmdutil/args.h"
#include "cmdutil/confirm.h"
#include "cmdutil/done.h"
#include "cmdutil/profilehost.h"
#include "errs/errs.h"
#include "json/fields.h"
#include "json/node.h"
#include "render/json.h"
#include "render/render.h"

namespace tav::packagecmd {

using command::Command;

// Only for the renderer's structured branch, which show never takes with
// fields: it prints the raw answer instead.
template <class V, class R>
requires json::RecordOf<R, field>
void Fields(V& v, R& r) {
  v("name", r.Name);
  v("value", r.Value);
}

namespace {

// The flag values of one subcommand. Each subcommand owns its own copy, bound by bindCommon.
// platform is bound only for show and delete.
struct flags {
  std::string repo;
  std::string format;
  std::string platform;
};

// What `package delete` prints in the structured forms.
struct deleteResult {
  std::string Repo;
  std::string Package;
  // Always true when built, because Run creates this record only after DeletePackage returned no
  // error.
  bool Deleted = true;
};

// The member names of the structured delete output, in this order.
template <class V, class R>
requires json::RecordOf<R, deleteResult>
void Fields(V& v, R& r) {
  v("repo", r.Repo);
  v("package", r.Package);
  v("deleted", r.Deleted);
}

// Appended to the long help of every subcommand. The leading newline separates it from the
// command's own text.
const char* const kCoordinateHelp =
    "\n"
    "Coordinates per format:\n"
    "  maven                          group[:artifact[:version]]  com.acme:app:1.2.0\n"
    "  npm                            [@scope/]name[@version]     @acme/ui@2.0.0 (@acme alone names a scope)\n"
    "  docker                         image[:tag] or image@digest team/app:1.0 (image may contain \"/\")\n"
    "  go                             module/path[@version]       team/mod@v1.2.3\n"
    "  cargo, helm, nuget, pypi, ruby name[@version]\n"
    "\n"
    "The format is read from the repository; pass --format to skip that request.";

// The printed form of a raw answer: its members and numbers exactly as sent.
base::Result<json::Node> rawValue(const api::PackageItem& item) { return render::ParseJSON(api::MarshalJSON(item)); }

// The table form derives its columns from all rows at once through listColumns. Every other format
// writes the rows' raw answers as one array, so members the table drops still appear.
base::Error printRows(const base::Context& ctx, const render::Renderer& r, const std::vector<api::PackageItem>& rows) {
  if (r.Format() == "table") return render::Print(ctx, r, rows, listColumns(rows));
  std::vector<json::Node> items;
  for (const auto& row : rows) {
    auto v = rawValue(row);
    // The first row that fails to encode ends the command before anything is written.
    if (!v.ok()) return base::Errorf("encoding output: %w", v.error());
    items.push_back(std::move(*v));
  }
  return r.WriteValue(ctx, json::Node::Array(std::move(items)));
}

// The format, the coordinates and their route, checked before anything is
// sent when the format is known without asking the server.
struct target {
  std::shared_ptr<api::Backend> backend;
  // Points into backend and is only valid while backend is held. resolve returns an error rather
  // than a target whose pointer is null.
  api::PackageBackend* packages = nullptr;
  api::RepoType type;
  api::PackageRef ref;
};

// The platform comes from --platform and is set after parsing, so it replaces whatever ParseRef
// left in that member.
base::Result<api::PackageRef> parseRef(const flags& fl, const api::RepoType& type, const std::string& text) {
  auto ref = api::ParseRef(type, text);
  if (!ref.ok()) return ref.error();
  ref->Platform = fl.platform;
  return *ref;
}

// Checks the coordinates (and a name search) against the route of mode;
// nothing is sent.
base::Error checkRoute(const api::RepoType& type, api::RouteMode mode, const api::PackageRef& ref,
                       const std::string& repo, const std::string& search) {
  // The path is built with an empty first argument only so that its error surfaces before any
  // request. The path itself is discarded.
  auto route = api::PackageRouteFor(type, mode, ref);
  if (!route.ok()) return route.error();
  auto path = route->Path("", repo);
  if (!path.ok()) return path.error();
  // Checked only when --search was given, so a route that is not searchable still works without
  // it.
  if (!search.empty() && !route->Searchable) {
    return errs::Usagef("this list cannot be filtered by name; drop --search");
  }
  return {};
}

// Order matters. --repo is required and checked as a segment first. With --format, settle checks
// the coordinates and route before the backend is even created, so bad input fails without a
// request. Without --format, GetRepo is the single request that learns the format, and settle runs
// afterwards. Either way settle runs once.
base::Result<target> resolve(cmdutil::Factory& f, const base::Context& ctx, const flags& fl, const std::string& text,
                             api::RouteMode mode, const std::string& search = "") {
  if (fl.repo.empty()) {
    return errs::Usagef("--repo is required; it names the repository that holds the packages (tav repo list)");
  }
  if (base::Error err = api::CheckSegment(fl.repo)) return err;
  target t;
  // The coordinates read in the repository's format, and their route checked.
  auto settle = [&](const api::RepoType& type) -> base::Error {
    t.type = type;
    auto ref = parseRef(fl, t.type, text);
    if (!ref.ok()) return ref.error();
    t.ref = *ref;
    return checkRoute(t.type, mode, t.ref, fl.repo, search);
  };
  if (!fl.format.empty()) {
    auto type = api::ParseRepoType(fl.format);
    if (!type.ok()) return type.error();
    if (base::Error err = settle(*type)) return err;
  }
  auto backend = f.Backend();
  if (!backend.ok()) return backend.error();
  t.backend = *backend;
  // A backend that does not implement PackageBackend is rejected here, once for all four
  // subcommands.
  t.packages = dynamic_cast<api::PackageBackend*>(t.backend.get());
  if (!t.packages) return base::Error::New("internal error: the backend of this profile cannot browse packages");
  if (fl.format.empty()) {
    auto repo = t.backend->GetRepo(ctx, fl.repo);
    if (!repo.ok()) return repo.error();
    auto type = api::ParseRepoType(repo->Type);
    // The server's format name is quoted in the error, so the value that could not be parsed is
    // visible.
    if (!type.ok()) {
      return base::Errorf("the repository %q has an unknown format %q: %w", fl.repo, repo->Type, type.error());
    }
    if (base::Error err = settle(*type)) return err;
  }
  return t;
}

// --platform is registered only when platform is true, so list and tags do not offer it.
void bindCommon(Command& cmd, flags& fl, bool platform) {
  cmd.Flags().StringVar(&fl.repo, "repo", "", "Repository name (required)");
  cmd.Flags().StringVar(&fl.format, "format", "", "Repository format (default: read from the repository)");
  if (platform) {
    cmd.Flags().StringVar(&fl.platform, "platform", "", "Ruby gem platform of the version (for example java)");
  }
}

// A command on one set of coordinates: exactly one argument, the long help
// ending in the coordinate help, and --repo, --format (and --platform) bound
// to fl.
std::unique_ptr<Command> coordinateCommand(const char* use, const char* short_help, const std::string& long_help,
                                           flags& fl, bool platform) {
  // Callers set Run afterwards. fl must outlive the command, which is why each caller keeps it in
  // a shared_ptr that Run also captures.
  auto cmd = std::make_unique<Command>();
  cmd->Use = use;
  cmd->Short = short_help;
  cmd->Long = long_help + kCoordinateHelp;
  cmd->Args = cmdutil::ExactArgs(1);
  bindCommon(*cmd, fl, platform);
  return cmd;
}

std::unique_ptr<Command> newList(const std::shared_ptr<cmdutil::Factory>& f) {
  struct options {
    flags fl;
    std::string search;
    int64_t limit = 0;
  };
  // The flags are bound to members of this object and Run captures it, so the values outlive
  // newList.
  auto o = std::make_shared<options>();
  auto cmd = std::make_unique<Command>();
  cmd->Use = "list [coordinates]";
  cmd->Short = "List the packages of a repository, or the versions of one package";
  cmd->Long = std::string(
                  "List the packages of a repository, 100 per request. With coordinates it lists the next\n"
                  "level down: the versions of a package, the artifacts of a Maven group, the tags of a\n"
                  "Docker image, the manifests of a tag given as image:tag.\n"
                  "\n"
                  "--search keeps the names that contain the text, without regard to case; a few lists\n"
                  "have no such filter and say so. --limit stops after that many rows; 0 (the default)\n"
                  "reads them all. The lists the server does not page (npm and Helm tags) are under\n"
                  "`tav package tags`. --output json prints the API fields of each row.\n") +
              kCoordinateHelp;
  cmd->Args = cmdutil::MaximumArgs(1);
  bindCommon(*cmd, o->fl, false);
  cmd->Flags().StringVar(&o->search, "search", "", "Only rows whose name contains this text");
  cmd->Flags().Int64Var(&o->limit, "limit", 0, "Stop after this many rows (0 means all)");
  cmd->Run = [f, o](Command& c, const std::vector<std::string>& args) -> base::Error {
    auto r = f->Renderer();
    if (!r.ok()) return r.error();
    // The limit is validated before resolve, so a rejected --limit fails before any request is
    // sent.
    auto params = paging::CheckedFullPages(o->limit);
    if (!params.ok()) return params.error();
    // Without coordinates the empty text is parsed, which lists the repository's packages.
    auto t = resolve(*f, c.Context(), o->fl, args.empty() ? "" : args[0], api::RouteMode::kList, o->search);
    if (!t.ok()) return t.error();
    api::PackageFilter filter;
    filter.Q = o->search;
    // Collect gathers every page into memory before anything is printed.
    auto rows = base::Collect(t->packages->ListPackages(c.Context(), o->fl.repo, t->type, t->ref, filter, *params));
    if (!rows.ok()) return rows.error();
    return printRows(c.Context(), *r, *rows);
  };
  return cmd;
}

std::unique_ptr<Command> newTags(const std::shared_ptr<cmdutil::Factory>& f) {
  auto fl = std::make_shared<flags>();
  auto cmd = coordinateCommand("tags <coordinates>",
                               "List the distribution tags of an npm package or the OCI tags of a Helm chart",
                               "List the tags of a package. The server does not page these lists, so one answer is\n"
                               "read. Only npm (dist-tags) and Helm (OCI tags) have such a list; the tags of a Docker\n"
                               "image are a paged list under `tav package list <image>`.\n",
                               *fl, false);
  cmd->Run = [f, fl](Command& c, const std::vector<std::string>& args) -> base::Error {
    auto r = f->Renderer();
    if (!r.ok()) return r.error();
    // args[0] exists because coordinateCommand set ExactArgs(1).
    auto t = resolve(*f, c.Context(), *fl, args[0], api::RouteMode::kTags);
    if (!t.ok()) return t.error();
    auto rows = t->packages->ListPackageTags(c.Context(), fl->repo, t->type, t->ref);
    if (!rows.ok()) return rows.error();
    return printRows(c.Context(), *r, *rows);
  };
  return cmd;
}

std::unique_ptr<Command> newShow(const std::shared_ptr<cmdutil::Factory>& f) {
  auto fl = std::make_shared<flags>();
  auto cmd =
      coordinateCommand("show <coordinates>", "Show one package, version, tag or manifest",
                        "Show one package; with a version, that version. A Maven group alone shows the group\n"
                        "summary. For Docker, image shows the image, image:tag the tag and image@digest the\n"
                        "stored manifest. The table is a FIELD/VALUE list; --output json prints the API object.\n",
                        *fl, true);
  cmd->Run = [f, fl](Command& c, const std::vector<std::string>& args) -> base::Error {
    auto r = f->Renderer();
    if (!r.ok()) return r.error();
    auto t = resolve(*f, c.Context(), *fl, args[0], api::RouteMode::kShow);
    if (!t.ok()) return t.error();
    auto item = t->packages->GetPackage(c.Context(), fl->repo, t->type, t->ref);
    if (!item.ok()) return item.error();
    // Outside the table form the raw API object is printed, not the cut and flattened fields.
    if (r->Format() != "table") {
      auto v = rawValue(*item);
      if (!v.ok()) return base::Errorf("encoding output: %w", v.error());
      return r->WriteValue(c.Context(), *v);
    }
    std::vector<render::Column<field>> cols = {
        {"FIELD", [](const field& x) { return x.Name; }},
        {"VALUE", [](const field& x) { return x.Value; }},
    };
    // fields sorts by member name, so the table order is byte order, not the order of the server's
    // answer.
    return render::Print(c.Context(), *r, fields(*item), cols);
  };
  return cmd;
}

std::unique_ptr<Command> newDelete(const std::shared_ptr<cmdutil::Factory>& f) {
  auto fl = std::make_shared<flags>();
  auto cmd = coordinateCommand("delete <coordinates>", "Delete a package, a version, or a Docker image or tag",
                               "Delete a package (every version of it), or a version when the coordinates carry one.\n"
                               "A Maven group alone deletes the whole group. For Docker, image deletes the image and\n"
                               "image:tag the tag; a digest cannot be deleted from the panel. The delete cannot be\n"
                               "undone.\n"
                               "\n" +
                                   cmdutil::ConfirmationHelp("deletes nothing") + "\n",
                               *fl, true);
  cmd->Run = [f, fl](Command& c, const std::vector<std::string>& args) -> base::Error {
    auto r = f->Renderer();
    if (!r.ok()) return r.error();
    // Read first, so its failure stops the command before any request. The host also names the
    // target in the prompt.
    auto host = cmdutil::ProfileHost(*f);
    if (!host.ok()) return host.error();
    auto t = resolve(*f, c.Context(), *fl, args[0], api::RouteMode::kDelete);
    if (!t.ok()) return t.error();
    std::string text = api::FormatRef(t->type, t->ref);
    std::string target = text;
    bool whole =
        t->ref.Version.empty() && t->ref.Digest.empty() && (!t->ref.Name.empty() || t->type == api::kRepoTypeMaven);
    if (whole) target = "all versions of " + text;
    // A declined or failed confirmation returns its error, so DeletePackage is never reached.
    if (base::Error err = f->Confirm(
            base::Sprintf("Delete %s from the repository %q on %s? This cannot be undone.", target, fl->repo, *host))) {
      return err;
    }
    if (base::Error err = t->packages->DeletePackage(c.Context(), fl->repo, t->type, t->ref)) return err;
    // Both the human sentence and the structured record are handed over. The record's package is
    // the plain coordinate text, without the "all versions of" prefix.
    return cmdutil::ReportDone(*f, c.Context(), *r,
                               base::Sprintf("Deleted %s from the repository %q.\n", target, fl->repo),
                               deleteResult{fl->repo, text, true});
  };
  return cmd;
}

}  // namespace

// The subcommands appear in the group in this order.
std::unique_ptr<Command> New(const std::shared_ptr<cmdutil::Factory>& factory) {
  std::vector<std::unique_ptr<Command>> subs;
  subs.push_back(newList(factory));
  subs.push_back(newTags(factory));
  subs.push_back(newShow(factory));
  subs.push_back(newDelete(factory));
  return cmdutil::Group("package", "List, show and delete the packages of a repository", std::move(subs));
}

}  // namespace tav::packagecmd
