/*
 * Builds `tav mcp`, which checks the profile and credential, wires factory-backed callbacks into
 * mcpserver's Deps, and serves the protocol over standard input and output after sending all human
 * output to standard error. The callbacks hold only a weak pointer to the factory and return
 * ErrFactoryGone once it is gone. PreviewClientSetup turns a format, repository and scope request
 * into a preview of client configuration files. When the format cannot read the token from the
 * environment, the preview falls back to a token placeholder embedded in the files. `tav mcp
 * tools` prints the tool catalog and sends no request.
 */
#include "cmd/mcpcmd/mcpcmd.h"

#include "api/backend.h"
#include "api/repotypes.h"
#include "auth/source.h"
#include "base/strings.h"
#include "build/build.h"
#include "cmdutil/args.h"
#include "cmdutil/profilehost.h"
#include "config/config.h"
#include "errs/errs.h"
#include "format/apply.h"
#include "format/setup.h"
#include "json/write.h"
#include "platform/env.h"
#include "platform/pipes.h"
#include "render/render.h"

namespace tav::mcpcmd {

using command::Command;

namespace {

constexpr const char* kLong =
    "Run a Model Context Protocol (MCP) server on standard input and output, so that\n"
    "an AI agent's client can use the registry through tav. The client starts the\n"
    "process itself: configure it to run `tav mcp`, and choose the profile with\n"
    "--hostname or TAVRIN_HOST.\n"
    "\n"
    "Every request is signed with that profile's credential: TAVRIN_TOKEN when it is\n"
    "set, else the credential stored by `tav auth login`.\n"
    "\n"
    "Standard output carries the protocol only: nothing else is printed there, there\n"
    "are no prompts, and standard input is read only for protocol messages. Messages\n"
    "for a person go to standard error. The server ends when the client closes\n"
    "standard input.\n"
    "\n"
    "The tools that change the registry are offered only while the credential may\n"
    "use them: a login session all of them; an access token needs repo:write for\n"
    "trigger_scan and repo:manage for every other one; a repo:read token gets only\n"
    "the read tools. The server checks the credential again while it runs and tells\n"
    "the client when the list changes. --read-only hides every such tool.\n"
    "\n"
    "The seven tools whose changes can be undone are plain write tools; every other\n"
    "one is annotated destructive and repeats its target in a confirm argument. The\n"
    "collaborator, webhook and proxy-upstream tools work on Tavrin Cloud only.\n"
    "\n"
    "A secret that a tool creates (create_deploy_token, rotate_deploy_token,\n"
    "create_access_token, rotate_access_token, create_webhook and\n"
    "rotate_webhook_secret) enters the conversation and the client's transcript; a\n"
    "personal access token created this way keeps working after the conversation.\n"
    "\n"
    "`tav mcp tools` lists the tools; the reference page \"MCP tools\" describes them.\n"
    "\n"
    "Requests carry \"mcp\" in their user agent.";

constexpr const char* kToolsLong =
    "List the tools of tav mcp: name, whether it reads, writes or destroys (with\n"
    "the token scope such a tool needs; a login session may use every one), and\n"
    "its title. --output json adds the description and the arguments of each\n"
    "tool (name, type, required, description), as a client sees them in tools/list.\n"
    "\n"
    "It sends no request and needs no profile.";

// Holds the resolved profile and the token together, so callers can use both the host and the
// token kind from one lookup.
struct credentialStatus {
  config::Resolved profile;
  auth::Token token;
};

// The profile and the credential that signs its requests.
base::Result<credentialStatus> status(const base::Context& ctx, const std::shared_ptr<cmdutil::Factory>& f) {
  // A missing host becomes a usage error with a hint on choosing one.
  auto profile = f->Resolved();
  if (!profile.ok()) return cmdutil::NoHostAsUsage(profile.error(), "start tav mcp with --hostname or TAVRIN_HOST");
  auto source = f->TokenSource(ctx);
  // A failure to build the token source is carried into the token result, so one error branch
  // below handles both failures.
  base::Result<auth::Token> token = source.ok() ? (*source)->Token(ctx) : base::Result<auth::Token>(source.error());
  if (!token.ok()) {
    // Only the no-credentials case is reworded, and it names the host and the restart. Any other
    // token error is passed through unchanged.
    if (base::Is(token.error(), auth::ErrNoCredentials)) {
      return errs::Authf("not logged in to %s; run `tav auth login` or set TAVRIN_TOKEN, then restart the MCP server",
                         profile->Host());
    }
    return token.error();
  }
  return credentialStatus{std::move(*profile), std::move(*token)};
}

using auth::kTokenEnv;
// The placeholder appears in previews in place of the real token, which never enters a preview.
constexpr const char* kTokenPlaceholder = "<TAVRIN_TOKEN>";

// The user name of the credential, for clients that sign in with user name
// and token.
base::Result<std::string> accountName(const base::Context& ctx, const std::shared_ptr<cmdutil::Factory>& f) {
  // status runs first, so a missing credential gives its own message before any request. The
  // account name then comes from Whoami for the token's kind. An empty name is an error because
  // the client needs it as its user name.
  auto st = status(ctx, f);
  if (!st.ok()) return st.error();
  auto backend = f->Backend();
  if (!backend.ok()) return backend.error();
  auto who = (*backend)->Whoami(ctx, st->token.Kind);
  if (!who.ok()) return base::Errorf("finding the account name of the credential: %w", who.error());
  if (who->Username.empty()) {
    return base::Errorf(
        "the server did not tell the account name of the credential; the client needs it as the user name");
  }
  return who->Username;
}

}  // namespace

base::Result<mcpserver::ClientSetup> PreviewClientSetup(const base::Context& ctx,
                                                        const std::shared_ptr<cmdutil::Factory>& f,
                                                        const format::Registry& registry, const SetupEnv& env,
                                                        const mcpserver::ClientSetupRequest& req) {
  // The lookup also matches ref aliases, but the name is replaced only when it equals the Alias or
  // RefAlias exactly. Any other spelling is looked up in the registry as given.
  std::string name = base::ToLower(req.Format);
  // Another spelling of a format ("mvn", "golang"), written exactly, stands for its name.
  if (const api::RepoTypeInfo* row = api::RepoTypeByName(name, /*ref_alias=*/true);
      row != nullptr && (name == row->Alias || name == row->RefAlias)) {
    name = row->Name;
  }
  // Both a format missing from the registry and a format without the Setuper capability end in the
  // same usage error, which lists every registered name.
  std::shared_ptr<format::Format> fmt = registry.Get(name);
  std::shared_ptr<format::Setuper> setuper = fmt ? format::Capability<format::Setuper>(fmt) : nullptr;
  if (!setuper) {
    return errs::Usagef("invalid argument format: %q has no client setup; use one of %s", req.Format,
                        base::Join(registry.Names(), ", "));
  }
  // From here on, name is the format's own canonical name, whatever alias was passed in.
  name = fmt->Name();
  // A value such as "team/app" is rejected, because the owner has its own argument.
  if (req.Repo.empty() || req.Repo.find('/') != std::string::npos) {
    return errs::Usagef(
        "invalid argument repo: give the repository name only; on Tavrin Cloud pass the owner as owner");
  }
  // An empty scope means the user scope.
  auto scope = format::ParseScope(req.Scope.empty() ? std::string(format::kScopeUser) : req.Scope);
  if (!scope.ok()) return scope.error();
  format::Traits traits = fmt->Traits();
  auto target = format::CheckScope(name, *scope, traits);
  if (!target.ok()) return target.error();
  // CheckToken is asked whether the token can stay out of the file for this target. A non-null
  // error from it means it cannot, so the preview starts with the token embedded.
  bool embed = static_cast<bool>(format::CheckToken(name, *target, false, traits));
  auto profile = f->ResolvedWithOwner();
  if (!profile.ok()) return profile.error();
  auto backend = f->BackendForOwner(req.Owner);
  if (!backend.ok()) return backend.error();
  // The repository is fetched only to prove that it exists and is visible. A 404 is reworded,
  // because it cannot tell a missing repository from one this credential cannot see.
  if (auto repo = (*backend)->GetRepo(ctx, req.Repo); !repo.ok()) {
    auto api = errs::AsAPIError(repo.error());
    if (api && api->Status == 404) {
      return base::Errorf("the repository %q was not found on %s, or this credential cannot see it: %w", req.Repo,
                          profile->Host(), repo.error());
    }
    return repo.error();
  }
  format::SetupInput in;
  in.Scope = *scope;
  in.Repo = req.Repo;
  in.RegistryURL = profile->RegistryURL;
  in.Owner = req.Owner;
  // A request without an owner falls back to the profile's owner, if the profile has one.
  if (in.Owner.empty() && profile->Owner) in.Owner = *profile->Owner;
  in.TokenEnv = kTokenEnv;
  auto modes = format::Capability<format::ModeSetuper>(fmt);
  if (modes) in.Mode = modes->SetupModes().Default;
  // User scope needs the home directory and project scope needs the working directory. Hooks in
  // env, when set, replace the platform lookups.
  if (*scope == format::kScopeUser) {
    auto home = env.Home ? env.Home() : platform::UserHomeDir();
    if (!home.ok()) return base::Errorf("finding the home directory: %w; use scope project", home.error());
    in.Home = *home;
  } else {
    auto wd = env.Getwd ? env.Getwd() : platform::Getwd();
    if (!wd.ok()) return base::Errorf("finding the working directory: %w", wd.error());
    in.WorkDir = *wd;
  }
  // Each attempt works on its own copy of in, so a retry starts clean. The account name is
  // fetched, which costs a Whoami request, only when the format puts the token in a basic-auth
  // password and the user name must be written out.
  auto preview = [&](bool embedded) -> base::Result<format::SetupPreview> {
    format::SetupInput with = in;
    with.EmbedToken = embedded;
    if (embedded) with.Token = kTokenPlaceholder;
    if (traits.TokenInBasicPassword && (embedded || traits.UsernameInFile)) {
      auto user = accountName(ctx, f);
      if (!user.ok()) return user.error();
      with.Username = *user;
    }
    return format::PreviewSetup(ctx, *fmt, *setuper, with);
  };
  auto got = preview(embed);
  // Only a usage error from a non-embedded attempt triggers the retry with the token embedded. Any
  // other error, or an error from the embedded attempt, is returned.
  if (!got.ok() && !embed && base::IsKind<errs::UsageError>(got.error())) {
    embed = true;
    got = preview(true);
  }
  if (!got.ok()) return got.error();
  mcpserver::ClientSetup out;
  out.Format = name;
  out.Repo = req.Repo;
  out.Scope = *scope;
  out.TokenEnv = kTokenEnv;
  for (auto& file : got->Files) out.Files.push_back({std::move(file.Path), std::move(file.Content)});
  out.Commands = std::move(got->Commands);
  out.Manual = std::move(got->Manual);
  // An embedded setup reports the placeholder and adds a note that tells the user how to write the
  // real token and what that exposes.
  if (embed) {
    out.TokenPlaceholder = kTokenPlaceholder;
    out.Manual.push_back(base::Sprintf(
        "The %s client cannot read the token from the environment, so this setup puts the token itself into its "
        "configuration; this preview shows %s (or <redacted>, where it is encoded) in its place. Run `tav %s setup "
        "--repo %s --embed-token` to write it; anyone who can read that file can use the token.",
        name, kTokenPlaceholder, name, req.Repo));
  }
  return out;
}

namespace {

// The callbacks capture a weak_ptr, so the server does not keep the factory alive. Each call locks
// it first and fails with ErrFactoryGone if it has been released.
mcpserver::Deps wire(const std::shared_ptr<cmdutil::Factory>& factory, const format::Registry* registry) {
  std::weak_ptr<cmdutil::Factory> weak = factory;
  mcpserver::Deps deps;
  deps.Whoami = [weak](const base::Context& ctx) -> base::Result<mcpserver::Identity> {
    auto f = weak.lock();
    if (!f) return cmdutil::ErrFactoryGone;
    auto st = status(ctx, f);
    if (!st.ok()) return st.error();
    auto backend = f->BackendForOwner("");
    if (!backend.ok()) return backend.error();
    // The empty owner selects the profile's default backend for the identity check.
    auto panel = (*backend)->Whoami(ctx, st->token.Kind);
    if (!panel.ok()) return panel.error();
    mcpserver::Identity id = identity(st->profile.Host(), st->profile.Product, st->profile.APIURL, *panel,
                                      credentialType(st->token.Kind, st->token.Value.Reveal()));
    // Only for sessions: if the server gives no expiry but the local token has a non-zero one, the
    // local expiry is reported.
    if (st->token.Kind == api::kCredentialKindSession && !id.ExpiresAt && st->token.ExpiresAt != base::Time()) {
      id.ExpiresAt = st->token.ExpiresAt;
    }
    return id;
  };
  deps.Backend = [weak](const base::Context&, const std::string& owner) -> base::Result<std::shared_ptr<api::Backend>> {
    auto f = weak.lock();
    if (!f) return cmdutil::ErrFactoryGone;
    return f->BackendForOwner(owner);
  };
  deps.CredentialKind = [weak](const base::Context& ctx) -> base::Result<api::CredentialKind> {
    auto f = weak.lock();
    if (!f) return cmdutil::ErrFactoryGone;
    auto st = status(ctx, f);
    if (!st.ok()) return st.error();
    return st->token.Kind;
  };
  // Client setup is offered only when a format registry exists. It passes an empty SetupEnv, so
  // real home and working directories are used.
  if (registry) {
    deps.ClientSetup = [weak, registry](
                           const base::Context& ctx,
                           const mcpserver::ClientSetupRequest& req) -> base::Result<mcpserver::ClientSetup> {
      auto f = weak.lock();
      if (!f) return cmdutil::ErrFactoryGone;
      return PreviewClientSetup(ctx, f, *registry, {}, req);
    };
  }
  // The redactor is read once at wiring time. With none, text goes back unchanged.
  auto redactor = factory->IOStreams()->Redactor;
  deps.Redact = [redactor](std::string_view text) { return redactor ? redactor->Redact(text) : std::string(text); };
  return deps;
}

base::Error run(const base::Context& ctx, const std::shared_ptr<cmdutil::Factory>& f, const format::Registry* registry,
                const std::string& version, bool read_only) {
  auto ios = f->IOStreams();
  // The protocol keeps standard output; whatever is printed for people from
  // now on goes to standard error. Texts of the protocol are redacted one by
  // one before they are encoded, so the line itself goes out unchanged.
  std::shared_ptr<base::Writer> protocol_out = ios->RawOut();
  ios->Out = ios->ErrOut;
  // Input is turned off for prompts, so no confirmation can read from the protocol stream.
  ios->SetNoInput(true);
  f->UserAgentComment = "mcp";
  f->LongLived = true;
  f->ProbeGuard = true;
  platform::IgnoreBrokenPipes();

  mcpserver::Deps deps = wire(f, registry);
  // read_only picks kReadOnly; otherwise kGated lets the server offer write tools according to the
  // credential.
  auto server = mcpserver::New(version, read_only ? mcpserver::Mode::kReadOnly : mcpserver::Mode::kGated, deps);
  base::Error err = server->Serve(ctx, *ios->In, protocol_out);
  // A nil error, end of input or a finished context all count as a normal stop. Any other error is
  // wrapped.
  if (!err || base::Is(err, base::ErrEOF) || ctx.Done()) return {};
  return base::Errorf("mcp server: %w", err);
}

// One row of the tool list; its JSON is the server's own form of the tool.
struct toolRow {
  // The tool keeps the catalog's own form, so the JSON matches what a client sees.
  mcpserver::ToolInfo Info;
};

// The server's own JSON for the tool is written as raw text, so `--output json` shows exactly the
// tools/list form.
void WriteJSON(json::Writer& w, const toolRow& row) { w.Raw(mcpserver::ToolInfoJSON(row.Info)); }

std::unique_ptr<Command> newTools(const std::shared_ptr<cmdutil::Factory>& factory) {
  auto cmd = std::make_unique<Command>();
  cmd->Use = "tools";
  cmd->Short = "List the tools the MCP server offers";
  cmd->Long = kToolsLong;
  cmd->Args = cmdutil::NoArgs();
  cmd->Run = [factory](Command& c, const std::vector<std::string>&) -> base::Error {
    auto r = factory->Renderer();
    if (!r.ok()) return r.error();
    // The catalog comes from the server library alone, so no profile or credential is needed.
    auto tools = mcpserver::Catalog(c.Context());
    if (!tools.ok()) return tools.error();
    std::vector<toolRow> rows;
    rows.reserve(tools->size());
    for (auto& t : *tools) rows.push_back(toolRow{std::move(t)});
    const std::vector<render::Column<toolRow>> columns = {
        {"TOOL", [](const toolRow& t) { return t.Info.Name; }},
        {"ACCESS",
         [](const toolRow& t) -> std::string {
           // Non-write tools show "read". A write tool shows its kind and scope, for example
           // "destructive (repo:manage)".
           if (!t.Info.Write) return "read";
           std::string kind = t.Info.Destructive ? "destructive" : "write";
           return kind + " (" + t.Info.Scope + ")";
         }},
        {"TITLE", [](const toolRow& t) { return t.Info.Title; }},
    };
    return render::Print(c.Context(), *r, rows, columns);
  };
  return cmd;
}

}  // namespace

// Any class not listed, including unknown values, is reported as "access-token".
std::string credentialType(const std::string& kind, const std::string& value) {
  switch (auth::ClassOf(kind, value)) {
    case errs::TokenClass::kUserToken: return "personal-access-token";
    case errs::TokenClass::kBrowserToken: return "browser-sign-in";
    case errs::TokenClass::kSession: return "session";
    default: return "access-token";
  }
}

// Builds the reply from the host details passed in plus the account fields of the server's
// identity. The credential type is given by the caller.
mcpserver::Identity identity(const std::string& host, const std::string& product, const std::string& api_url,
                             const api::Identity& panel, const std::string& credential_type) {
  mcpserver::Identity id;
  id.Host = host;
  id.Product = product;
  id.APIURL = api_url;
  id.Username = panel.Username;
  id.CredentialType = credential_type;
  id.TokenName = panel.TokenName;
  id.Scopes = panel.Scopes;
  id.ExpiresAt = panel.ExpiresAt;
  id.HighImpact = panel.HighImpact;
  return id;
}

std::unique_ptr<Command> New(const std::shared_ptr<cmdutil::Factory>& factory, const format::Registry* registry) {
  auto cmd = std::make_unique<Command>();
  cmd->Use = "mcp";
  cmd->Short = "Run a Model Context Protocol server over stdio for AI agents";
  cmd->Long = kLong;
  cmd->Args = cmdutil::NoArgs();
  auto read_only = std::make_shared<bool>(false);
  // allow_writes is kept only so that old invocations still parse. It is hidden and cannot be
  // combined with --read-only.
  auto allow_writes = std::make_shared<bool>(false);
  cmd->Flags().BoolVar(read_only.get(), "read-only", false,
                       "Offer only the read tools, whatever the credential may do");
  cmd->Flags().BoolVar(allow_writes.get(), "allow-writes", false, "")->Hidden = true;
  (void)cmd->MarkFlagsMutuallyExclusive({"read-only", "allow-writes"});
  cmd->Run = [factory, registry, read_only, allow_writes](Command& c, const std::vector<std::string>&) -> base::Error {
    // The warning's write result is ignored, and the server starts either way; the flag has no
    // other effect.
    if (*allow_writes) {
      (void)factory->IOStreams()->ErrOut->Write(
          "warning: --allow-writes is deprecated and changes nothing: the write tools are offered by the credential's "
          "permissions now; use --read-only to hide them\n");
    }
    // The version from the build is handed to the server, and the read-only choice is fixed for
    // the whole run.
    return run(c.Context(), factory, registry, build::Current().Version, *read_only);
  };
  cmd->AddCommand(newTools(factory));
  return cmd;
}

}  // namespace tav::mcpcmd
