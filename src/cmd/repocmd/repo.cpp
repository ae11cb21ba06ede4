// The repo group and the commands on a repository as a whole: list, get,
// create and delete (update and settings are in update.cpp).
#include <memory>

#include "api/backend.h"
#include "api/paging/settings.h"
#include "api/repotypes.h"
#include "api/segments.h"
#include "base/format.h"
#include "base/seq.h"
#include "base/strings.h"
#include "cmd/repocmd/cells.h"
#include "cmd/repocmd/commands.h"
#include "cmd/repocmd/repocmd.h"
#include "cmdutil/args.h"
#include "cmdutil/confirm.h"
#include "cmdutil/done.h"
#include "errs/errs.h"
#include "json/fields.h"
#include "render/render.h"

namespace tav::repocmd {

using command::Command;

namespace {

// What `repo delete` prints in the structured forms.
struct deleteResult {
  // The repository name as the user typed it on the command line, after it passed CheckSegment.
  std::string Name;
  // The only construction, in delete's Run, passes true, and it does so only after DeleteRepo
  // succeeded, so no printed record from this command carries false.
  bool Deleted = true;
};

// Each field is passed to the visitor with its JSON key in this order, name then deleted. The
// requires clause limits R to the types json::RecordOf accepts for deleteResult.
template <class V, class R>
requires json::RecordOf<R, deleteResult>
void Fields(V& v, R& r) {
  v("name", r.Name);
  v("deleted", r.Deleted);
}

// The result views the caller's string, so s must outlive it. The list columns pass fields of the
// row being printed. detailCols copies the result into a std::string.
std::string_view orDash(const std::string& s) { return s.empty() ? std::string_view("-") : std::string_view(s); }

// True gives "private" and false gives "public". Both are views of literals, so they never dangle.
std::string_view visibility(bool private_repo) { return private_repo ? "private" : "public"; }

// The list columns; on a Tavrin Cloud profile the owner comes first.
std::vector<render::Column<api::Repo>> listCols(bool cloud) {
  using render::ViewColumn;
  using Repo = api::Repo;
  // The columns are pushed in display order: six always, seven on a cloud profile.
  std::vector<render::Column<Repo>> cols;
  // Only cloud profiles get this column. An empty owner shows as "-".
  if (cloud) cols.push_back(ViewColumn<Repo>("OWNER", [](const Repo& r) { return orDash(r.Owner); }));
  // A view straight into the row. An empty name prints as empty, not as a dash.
  cols.push_back(ViewColumn<Repo>("NAME", [](const Repo& r) { return std::string_view(r.Name); }));
  // The made cells are views of storage each column keeps, good until the
  // column's next cell.
  cols.push_back(
      ViewColumn<Repo>("FORMAT", [types = std::make_shared<TypeCells>()](const Repo& r) { return (*types)(r.Type); }));
  // Private true prints "private"; every other row prints "public".
  cols.push_back(ViewColumn<Repo>("VISIBILITY", [](const Repo& r) { return visibility(r.Private); }));
  // The lambda owns its SizeCells through a shared_ptr, so copies of the column share one buffer.
  // 1536 bytes gives "1.5 KiB", the same text humanSize gives.
  cols.push_back(ViewColumn<Repo>(
      "DISK USAGE", [sizes = std::make_shared<SizeCells>()](const Repo& r) { return (*sizes)(r.DiskUsage); }));
  // View returns "-" for the zero time and otherwise the UTC date, such as "2026-03-01". Each
  // returned view holds only until this column's next cell.
  cols.push_back(ViewColumn<Repo>(
      "CREATED", [days = std::make_shared<DayCells>()](const Repo& r) { return days->View(r.CreatedAt); }));
  // An empty description shows as "-", so the column is never blank.
  cols.push_back(ViewColumn<Repo>("DESCRIPTION", [](const Repo& r) { return orDash(r.Description); }));
  return cols;
}

// The options live in a shared_ptr for two reasons: the flags write into its fields through
// pointers, and Run captures it. Both need it to outlive this function.
std::unique_ptr<Command> newList(const std::shared_ptr<cmdutil::Factory>& f) {
  struct options {
    std::string format;
    std::string search;
    // 0 means read every repository; CheckedFullPages validates the value in Run.
    int64_t limit = 0;
  };
  // Shared by the flag bindings below and the Run lambda.
  auto o = std::make_shared<options>();
  auto cmd = std::make_unique<Command>();
  cmd->Use = "list";
  cmd->Short = "List the repositories you can see";
  cmd->Long =
      "List the repositories you can see, 100 per request.\n"
      "\n"
      "--format keeps the repositories of one format (" +
      api::RepoTypeNamesWrapped(5) +
      "); --search keeps those whose name contains the text, without\n"
      "regard to case. --limit stops after that many repositories; 0 (the default) reads\n"
      "them all.\n"
      "\n"
      "On Tavrin Cloud the first column is the owner of the repository, and the list holds\n"
      "your own repositories and those of the accounts you collaborate with.\n"
      "\n"
      "--output json prints the API fields: owner (Tavrin Cloud only), name, description,\n"
      "type, privateRepo, diskUsage, createdAt.";
  // The list takes no positional arguments. Filtering is by flags only.
  cmd->Args = cmdutil::NoArgs();
  cmd->Flags().StringVar(&o->format, "format", "", "Only repositories of this format");
  cmd->Flags().StringVar(&o->search, "search", "", "Only repositories whose name contains this text");
  cmd->Flags().Int64Var(&o->limit, "limit", 0, "Stop after this many repositories (0 means all)");
  // Order: the flags are checked first, then the renderer, backend and profile are built, and then
  // the pages are streamed.
  cmd->Run = [f, o](Command& c, const std::vector<std::string>&) -> base::Error {
    api::RepoFilter filter;
    // An empty --format means no type filter, and filter.Type keeps its default.
    if (!o->format.empty()) {
      // parseFormat trims and ignores case. " NpM " gives "NPM" and "go" gives "GOLANG"; an
      // unknown name is a usage error.
      auto type = parseFormat(o->format);
      if (!type.ok()) return type.error();
      filter.Type = *type;
    }
    // The search text goes to the filter as given. It is empty when the flag is absent.
    filter.Q = o->search;
    // Refused here, before the backend is built: building it may already
    // ask the server (the version check, the token's owner).
    auto params = paging::CheckedFullPages(o->limit);
    if (!params.ok()) return params.error();
    // The renderer is built before the backend, so a bad output option fails without contacting
    // anything.
    auto r = f->Renderer();
    if (!r.ok()) return r.error();
    auto backend = f->Backend();
    if (!backend.ok()) return backend.error();
    // The profile decides the column set (cloud or not). params->Limit then caps how many rows
    // PrintSeq prints.
    auto profile = f->Profile();
    if (!profile.ok()) return profile.error();
    // Rendered as the rows come: a long list is held as its output text
    // only, and nothing is printed when a page fails.
    return render::PrintSeq(c.Context(), *r, (*backend)->ListRepos(c.Context(), filter, *params),
                            listCols((*profile)->IsCloud()), static_cast<size_t>(params->Limit));
  };
  return cmd;
}

// Prints one repository as a single item, using detailCols.
std::unique_ptr<Command> newGet(const std::shared_ptr<cmdutil::Factory>& f) {
  auto cmd = std::make_unique<Command>();
  cmd->Use = "get <name>";
  cmd->Short = "Show one repository and its settings";
  cmd->Args = cmdutil::ExactArgs(1);
  cmd->Run = [f](Command& c, const std::vector<std::string>& args) -> base::Error {
    // The name is checked before any renderer or backend exists, so a bad name never reaches the
    // server.
    if (base::Error err = api::CheckSegment(args[0])) return err;
    auto r = f->Renderer();
    if (!r.ok()) return r.error();
    auto backend = f->Backend();
    if (!backend.ok()) return backend.error();
    // One request, keyed by the name exactly as typed.
    auto repo = (*backend)->GetRepo(c.Context(), args[0]);
    if (!repo.ok()) return repo.error();
    return render::PrintItem(c.Context(), *r, *repo, detailCols());
  };
  return cmd;
}

// Builds a RepoCreate from the flags and prints the repository the server returns.
std::unique_ptr<Command> newCreate(const std::shared_ptr<cmdutil::Factory>& f) {
  struct options {
    std::string format;
    std::string description;
    // False by default, and the create form stores its negation, so a repository is private unless
    // --public is given.
    bool pub = false;
  };
  auto o = std::make_shared<options>();
  auto cmd = std::make_unique<Command>();
  cmd->Use = "create <name>";
  cmd->Short = "Create a repository";
  cmd->Long =
      "Create a repository. A new repository is private; --public makes it readable\n"
      "without credentials.\n"
      "\n"
      "--format is required: " +
      api::RepoTypeNames(", ", " or ") +
      ".\n"
      "\n"
      "On Tavrin OS only an administrator can create repositories. On Tavrin Cloud the\n"
      "repository belongs to your own account (the owner is not a parameter of create).";
  cmd->Args = cmdutil::ExactArgs(1);
  cmd->Flags().StringVar(&o->format, "format", "", "Repository format (required)");
  cmd->Flags().StringVar(&o->description, "description", "", "Description (at most 500 characters)");
  cmd->Flags().BoolVar(&o->pub, "public", false, "Make the repository public (default private)");
  cmd->Run = [f, o](Command& c, const std::vector<std::string>& args) -> base::Error {
    // An absent --format gets its own message listing the names. parseFormat("") would also fail,
    // but with the generic unknown-format text.
    if (o->format.empty()) {
      return errs::Usagef("--format is required; use one of %s", api::RepoTypeNames(", "));
    }
    auto type = parseFormat(o->format);
    if (!type.ok()) return type.error();
    auto r = f->Renderer();
    if (!r.ok()) return r.error();
    auto backend = f->Backend();
    if (!backend.ok()) return backend.error();
    api::RepoCreate create;
    create.Name = args[0];
    create.Description = o->description;
    // Flipped from --public: no flag gives Private true.
    create.Private = !o->pub;
    create.Type = *type;
    // The returned repository is printed, not the form that was sent, so the output shows the
    // server's values.
    auto repo = (*backend)->CreateRepo(c.Context(), create);
    if (!repo.ok()) return repo.error();
    return render::PrintItem(c.Context(), *r, *repo, detailCols());
  };
  return cmd;
}

// Validates, confirms and only then deletes. The result goes through ReportDone.
std::unique_ptr<Command> newDelete(const std::shared_ptr<cmdutil::Factory>& f) {
  auto cmd = std::make_unique<Command>();
  cmd->Use = "delete <name>";
  cmd->Short = "Delete a repository";
  cmd->Long = "Delete a repository and the artifacts in it. The delete cannot be undone.\n\n" +
              cmdutil::ConfirmationHelp("deletes nothing");
  cmd->Args = cmdutil::ExactArgs(1);
  cmd->Run = [f](Command& c, const std::vector<std::string>& args) -> base::Error {
    // args[0] exists because ExactArgs(1) is checked before Run.
    const std::string& name = args[0];
    if (base::Error err = api::CheckSegment(name)) return err;
    auto r = f->Renderer();
    if (!r.ok()) return r.error();
    // The profile is needed here only to name the host in the prompt.
    auto profile = f->Profile();
    if (!profile.ok()) return profile.error();
    // The backend is built only after the prompt is answered. A refusal returns the Confirm error
    // before the backend is created or any delete is sent.
    if (base::Error err = f->Confirm(
            base::Sprintf("Delete the repository %q on %s? This cannot be undone.", name, (*profile)->Host()))) {
      return err;
    }
    auto backend = f->Backend();
    if (!backend.ok()) return backend.error();
    // Only an error comes back. Nothing about the deleted repository is returned.
    if (base::Error err = (*backend)->DeleteRepo(c.Context(), name)) return err;
    // ReportDone gets both the sentence for people and the deleteResult record for the structured
    // forms. The record's Deleted is true because the delete just succeeded.
    return cmdutil::ReportDone(*f, c.Context(), *r, base::Sprintf("Deleted the repository %q.\n", name),
                               deleteResult{name, true});
  };
  return cmd;
}

}  // namespace

// The single-item table for get and create. Every cell is an owned std::string, so no cell storage
// is kept between rows.
std::vector<render::Column<api::RepoDetail>> detailCols() {
  // Builds a cell for one bool member of RepoDetail. When SettingsHidden is set, each of the four
  // setting columns shows "-" rather than a misleading false.
  auto setting = [](bool api::RepoDetail::*field) {
    return [field](const api::RepoDetail& d) -> std::string {
      if (d.SettingsHidden) return "-";
      return d.*field ? "true" : "false";
    };
  };
  // Nine columns, in display order.
  return {
      {"NAME", [](const api::RepoDetail& d) { return d.Name; }},
      {"FORMAT", [](const api::RepoDetail& d) { return base::ToLower(d.Type); }},
      {"VISIBILITY", [](const api::RepoDetail& d) { return std::string(visibility(d.Private)); }},
      {"DISK USAGE", [](const api::RepoDetail& d) { return humanSize(d.DiskUsage); }},
      {"SNAPSHOTS", setting(&api::RepoDetail::Snapshots)},
      {"RELEASES", setting(&api::RepoDetail::Releases)},
      {"ALLOW OVERRIDE", setting(&api::RepoDetail::AllowOverride)},
      {"SECURITY SCAN", setting(&api::RepoDetail::SecurityScanEnabled)},
      {"DESCRIPTION", [](const api::RepoDetail& d) { return std::string(orDash(d.Description)); }},
  };
}

// The subcommands are added to the group in this order. Update, settings, users and retention are
// built by functions declared in commands.h.
std::unique_ptr<Command> New(const std::shared_ptr<cmdutil::Factory>& factory) {
  std::vector<std::unique_ptr<Command>> subs;
  subs.push_back(newList(factory));
  subs.push_back(newGet(factory));
  subs.push_back(newCreate(factory));
  subs.push_back(newUpdate(factory));
  subs.push_back(newSettings(factory));
  subs.push_back(newUsers(factory));
  subs.push_back(newRetention(factory));
  subs.push_back(newDelete(factory));
  // The group command "repo" owns the subcommands moved into it.
  return cmdutil::Group("repo", "List, show, create, change and delete repositories", std::move(subs));
}

}  // namespace tav::repocmd
