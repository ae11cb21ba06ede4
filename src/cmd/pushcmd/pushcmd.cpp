/*
 * Builds the `tav push` group: one subcommand for each registered format that offers a Pusher,
 * each taking files and a required --repo. A subcommand turns the format's own push options into
 * flags, checks every file, opens a transfer session for the repository and asks it for a push
 * target. It then uploads either all files in one request (a multi-file format) or one file per
 * request. Each stored artifact becomes a Pushed row; rows are printed even when an upload failed,
 * and that failure is returned after them.
 */
#include "cmd/pushcmd/pushcmd.h"

#include "base/format.h"
#include "cmd/transfer/transfer.h"
#include "cmdutil/args.h"
#include "errs/errs.h"
#include "format/pushkit/partial.h"
#include "format/pushkit/pushkit.h"
#include "format/transfer.h"
#include "json/fields.h"
#include "render/render.h"

namespace tav::pushcmd {

using command::Command;

namespace {

struct Pushed {
  std::string Format, Repo, Name, Version, File;
};

// Visits the five fields of a row under their JSON keys in column order. The requires clause
// limits R to Pushed records, so one visitor shape can read a row or fill one.
template <class V, class R>
requires json::RecordOf<R, Pushed>
void Fields(V& v, R& r) {
  v("format", r.Format);
  v("repo", r.Repo);
  v("name", r.Name);
  v("version", r.Version);
  v("file", r.File);
}

std::vector<render::Column<Pushed>> columns() {
  return {{"FORMAT", [](const Pushed& p) { return p.Format; }},
          {"REPO", [](const Pushed& p) { return p.Repo; }},
          {"NAME", [](const Pushed& p) { return p.Name; }},
          {"VERSION", [](const Pushed& p) { return p.Version; }},
          {"FILE", [](const Pushed& p) { return p.File; }}};
}

// Values of the format's own options, keyed by option name: switches for Bool options, text for
// the rest. The flags point at entries made by operator[], which keep their addresses as later
// options are inserted, since std::map never moves its nodes.
struct pushFlags {
  std::string repo;
  std::map<std::string, std::string> text;
  std::map<std::string, bool> switches;
};

std::unique_ptr<Command> newFormatCmd(const std::shared_ptr<cmdutil::Factory>& f,
                                      const std::shared_ptr<format::Format>& fmt,
                                      const std::shared_ptr<format::Pusher>& pusher) {
  auto cmd = std::make_unique<Command>();
  std::string name = fmt->Name();
  cmd->Use = name + " <file>...";
  cmd->Short = "Upload " + name + " artifacts";
  // At least one file is required; `tav push <format>` with no file gives a usage error that names
  // the command path.
  cmd->Args = [](Command& c, const std::vector<std::string>& args) -> base::Error {
    if (args.empty()) {
      return errs::Usagef("%q needs at least %d file argument(s); run '%s --help'", c.CommandPath(), 1,
                          c.CommandPath());
    }
    return {};
  };
  auto flags = std::make_shared<pushFlags>();
  cmd->Flags().StringVar(&flags->repo, "repo", "", "Repository to upload to (required)");
  std::vector<format::PushOption> options;
  if (auto optioner = format::Capability<format::PushOptioner>(fmt)) options = optioner->PushOptions();
  for (const auto& o : options) {
    if (o.Bool) {
      cmd->Flags().BoolVar(&flags->switches[o.Name], o.Name, o.Default == "true", o.Usage);
    } else {
      cmd->Flags().StringVar(&flags->text[o.Name], o.Name, o.Default, o.Usage);
    }
  }
  // Run keeps only a weak reference to the factory; if the factory has been destroyed by the time
  // the command runs, Run returns cmdutil::ErrFactoryGone instead.
  std::weak_ptr<cmdutil::Factory> weak = f;
  cmd->Run = [weak, fmt, pusher, flags, options](Command& c, const std::vector<std::string>& args) -> base::Error {
    auto f = weak.lock();
    if (!f) return cmdutil::ErrFactoryGone;
    const base::Context ctx = c.Context();
    if (base::Error err = transfer::CheckRepoFlag(flags->repo, "upload to")) return err;
    auto r = f->Renderer();
    if (!r.ok()) return r.error();
    format::PushKind kind = fmt->Traits().PushKind;
    // Every file is checked before the session opens, so one bad path stops the command before
    // anything is uploaded.
    for (const auto& a : args) {
      // An empty file is the format's to judge; an image layout is a directory.
      auto checked = pushkit::CheckFile(a, {.Directory = kind == format::PushKind::kOCI, .Empty = true});
      if (!checked.ok()) return checked.error();
    }
    auto session = transfer::Session::Open(f, flags->repo);
    if (!session.ok()) return session.error();
    auto target = session->PushTarget(ctx);
    if (!target.ok()) return target.error();
    std::map<std::string, std::string> opts;
    for (const auto& o : options) {
      if (o.Bool) {
        // A Bool option passes "true" or "false" only when its flag was given; otherwise its
        // Default string goes on as written, so a Default of "" stays "" rather than becoming
        // "false". A text option always passes its flag's value, which starts as Default.
        opts[o.Name] = c.Flags().Changed(o.Name) ? (flags->switches[o.Name] ? "true" : "false") : o.Default;
      } else {
        opts[o.Name] = flags->text[o.Name];
      }
    }

    std::vector<Pushed> rows;
    // A row's FILE is the artifact's own Path when the pusher set one, otherwise the argument it
    // came from.
    auto addRows = [&](const std::vector<format::Artifact>& artifacts, const std::string& file) {
      for (const auto& a : artifacts) {
        rows.push_back({fmt->Name(), flags->repo, a.Name, a.Version, a.Path.empty() ? file : a.Path});
      }
    };
    base::Error kept;
    if (kind == format::PushKind::kMultiFile) {
      // A multi-file format gets every argument in one request, with args[0] as its Path and as
      // the FILE of rows that have no Path of their own.
      format::PushRequest req{flags->repo, args[0], args, *target, opts};
      auto res = session->WithOwnerRetry(ctx, req.Target, [&] { return pusher->Push(ctx, req); });
      if (res.ok()) {
        addRows(res->Artifacts, args[0]);
      } else {
        kept = res.error();
        // Files stored before the failure stay on the server: their rows
        // are printed too.
        if (auto partial = base::As<pushkit::PartialError>(kept)) addRows(partial->Artifacts, args[0]);
      }
    } else {
      format::PushRequest req{flags->repo, "", {}, *target, opts};
      auto push = [&] { return pusher->Push(ctx, req); };
      for (std::size_t i = 0; i < args.size(); ++i) {
        req.Path = args[i];
        // Only the first file may find the repository under another owner;
        // the later ones follow it there.
        auto res = i == 0 ? session->WithOwnerRetry(ctx, req.Target, push) : push();
        // The first failure ends the loop: files before it keep their rows, and later files are
        // not sent. The error names the file, such as "pushing b.tgz: ...".
        if (!res.ok()) {
          kept = base::Errorf("pushing %s: %w", args[i], res.error());
          break;
        }
        addRows(res->Artifacts, args[i]);
      }
    }
    // Rows print before the kept error is returned; if printing itself fails, that error is
    // returned instead of kept.
    if (!rows.empty()) {
      if (base::Error err = render::Print(ctx, *r, rows, columns())) return err;
    }
    return kept;
  };
  return cmd;
}

}  // namespace

std::unique_ptr<Command> New(const std::shared_ptr<cmdutil::Factory>& f, const format::Registry& reg) {
  std::vector<std::unique_ptr<Command>> subs;
  // Formats without a Pusher capability get no subcommand; the subcommands follow the order of
  // reg.All().
  for (const auto& fmt : reg.All()) {
    if (auto pusher = format::Capability<format::Pusher>(fmt)) subs.push_back(newFormatCmd(f, fmt, pusher));
  }
  auto group = cmdutil::Group("push", "Upload artifacts to a repository", std::move(subs));
  group->Long =
      "Upload artifacts to a Tavrin repository: tav push <format> <file>... --repo <name>.\n\n"
      "The credential is the one tav uses everywhere: TAVRIN_TOKEN, else the stored\ncredential of the profile. It is "
      "sent as the password of HTTP basic\nauthentication, so it must be a deploy token of the repository or a "
      "personal\naccess token; a login session cannot upload. Files are streamed from disk and\nsent once; tav never "
      "retries an upload. If the server refuses it (a plan quota,\na size limit, a duplicate version), its answer is "
      "shown as sent.\n\n"
      "Docker (tav push docker <archive-or-layout> --repo <name>) is the exception to\n\"files, basic "
      "authentication, one request\": the registry wants the token\nexchange and one request per blob, and the input "
      "is an image archive (docker save,\ntar, tar.gz) or an OCI layout directory, with no Docker daemon. A blob "
      "that\nbreaks in transit continues where the registry stopped; a layer the registry\nalready holds is skipped.";
  return group;
}

}  // namespace tav::pushcmd
