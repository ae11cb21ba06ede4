// The token group: list, create, rotate and revoke personal access tokens
// and deploy tokens, and the rule that shows a new secret exactly once.

#include <algorithm>

#include "api/backend.h"
#include "api/paging/settings.h"
#include "api/segments.h"
#include "base/format.h"
#include "base/seq.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "cmd/tokencmd/flags.h"
#include "cmd/tokencmd/tokencmd.h"
#include "cmdutil/args.h"
#include "cmdutil/confirm.h"
#include "cmdutil/done.h"
#include "errs/errs.h"
#include "json/fields.h"
#include "render/render.h"

namespace tav::tokencmd {

using command::Command;

namespace {

// What create and rotate of a deploy token print in the structured forms.
struct deployTokenResult {
  // May be empty when the server does not tell the id; rotate fills it from a listing when it can.
  std::string ID;
  std::string Username;
  // The new secret; in the structured forms it appears under "token", and it is printed only
  // through showSecret's raw stdout.
  secret::String Token;
};

// Declares the structured keys in output order. The requires clause ties this overload to
// deployTokenResult, so it does not clash with the revokeResult overload below.
template <class V, class R>
requires json::RecordOf<R, deployTokenResult>
void Fields(V& v, R& r) {
  v("id", r.ID);
  v("username", r.Username);
  v("token", r.Token);
}

// What revoke prints in the structured forms.
struct revokeResult {
  std::string ID;
  // Defaults to true because a revokeResult is only built after the backend call succeeded.
  bool Revoked = true;
};

template <class V, class R>
requires json::RecordOf<R, revokeResult>
void Fields(V& v, R& r) {
  v("id", r.ID);
  v("revoked", r.Revoked);
}

// Server text inside one of our stderr lines: no control characters.
std::string clean(const std::string& s) { return base::StripControl(s); }

// A missing time, such as no expiry or never used, shows as "-" in the table.
std::string day(const std::optional<base::Time>& t) { return t ? base::FormatTableDate(*t) : "-"; }
std::string day(const base::Time& t) { return base::FormatTableDate(t); }

// Scopes come from the server, so the joined text is stripped of control characters before it goes
// into a stderr line.
std::string scopesText(const std::vector<std::string>& scopes) { return clean(base::Join(scopes, ",")); }

// How the new secret goes out: decided before anything is created.
struct secretOutput {
  // true for every format other than table, in which case the whole record, secret included, goes
  // to stdout.
  bool structured = false;
};

// The renderer and the show-once decision; a usage error when the secret
// would have nowhere to go.
base::Result<secretOutput> decideOutput(cmdutil::Factory& f, bool show_secret, const std::string& refusal) {
  // The renderer is resolved first, so a bad --output fails here before anything is created.
  auto r = f.Renderer();
  if (!r.ok()) return r.error();
  secretOutput out;
  // Only the resolved name "table" counts as unstructured, so --jq or a json or yaml --output
  // makes the result structured.
  out.structured = render::ResolveFormat(f.Options.Output, f.Options.JQ) != "table";
  // Table output without --show-secret is refused with the caller's text. Callers do this before
  // any server call, so nothing is created or rotated. The "%s" keeps the refusal from being read
  // as a format.
  if (!out.structured && !show_secret) return errs::Usagef("%s", refusal);
  return out;
}

// Prints the result record (structured) or the bare secret (table with
// --show-secret) on the unredacted standard output.
template <class T>
base::Error showSecret(cmdutil::Factory& f, const base::Context& ctx, const secretOutput& how, const T& record,
                       const secret::String& token, const std::string& hint) {
  auto ios = f.IOStreams();
  base::Error err;
  if (how.structured) {
    // takeSecret has registered the secret with the redactor, so the ordinary Out is not used.
    // This copy of the streams points Out at RawOut and leaves the factory's streams as they were.
    auto raw = std::make_shared<iostreams::IOStreams>(*ios);
    raw->Out = ios->RawOut();
    auto r = render::New(raw, f.Options.Output, f.Options.JQ, 0);
    err = r.ok() ? render::PrintItem<T>(ctx, *r, record, {}) : r.error();
  } else {
    // The warning goes to stderr only when stdout is a terminal. A failed warning write returns
    // that error as it is, without the hint, and the secret is then not printed.
    if (ios->IsStdoutTTY()) {
      if (base::Error werr = ios->ErrOut->Write(
              "warning: printing the secret to your terminal. Anyone who sees it can use the token; use $(tav token "
              "create ...) in scripts instead.\n")) {
        return werr;
      }
    }
    // The bare secret plus a newline is the whole of stdout, so $(tav token create ...) captures
    // just the secret.
    if (base::Error werr = ios->RawOut()->Write(token.Reveal() + "\n")) {
      err = base::Errorf("writing the token to stdout: %w", werr);
    }
  }
  if (err) {
    // Every render or write failure is wrapped with the caller's hint, because the server will not
    // give the secret again.
    return base::Errorf("the token was created, but its secret could not be shown and cannot be read again; %s: %w",
                        hint, err);
  }
  return {};
}

// Registers a new secret with the redactor, or fails when the server sent
// none: the token may exist on the server without a usable secret.
base::Error takeSecret(cmdutil::Factory& f, const secret::String& token, const std::string& missing) {
  // An empty secret becomes the caller's message, which says what to do about a token that may
  // exist without a usable secret.
  if (token.IsEmpty()) return base::Error::New(missing);
  // The secret is registered before any note is printed, so redacted streams mask it from then on.
  f.IOStreams()->Redactor->Register(token.Reveal());
  return {};
}

// Notes go to stderr so that stdout carries only the secret or the structured record.
base::Error note(cmdutil::Factory& f, const std::string& line) { return f.IOStreams()->ErrOut->Write(line); }

// --- list -------------------------------------------------------------------

std::unique_ptr<Command> newList(const std::shared_ptr<cmdutil::Factory>& f) {
  struct options {
    std::string repo;
    int64_t limit = 0;
  };
  auto o = std::make_shared<options>();
  auto cmd = std::make_unique<Command>();
  cmd->Use = "list";
  cmd->Short = "List your personal access tokens, or the deploy tokens of a repository";
  cmd->Long =
      "List your personal access tokens, or with --repo the deploy tokens of that repository,\n"
      "100 per request. A list never contains a secret. --limit stops after that many tokens;\n"
      "0 (the default) reads them all.";
  cmd->Args = cmdutil::NoArgs();
  cmd->Flags().StringVar(&o->repo, "repo", "",
                         "List the deploy tokens of this repository instead of your personal access tokens");
  cmd->Flags().Int64Var(&o->limit, "limit", 0, "Stop after this many tokens (0 means all)");
  cmd->Run = [f, o](Command& c, const std::vector<std::string>&) -> base::Error {
    // The renderer is resolved, --repo is checked and --limit is validated before a backend is
    // made, so a bad flag never reaches the server.
    auto r = f->Renderer();
    if (!r.ok()) return r.error();
    if (!o->repo.empty()) {
      if (base::Error err = repoArg(o->repo)) return err;
    }
    // A bad --limit is refused here; the result is reused as the paging parameters of either
    // listing.
    auto params = paging::CheckedFullPages(o->limit);
    if (!params.ok()) return params.error();
    auto backend = f->Backend();
    if (!backend.ok()) return backend.error();
    if (!o->repo.empty()) {
      // Collect reads every page into one vector, or returns the first failure.
      auto rows = base::Collect((*backend)->ListDeployTokens(c.Context(), o->repo, *params));
      if (!rows.ok()) return rows.error();
      std::vector<render::Column<api::DeployToken>> cols = {
          {"ID", [](const api::DeployToken& t) { return t.ID; }},
          {"NAME", [](const api::DeployToken& t) { return t.Name; }},
          {"USERNAME", [](const api::DeployToken& t) { return t.Username; }},
          {"READ-ONLY", [](const api::DeployToken& t) { return std::string(t.ReadOnly ? "true" : "false"); }},
          {"EXPIRES", [](const api::DeployToken& t) { return day(t.ExpirationDate); }},
          {"CREATED", [](const api::DeployToken& t) { return day(t.CreatedAt); }},
      };
      return render::Print(c.Context(), *r, *rows, cols);
    }
    // Without --repo the caller's personal access tokens are listed with their own columns.
    auto rows = base::Collect((*backend)->ListAccessTokens(c.Context(), *params));
    if (!rows.ok()) return rows.error();
    std::vector<render::Column<api::AccessToken>> cols = {
        {"ID", [](const api::AccessToken& t) { return t.ID; }},
        {"NAME", [](const api::AccessToken& t) { return t.Name; }},
        {"SCOPES", [](const api::AccessToken& t) { return base::Join(t.Scopes, ","); }},
        {"EXPIRES", [](const api::AccessToken& t) { return day(t.ExpirationDate); }},
        {"LAST USED", [](const api::AccessToken& t) { return day(t.LastUsedAt); }},
        {"CREATED", [](const api::AccessToken& t) { return day(t.CreatedAt); }},
    };
    return render::Print(c.Context(), *r, *rows, cols);
  };
  return cmd;
}

// --- create -----------------------------------------------------------------

struct createFlags {
  std::string repo;
  std::string name;
  std::string username;
  // Raw --expires-in text; empty means no expiry is sent and the server's default applies.
  std::string expiresIn;
  std::vector<std::string> scopes;
  bool readOnly = false;
  // Asks for the bare secret on stdout; decideOutput refuses table output without it.
  bool showSecret = false;
};

base::Error createDeployToken(cmdutil::Factory& f, const base::Context& ctx, api::Backend& backend,
                              const createFlags& o, const std::string& name, const std::optional<base::Time>& expiry,
                              const secretOutput& how) {
  // Username may be empty, in which case the server chooses one; ExpirationDate is left unset when
  // no --expires-in was given.
  api::DeployTokenCreate body;
  body.Name = name;
  body.Username = o.username;
  body.ReadOnly = o.readOnly;
  body.ExpirationDate = expiry;
  auto created = backend.CreateDeployToken(ctx, o.repo, body);
  if (!created.ok()) return created.error();
  // The secret is checked and registered before anything is printed. A missing secret stops the
  // command with instructions that name the repository.
  if (base::Error err = takeSecret(
          f, created->Token,
          base::Sprintf("the server created the deploy token %q for the repository %q but sent no secret, and it "
                        "cannot be read again; find the token with `tav token list --repo %s`, revoke it and create "
                        "another",
                        name, o.repo, o.repo))) {
    return err;
  }
  // The hint is used only if showing the secret fails, and tells how to get rid of the token whose
  // secret was lost.
  std::string hint;
  // The id decides both the note and the hint. Without it the user is sent to the list, since
  // revoke needs an id.
  if (!created->ID.empty()) {
    if (base::Error err = note(f, base::Sprintf("Created the deploy token %q for the repository %q (id %s, username "
                                                "%s). The secret is shown once; it cannot be read again.\n",
                                                name, o.repo, clean(created->ID), clean(created->Username)))) {
      return err;
    }
    hint = base::Sprintf("revoke it with `tav token revoke %s --repo %s`", clean(created->ID), o.repo);
  } else {
    if (base::Error err = note(
            f, base::Sprintf("Created the deploy token %q for the repository %q (username %s). The secret is shown "
                             "once; it cannot be read again.\nwarning: the server did not say the id of the new "
                             "token; find it with `tav token list --repo %s` before revoking.\n",
                             name, o.repo, clean(created->Username), o.repo))) {
      return err;
    }
    hint = base::Sprintf(
        "run `tav token list --repo %s` and revoke the newest token with `tav token revoke <id> "
        "--repo %s`",
        o.repo, o.repo);
  }
  // ID may be empty here, and the structured output then carries it as an empty "id".
  deployTokenResult result{created->ID, created->Username, created->Token};
  return showSecret(f, ctx, how, result, created->Token, hint);
}

base::Error createAccessToken(cmdutil::Factory& f, const base::Context& ctx, api::Backend& backend,
                              const std::vector<std::string>& scopes, const std::string& name,
                              const std::optional<base::Time>& expiry, const secretOutput& how) {
  api::AccessTokenCreate body;
  body.Name = name;
  body.Scopes = scopes;
  body.ExpirationDate = expiry;
  // Scopes were already normalised by patScopeList, and expiry is absolute, computed by the
  // caller.
  auto created = backend.CreateAccessToken(ctx, body);
  if (!created.ok()) return created.error();
  if (base::Error err = takeSecret(f, created->Token,
                                   "the server answered the token create without a token; the token may exist, so "
                                   "run `tav token list` before you create another")) {
    return err;
  }
  // The note uses the server's name, id, scopes and expiry, all stripped of control characters,
  // rather than the values that were sent.
  if (base::Error err = note(f, base::Sprintf("Created the personal access token %q (id %s, scopes %s, expires %s). "
                                              "The secret is shown once; it cannot be read again.\n",
                                              clean(created->Name), clean(created->ID), scopesText(created->Scopes),
                                              day(created->ExpirationDate)))) {
    return err;
  }
  std::string hint = "revoke it with `tav token revoke " + clean(created->ID) + "`";
  // The server's AccessToken itself is the structured record.
  return showSecret(f, ctx, how, *created, created->Token, hint);
}

std::unique_ptr<Command> newCreate(const std::shared_ptr<cmdutil::Factory>& f) {
  auto o = std::make_shared<createFlags>();
  auto cmd = std::make_unique<Command>();
  cmd->Use = "create";
  cmd->Short = "Create a personal access token, or a deploy token with --repo";
  cmd->Long =
      "Create a personal access token, or with --repo a deploy token of that repository, and\n"
      "show its secret once.\n"
      "\n"
      "Without --repo the token is a personal access token with the scopes of --scope (repeat\n"
      "the flag or separate the scopes with commas; default repo:read; repo:read also reads\n"
      "scan results). It lives 365 days unless --expires-in is shorter. Its name must differ,\n"
      "ignoring case, from your other tokens that are neither revoked nor expired; the server\n"
      "refuses a taken name (409 accessTokenNameInUse, ticket TVX-2655).\n"
      "\n"
      "With --repo <name> the token is a deploy token bound to that repository. --username sets\n"
      "the username of the pair (generated by the server when empty), --read-only limits it to\n"
      "pulls, and --scope does not apply. tav prints the id of the new token and puts it in the\n"
      "structured output as \"id\" (empty when the server does not tell it).\n"
      "\n"
      "--expires-in takes a day count (30d) or a duration (720h), at most 365 days; without it\n"
      "the server's default of 365 days applies.\n"
      "\n"
      "The secret of the new token is shown once. It goes to stdout only when asked for:\n"
      "--show-secret prints the bare secret, a structured --output (json, yaml or --jq)\n"
      "prints the whole record with it. Without either the command refuses to create the\n"
      "token, so that the secret is not lost. A secret is never read from a flag. Everything\n"
      "else tav prints goes to stderr.";
  cmd->Example =
      "  TOKEN=$(tav token create --name ci --scope repo:write --show-secret)\n"
      "  tav token create --name ci --repo libs --read-only --output json --jq .token";
  cmd->Args = cmdutil::NoArgs();
  auto& fl = cmd->Flags();
  fl.StringVar(&o->name, "name", "", "Name of the token (required, at most 80 characters)");
  fl.StringVar(&o->repo, "repo", "", "Create a deploy token for this repository (without it: a personal access token)");
  fl.StringSliceVar(&o->scopes, "scope", {},
                    "Scopes of a personal access token: repo:read, repo:write, repo:manage (default repo:read)");
  fl.StringVar(&o->username, "username", "", "Username of a deploy token (default: generated by the server)");
  fl.BoolVar(&o->readOnly, "read-only", false, "Make a deploy token read-only");
  fl.StringVar(&o->expiresIn, "expires-in", "",
               "Lifetime, for example 30d or 720h (at most 365d; default: the server's, 365 days)");
  fl.BoolVar(&o->showSecret, "show-secret", false,
             "Print the secret on stdout (once); implied by a structured --output");
  cmd->Run = [f, o](Command& c, const std::vector<std::string>&) -> base::Error {
    // Flags that belong to the other kind of token are refused. Changed reports an explicit flag,
    // so even --read-only=false without --repo is refused.
    if (o->repo.empty()) {
      for (const char* flag : {"username", "read-only"}) {
        if (c.Changed(flag)) return errs::Usagef("--%s only applies to a deploy token; add --repo <name>", flag);
      }
    } else if (c.Changed("scope")) {
      return errs::Usagef(
          "--scope only applies to a personal access token; a deploy token is bound to the repository and has no "
          "scopes");
    }
    // Every check that can refuse runs before the backend is made: name, expiry, output, then
    // repository.
    auto name = tokenName(o->name);
    if (!name.ok()) return name.error();
    std::optional<base::Duration> lifetime;
    // An empty --expires-in skips parsing, and no expiry is sent.
    if (!o->expiresIn.empty()) {
      auto d = parseExpiry(o->expiresIn);
      if (!d.ok()) return d.error();
      lifetime = *d;
    }
    auto how = decideOutput(*f, o->showSecret,
                            "the secret of the new token is shown once, and no output was asked for; pass "
                            "--show-secret to print it on stdout, or --output json");
    if (!how.ok()) return how.error();
    // The repository is a route segment: refused before anything is sent.
    if (!o->repo.empty()) {
      if (base::Error err = repoArg(o->repo)) return err;
    }
    auto backend = f->Backend();
    if (!backend.ok()) return backend.error();
    std::optional<base::Time> expiry;
    // The expiry is an absolute time, counted from now; 30d becomes now plus 720h.
    if (lifetime) expiry = base::Time::Now().Add(*lifetime);
    // A deploy token returns here, so patScopeList is never run for it; --scope was already
    // refused above.
    if (!o->repo.empty()) return createDeployToken(*f, c.Context(), **backend, *o, *name, expiry, *how);
    // Scopes are only read for a personal access token. A scope error still comes before any
    // server call.
    auto scopes = patScopeList(o->scopes);
    if (!scopes.ok()) return scopes.error();
    // The deprecated scope is kept in the request; only a note is printed.
    if (std::find(scopes->begin(), scopes->end(), "scan:read") != scopes->end()) {
      if (base::Error err = note(*f, "scan:read is deprecated; repo:read now covers scan results\n")) return err;
    }
    return createAccessToken(*f, c.Context(), **backend, *scopes, *name, expiry, *how);
  };
  return cmd;
}

// --- rotate -----------------------------------------------------------------

// The deploy tokens of a repository, or none when listing fails.
std::vector<api::DeployToken> listDeployTokensQuietly(api::Backend& backend, const base::Context& ctx,
                                                      const std::string& repo, base::Error* failure) {
  // FullPages has no limit, so every deploy token of the repository is read.
  auto rows = base::Collect(backend.ListDeployTokens(ctx, repo, paging::FullPages()));
  // The failure is handed back so that the caller can mention it. An empty list then simply means
  // that no id was found.
  if (!rows.ok()) {
    *failure = rows.error();
    return {};
  }
  return std::move(*rows);
}

base::Error rotateDeployToken(cmdutil::Factory& f, const base::Context& ctx, api::Backend& backend,
                              const std::string& repo, const std::string& id, const secretOutput& how) {
  // The old secret stops working once this succeeds, which is why every later failure message says
  // so.
  auto rotated = backend.RotateDeployToken(ctx, repo, id);
  if (!rotated.ok()) return rotated.error();
  if (base::Error err = takeSecret(
          f, rotated->Token,
          base::Sprintf("the server answered the rotation of the deploy token %s of %q without a new token; the old "
                        "secret may no longer work, so find the token with `tav token list --repo %s` and create a "
                        "new one if needed",
                        id, repo, repo))) {
    return err;
  }
  std::string now_id = rotated->ID;
  base::Error list_failure;
  // When the server gives no id, the list is searched for the old id. If it is still there, the
  // token kept its id; otherwise now_id stays empty. For example, a server that keeps id 7 leaves
  // 7 in the list, so 7 is reported.
  if (now_id.empty()) {
    for (const auto& t : listDeployTokensQuietly(backend, ctx, repo, &list_failure)) {
      if (t.ID == id) {
        now_id = id;
        break;
      }
    }
  }
  std::string hint;
  if (!now_id.empty()) {
    if (base::Error err = note(f, base::Sprintf("Rotated the deploy token of %q; its id is %s. The old secret no "
                                                "longer works; the new one is shown once.\n",
                                                repo, clean(now_id)))) {
      return err;
    }
    hint = "the old secret no longer works, so rotate it again with `tav token rotate " + clean(now_id) + " --repo " +
           repo + "`";
  } else {
    std::string failed;
    // The listing error is added to the warning only when listing was tried and failed.
    if (list_failure) failed = " (listing the tokens failed: " + clean(list_failure.Message()) + ")";
    if (base::Error err = note(
            f, base::Sprintf("Rotated the deploy token %s of %q. The old secret no longer works; the new one is "
                             "shown once.\nwarning: the server did not say the id of the rotated token%s (Tavrin "
                             "Cloud gives it a new one); find it with `tav token list --repo %s` before revoking.\n",
                             id, repo, failed, repo))) {
      return err;
    }
    hint = "the old secret no longer works, so find the token with `tav token list --repo " + repo +
           "` and rotate it again";
  }
  // The username comes from the rotation answer, which may leave it empty, and the id is the one
  // found above.
  deployTokenResult result{now_id, rotated->Username, rotated->Token};
  return showSecret(f, ctx, how, result, rotated->Token, hint);
}

base::Error rotateAccessToken(cmdutil::Factory& f, const base::Context& ctx, api::Backend& backend,
                              const std::string& id, const secretOutput& how) {
  auto rotated = backend.RotateAccessToken(ctx, id);
  if (!rotated.ok()) return rotated.error();
  if (base::Error err = takeSecret(f, rotated->Token,
                                   "the server answered the token rotate without a token; the old secret no longer "
                                   "works, so run `tav token list` to find the token and create a new one if it is "
                                   "gone")) {
    return err;
  }
  // The new id from the server is printed, since later commands need it and the old id is gone.
  if (base::Error err = note(f, base::Sprintf("Rotated the personal access token %q; its new id is %s (scopes %s, "
                                              "expires %s). The old secret no longer works; the new one is shown "
                                              "once.\n",
                                              clean(rotated->Name), clean(rotated->ID), scopesText(rotated->Scopes),
                                              day(rotated->ExpirationDate)))) {
    return err;
  }
  // The hint names the new id, because a rotate with the old id would not find the token.
  std::string hint =
      "the old secret no longer works, so rotate it again with `tav token rotate " + clean(rotated->ID) + "`";
  return showSecret(f, ctx, how, *rotated, rotated->Token, hint);
}

std::unique_ptr<Command> newRotate(const std::shared_ptr<cmdutil::Factory>& f) {
  struct options {
    std::string repo;
    bool showSecret = false;
  };
  auto o = std::make_shared<options>();
  auto cmd = std::make_unique<Command>();
  cmd->Use = "rotate <token-id>";
  cmd->Short = "Replace the secret of a personal access token, or of a deploy token with --repo";
  cmd->Long =
      "Replace the secret of a personal access token, or with --repo of a deploy token of that\n"
      "repository, and show the new secret once. The old secret stops working at once.\n"
      "\n"
      "Without --repo the new personal access token keeps the name, scopes and expiry of the\n"
      "old one (an expired token comes back with 365 days from now) but has a new id, which\n"
      "tav prints and puts in the structured output. Rotating works with a login, a browser\n"
      "sign-in or a personal access token (also one in TAVRIN_TOKEN, ticket TVX-2440); a token\n"
      "whose scopes the credential in use does not cover is refused (403) and nothing changes.\n"
      "\n"
      "With --repo <name> a deploy token is rotated. The server answers only the new secret,\n"
      "so the structured output has an empty username (the username of the token does not\n"
      "change). Tavrin Cloud gives the token a new id while Tavrin OS keeps it; tav prints the\n"
      "id the token has now, or says that the server did not tell it.\n"
      "\n"
      "The new secret is shown once, as for `tav token create`: on stdout only with\n"
      "--show-secret or a structured --output (json, yaml or --jq). Without either tav\n"
      "rotates nothing.\n"
      "\n" +
      cmdutil::ConfirmationHelp("rotates nothing");
  cmd->Example =
      "  NEW=$(tav token rotate <token-id> --yes --show-secret)\n"
      "  tav token rotate <token-id> --repo libs --yes --output json --jq .token";
  cmd->Args = cmdutil::ExactArgs(1);
  cmd->Flags().StringVar(&o->repo, "repo", "",
                         "Rotate a deploy token of this repository (without it: a personal access token)");
  cmd->Flags().BoolVar(&o->showSecret, "show-secret", false,
                       "Print the new secret on stdout (once); implied by a structured --output");
  cmd->Run = [f, o](Command& c, const std::vector<std::string>& args) -> base::Error {
    // ExactArgs(1) guarantees that args[0] exists.
    const std::string& id = args[0];
    if (!o->repo.empty()) {
      if (base::Error err = repoArg(o->repo)) return err;
    }
    // The id becomes a route segment, so it is checked like the repository name.
    if (base::Error err = api::CheckSegment(id)) return err;
    // The output decision comes before the confirmation prompt, so an impossible rotation is
    // refused without asking.
    auto how = decideOutput(*f, o->showSecret,
                            "the new secret is shown once, and no output was asked for; pass --show-secret to print "
                            "it on stdout, or --output json");
    if (!how.ok()) return how.error();
    std::string question =
        o->repo.empty() ? base::Sprintf("Rotate the personal access token %s? The old secret stops working.", id)
                        : base::Sprintf("Rotate the deploy token %s of %q? The old secret stops working.", id, o->repo);
    // An error from Confirm stops the command before a backend is made, so nothing is rotated.
    if (base::Error err = f->Confirm(question)) return err;
    auto backend = f->Backend();
    if (!backend.ok()) return backend.error();
    if (o->repo.empty()) return rotateAccessToken(*f, c.Context(), **backend, id, *how);
    return rotateDeployToken(*f, c.Context(), **backend, o->repo, id, *how);
  };
  return cmd;
}

// --- revoke -----------------------------------------------------------------

std::unique_ptr<Command> newRevoke(const std::shared_ptr<cmdutil::Factory>& f) {
  // --repo is the only flag, so a shared string is captured instead of an options struct.
  auto repo = std::make_shared<std::string>();
  auto cmd = std::make_unique<Command>();
  cmd->Use = "revoke <token-id>";
  cmd->Short = "Revoke a personal access token, or a deploy token with --repo";
  cmd->Long =
      "Revoke a personal access token, or with --repo a deploy token of that repository. It is\n"
      "revoked at once and this cannot be undone: every client that uses the token stops\n"
      "working.\n"
      "\n" +
      cmdutil::ConfirmationHelp("revokes nothing") +
      "\n"
      "\n"
      "Revoking the personal access token that tav itself signs with makes the next tav\n"
      "command fail with exit code 4; log in again with `tav auth`.";
  cmd->Args = cmdutil::ExactArgs(1);
  cmd->Flags().StringVar(repo.get(), "repo", "",
                         "Revoke a deploy token of this repository (without it: a personal access token)");
  cmd->Run = [f, repo](Command& c, const std::vector<std::string>& args) -> base::Error {
    const std::string& id = args[0];
    // The renderer is resolved first, so a bad --output fails before the prompt.
    auto r = f->Renderer();
    if (!r.ok()) return r.error();
    if (!repo->empty()) {
      if (base::Error err = repoArg(*repo)) return err;
    }
    if (base::Error err = api::CheckSegment(id)) return err;
    // The same wording feeds the question and the final report.
    std::string what = repo->empty() ? base::Sprintf("personal access token %s", id)
                                     : base::Sprintf("deploy token %s of %q", id, *repo);
    if (base::Error err = f->Confirm(base::Sprintf("Revoke the %s? Clients that use it stop working.", what))) {
      return err;
    }
    auto backend = f->Backend();
    if (!backend.ok()) return backend.error();
    // A personal access token is revoked, and a deploy token is deleted through its repository
    // route.
    base::Error err = repo->empty() ? (*backend)->RevokeAccessToken(c.Context(), id)
                                    : (*backend)->DeleteDeployToken(c.Context(), *repo, id);
    if (err) return err;
    // ReportDone gets both the text line and the revokeResult record, id plus revoked true.
    return cmdutil::ReportDone(*f, c.Context(), *r, base::Sprintf("Revoked the %s.\n", what), revokeResult{id, true});
  };
  return cmd;
}

}  // namespace

// Builds the token group from its four subcommands in the order list, create, rotate, revoke, all
// sharing one factory.
std::unique_ptr<Command> New(const std::shared_ptr<cmdutil::Factory>& factory) {
  std::vector<std::unique_ptr<Command>> subs;
  subs.push_back(newList(factory));
  subs.push_back(newCreate(factory));
  subs.push_back(newRotate(factory));
  subs.push_back(newRevoke(factory));
  auto group = cmdutil::Group("token", "Manage personal access tokens and deploy tokens", std::move(subs));
  group->Long =
      "Manage the two kinds of token of the service.\n"
      "\n"
      "A personal access token is bound to you: it signs panel API calls (and tav itself) with\n"
      "the scopes given to it, whatever the repository. Every token command without --repo\n"
      "works on personal access tokens. Managing them works with the browser sign-in of\n"
      "`tav auth login` or with a personal access token (also one in TAVRIN_TOKEN) that holds\n"
      "the scopes involved.\n"
      "\n"
      "A deploy token is bound to one repository: a username and token pair for package\n"
      "clients to push or pull in that repository only; it cannot call the panel API. Every\n"
      "token command with --repo <name> works on the deploy tokens of that repository.\n"
      "\n"
      "A new secret is shown once, when it is created or rotated. tav prints it on stdout only\n"
      "when asked with --show-secret or a structured --output (json, yaml or --jq), and\n"
      "otherwise refuses to create the token so that the secret is not lost. A secret is never\n"
      "read from a flag, and a list never contains a secret.";
  return group;
}

}  // namespace tav::tokencmd
