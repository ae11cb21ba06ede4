#include "cmd/pushcmd/pushcmd.h"

#include <filesystem>

#include "base/format.h"
#include "cmd/repourl/repourl.h"
#include "cmd/transfer/transfer.h"
#include "cmdutil/args.h"
#include "download/credential.h"
#include "errs/errs.h"
#include "format/pushkit/partial.h"
#include "format/transfer.h"
#include "httpx/client.h"
#include "json/fields.h"
#include "render/render.h"

namespace tav::pushcmd {

using command::Command;

namespace {

constexpr const char* kTokenEnv = "TAVRIN_TOKEN";

struct Pushed {
  std::string Format, Repo, Name, Version, File;
};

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

struct pushFlags {
  std::string repo;
  std::map<std::string, std::string> text;
  std::map<std::string, bool> switches;
};

base::Result<download::Credential> credential(const base::Context& ctx, transfer::Session& s) {
  auto cred = s.GetCredential(ctx);
  if (!cred.ok()) return cred.error();
  switch (cred->Is) {
    case transfer::Credential::State::kNone:
      return errs::Authf(
          "not logged in to %s: there is no token to upload with; run 'tav auth login' or set %s to a deploy token or "
          "a personal access token",
          cred->Host, kTokenEnv);
    case transfer::Credential::State::kSession:
      return errs::Usagef(
          "the stored credential for %s is a login session, and a session cannot upload: the protocol accepts deploy "
          "tokens and personal access tokens. Create a token with 'tav token create' and set %s",
          cred->Host, kTokenEnv);
    case transfer::Credential::State::kToken: break;
  }
  // Uploads send it as Basic; a format that wants another scheme builds
  // its own Authorization value from it.
  cred->Token.Scheme = "basic";
  return cred->Token;
}

base::Error checkFile(const std::string& path, format::PushKind kind) {
  std::error_code ec;
  auto st = std::filesystem::status(path, ec);
  if (ec) return errs::Usagef("cannot read %q: %v", path, ec.message());
  if (std::filesystem::is_regular_file(st)) return {};
  if (std::filesystem::is_directory(st) && kind == format::PushKind::kOCI) return {};
  return errs::Usagef("%q is not a regular file", path);
}

std::unique_ptr<Command> newFormatCmd(const std::shared_ptr<cmdutil::Factory>& f,
                                      const std::shared_ptr<format::Format>& fmt,
                                      const std::shared_ptr<format::Pusher>& pusher) {
  auto cmd = std::make_unique<Command>();
  std::string name = fmt->Name();
  cmd->Use = name + " <file>...";
  cmd->Short = "Upload " + name + " artifacts";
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
  std::weak_ptr<cmdutil::Factory> weak = f;
  cmd->Run = [weak, fmt, pusher, flags, options](Command& c, const std::vector<std::string>& args) -> base::Error {
    auto f = weak.lock();
    if (!f) return cmdutil::ErrFactoryGone;
    const base::Context ctx = c.Context();
    if (base::Error err = repourl::CheckRepoFlag(flags->repo, "upload to")) return err;
    auto r = f->Renderer();
    if (!r.ok()) return r.error();
    format::PushKind kind = fmt->Traits().PushKind;
    for (const auto& a : args) {
      if (base::Error err = checkFile(a, kind)) return err;
    }
    auto session = transfer::Open(*f, flags->repo);
    if (!session.ok()) return session.error();
    auto token = credential(ctx, *session);
    if (!token.ok()) return token.error();
    auto client = f->UnsignedHTTPClient();
    if (!client.ok()) return client.error();
    format::PushTarget target;
    target.HTTP = *client;
    target.RepoURL = session->RepoURL;
    target.Credential = *token;
    target.Register = [s = &*session](const std::string& text) { s->Register(text); };
    for (const auto& s : target.Credential.Secrets()) session->Register(s);
    std::map<std::string, std::string> opts;
    for (const auto& o : options) {
      if (o.Bool) {
        opts[o.Name] = c.Flags().Changed(o.Name) ? (flags->switches[o.Name] ? "true" : "false") : o.Default;
      } else {
        opts[o.Name] = flags->text[o.Name];
      }
    }

    // After the first call: on Tavrin Cloud a 404 may mean another owner.
    auto retryAfter = [&](const base::Result<format::PushResult>& res, base::Error& err) -> bool {
      if (res.ok() || err.ok()) return false;
      auto again = session->OtherOwner(ctx, err);
      if (!again.ok()) {
        err = again.error();
        return false;
      }
      target.RepoURL = *again;
      return true;
    };

    std::vector<Pushed> rows;
    base::Error kept;
    auto addRows = [&](const format::PushResult& res, const std::string& file) {
      for (const auto& a : res.Artifacts) {
        rows.push_back({fmt->Name(), flags->repo, a.Name, a.Version, a.Path.empty() ? file : a.Path});
      }
    };
    if (kind == format::PushKind::kMultiFile) {
      format::PushRequest req{flags->repo, args[0], args, target, opts};
      auto res = pusher->Push(ctx, req);
      base::Error err = res.ok() ? base::Error() : res.error();
      // Files stored before a failure stay on the server: their rows are
      // printed, and the owner was right, so there is no retry.
      auto partial = base::As<pushkit::PartialError>(err);
      if (!partial && retryAfter(res, err)) {
        req.Target = target;
        res = pusher->Push(ctx, req);
        err = res.ok() ? base::Error() : res.error();
        partial = base::As<pushkit::PartialError>(err);
      }
      if (res.ok()) addRows(*res, args[0]);
      if (partial) addRows({partial->Artifacts}, args[0]);
      kept = err;
    } else {
      for (std::size_t i = 0; i < args.size(); ++i) {
        format::PushRequest req{flags->repo, args[i], {}, target, opts};
        auto res = pusher->Push(ctx, req);
        base::Error err = res.ok() ? base::Error() : res.error();
        if (i == 0 && retryAfter(res, err)) {
          req.Target = target;
          res = pusher->Push(ctx, req);
          err = res.ok() ? base::Error() : res.error();
        }
        if (err) {
          kept = base::Errorf("pushing %s: %w", args[i], err);
          break;
        }
        addRows(*res, args[i]);
      }
    }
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
