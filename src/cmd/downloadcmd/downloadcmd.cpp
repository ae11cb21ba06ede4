/*
 * Builds the `download` command group: one subcommand for each registered format that has the
 * Downloader capability. Each subcommand takes one name argument, the repo, version, dir and force
 * flags, and any extra string options the format declares. When it runs, it locks the factory,
 * opens a transfer session for the repository, registers non-empty secret option values with the
 * redactor, resolves the download target and hands a DownloadRequest to the format's downloader
 * through the session's owner retry. Every file returned becomes a Row, printed by the renderer,
 * and a file without a published checksum also gets a warning on stderr.
 */
#include "cmd/downloadcmd/downloadcmd.h"

#include "base/format.h"
#include "base/strings.h"
#include "base/url.h"
#include "cmd/transfer/transfer.h"
#include "cmdutil/args.h"
#include "errs/errs.h"
#include "format/transfer.h"
#include "json/fields.h"
#include "render/render.h"

namespace tav::downloadcmd {

using command::Command;

namespace {

// One downloaded file as rendered; Verified stays empty when the format published no checksum for
// it, which the table shows as "no" and which triggers the stderr warning.
struct Row {
  std::string Format, Repo, Name, Version, File;
  int64_t Size = 0;
  std::vector<std::string> Verified;
  std::string SHA256;
};

// Pairs each Row member with its lower-case key for the json field visitor; unlike the table
// columns, this includes Repo and SHA256.
template <class V, class R>
requires json::RecordOf<R, Row>
void Fields(V& v, R& r) {
  v("format", r.Format);
  v("repo", r.Repo);
  v("name", r.Name);
  v("version", r.Version);
  v("file", r.File);
  v("size", r.Size);
  v("verified", r.Verified);
  v("sha256", r.SHA256);
}

// Table layout; Repo and SHA256 have no column, so only the Fields output carries them, and
// VERIFIED joins several entries with commas.
std::vector<render::Column<Row>> columns() {
  return {
      {"FORMAT", [](const Row& r) { return r.Format; }},
      {"NAME", [](const Row& r) { return r.Name; }},
      {"VERSION", [](const Row& r) { return r.Version; }},
      {"FILE", [](const Row& r) { return r.File; }},
      {"SIZE", [](const Row& r) { return std::to_string(r.Size); }},
      {"VERIFIED", [](const Row& r) { return r.Verified.empty() ? std::string("no") : base::Join(r.Verified, ","); }}};
}

// Held in a shared_ptr that the Run lambda also captures, so the pointers handed to the flag set
// stay valid after newFormatCmd returns.
struct flagValues {
  std::string repo, version, dir;
  bool force = false;
  std::map<std::string, std::string> opts;
};

std::unique_ptr<Command> newFormatCmd(const std::shared_ptr<cmdutil::Factory>& f,
                                      const std::shared_ptr<format::Format>& fmt,
                                      const std::shared_ptr<format::Downloader>& downloader) {
  auto cmd = std::make_unique<Command>();
  std::string name = fmt->Name();
  std::string arg = "<name>";
  // A format that describes its download can replace the "<name>" placeholder and supply the long
  // help; an empty spec.Name keeps "<name>", so a format named "npm" gets the usage "npm <name>".
  if (auto describer = format::Capability<format::DownloadDescriber>(fmt)) {
    auto spec = describer->DownloadSpec();
    if (!spec.Name.empty()) arg = spec.Name;
    cmd->Long = spec.Long;
  }
  cmd->Use = name + " " + arg;
  cmd->Short = "Download " + name + " artifacts";
  // Exactly one positional name; none or two gives a usage error that names the command path
  // twice, once in the message and once in the --help hint.
  cmd->Args = [](Command& c, const std::vector<std::string>& args) -> base::Error {
    if (args.size() != 1) {
      return errs::Usagef("%q takes exactly one name argument; run '%s --help'", c.CommandPath(), c.CommandPath());
    }
    return {};
  };
  auto v = std::make_shared<flagValues>();
  cmd->Flags().StringVar(&v->repo, "repo", "", "Repository to download from (required)");
  cmd->Flags().StringVar(&v->version, "version", "", "Version to download (default: the newest the format knows)");
  cmd->Flags().StringVar(&v->dir, "dir", ".", "Directory to store the file in (created when missing)");
  cmd->Flags().BoolVar(&v->force, "force", false, "Replace the file when it already exists");
  std::vector<format::DownloadOption> options;
  if (auto optioner = format::Capability<format::DownloadOptioner>(fmt)) options = optioner->DownloadOptions();
  // Each option binds to its own std::map entry; map nodes never move on insertion, so earlier
  // bound pointers stay valid as later options add entries.
  for (const auto& o : options) cmd->Flags().StringVar(&v->opts[o.Name], o.Name, o.Default, o.Usage);

  // Only a weak reference is captured; if the factory is gone by the time the command runs, Run
  // returns ErrFactoryGone instead of using it.
  std::weak_ptr<cmdutil::Factory> weak = f;
  cmd->Run = [weak, fmt, downloader, v, options](Command& c, const std::vector<std::string>& args) -> base::Error {
    auto f = weak.lock();
    if (!f) return cmdutil::ErrFactoryGone;
    const base::Context ctx = c.Context();
    // The repo flag is checked before the renderer and the session are created.
    if (base::Error err = transfer::CheckRepoFlag(v->repo, "download from")) return err;
    auto r = f->Renderer();
    if (!r.ok()) return r.error();
    auto session = transfer::Session::Open(f, v->repo);
    if (!session.ok()) return session.error();
    auto ios = f->IOStreams();
    std::map<std::string, std::string> opts;
    bool secret_option = false;
    // Copies the bound option values into a plain map for the request; a non-empty secret value is
    // registered both raw and query-escaped, so the redactor also catches it inside URL query
    // strings.
    for (const auto& o : options) {
      const std::string& value = v->opts[o.Name];
      opts[o.Name] = value;
      if (o.Secret && !value.empty()) {
        ios->Redactor->Register(value);
        ios->Redactor->Register(base::url::QueryEscape(value));
        secret_option = true;
      }
    }
    // A secret option (Maven's download token) is the only credential then.
    auto target = session->DownloadTarget(ctx, !secret_option);
    if (!target.ok()) return target.error();
    format::DownloadRequest req;
    req.Repo = v->repo;
    req.Name = args[0];
    req.Version = v->version;
    req.Dir = v->dir;
    req.Overwrite = v->force;
    req.Target = *target;
    req.Options = opts;
    // The callback captures ctx and req by reference, which is sound because it runs within this
    // call while both are alive.
    auto res = session->WithOwnerRetry(ctx, req.Target, [&] { return downloader->Download(ctx, req); });
    if (!res.ok()) return res.error();
    std::vector<Row> rows;
    // One Row per file in the result, so a single name can yield several rows.
    for (const auto& d : res->Files) {
      rows.push_back(
          {fmt->Name(), v->repo, d.Name, d.Version, d.File.Path, d.File.Size, d.File.Verified, d.File.SHA256});
      // An unverified file is still listed in the rows; only the warning marks it, and a failed
      // write of that warning is ignored.
      if (d.File.Verified.empty()) {
        (void)ios->ErrOut->Write(
            base::Sprintf("warning: %s publishes no checksum for %s, so the file was stored but NOT verified "
                          "(SHA-256 %s)\n",
                          fmt->Name(), d.File.Path, d.File.SHA256));
      }
    }
    // Rendering happens after the loop, so all warnings reach stderr before the table or record
    // output.
    return render::Print(ctx, *r, rows, columns());
  };
  return cmd;
}

}  // namespace

// Only formats with the Downloader capability get a subcommand, in the order reg.All() returns
// them.
std::unique_ptr<Command> New(const std::shared_ptr<cmdutil::Factory>& f, const format::Registry& reg) {
  std::vector<std::unique_ptr<Command>> subs;
  for (const auto& fmt : reg.All()) {
    if (auto d = format::Capability<format::Downloader>(fmt)) subs.push_back(newFormatCmd(f, fmt, d));
  }
  auto group = cmdutil::Group("download", "Download artifacts from a repository", std::move(subs));
  group->Long =
      "Download an artifact from a Tavrin repository: tav download <format> <name> --repo <name>.\n\nFiles come from "
      "the repository host (the protocol host of the profile), not\nfrom the panel API. A public repository is read "
      "anonymously. A private one\nanswers 401 with a WWW-Authenticate challenge, and tav then answers with "
      "the\ncredential it uses everywhere (TAVRIN_TOKEN, else the stored credential of the\nprofile) as HTTP Basic or "
      "Bearer, whichever the server asks for; a deploy token\nor a personal access token works, a login session does "
      "not.\n\nThe file is streamed into a temporary file next to the destination, checked\nagainst the digest the "
      "format publishes, and only then renamed into place, so\nthe destination never holds a partial file, also after "
      "Ctrl-C. A file whose\nformat publishes no digest is stored but reported as not verified.\n\nDownloads cannot be "
      "resumed: the server supports no Range requests and never\nredirects to storage, so a download that breaks "
      "starts again from the first\nbyte (tav retries a few times by itself) and there is no --continue. For a "
      "very\nlarge file, such as a Docker layer, a broken connection costs the whole file.";
  return group;
}

}  // namespace tav::downloadcmd
