#include "cmd/mcpcmd/mcpcmd.h"

#include "api/backend.h"
#include "auth/source.h"
#include "build/build.h"
#include "cmdutil/args.h"
#include "config/config.h"
#include "errs/errs.h"
#include "json/write.h"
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

struct credentialStatus {
  config::Resolved profile;
  auth::Token token;
};

// The profile and the credential that signs its requests.
base::Result<credentialStatus> status(const base::Context& ctx, const std::shared_ptr<cmdutil::Factory>& f) {
  auto profile = f->Resolved();
  if (!profile.ok()) {
    if (base::Is(profile.error(), config::ErrNoHost)) {
      return errs::Usagef(
          "no host is selected; start tav mcp with --hostname or TAVRIN_HOST (or add a profile with `tav profile add "
          "<host>`)");
    }
    return profile.error();
  }
  auto source = f->TokenSource(ctx);
  base::Result<auth::Token> token = source.ok() ? (*source)->Token(ctx) : base::Result<auth::Token>(source.error());
  if (!token.ok()) {
    if (base::Is(token.error(), auth::ErrNoCredentials)) {
      return errs::Authf("not logged in to %s; run `tav auth login` or set TAVRIN_TOKEN, then restart the MCP server",
                         profile->Host());
    }
    return token.error();
  }
  return credentialStatus{std::move(*profile), std::move(*token)};
}

mcpserver::Deps wire(const std::shared_ptr<cmdutil::Factory>& factory) {
  std::weak_ptr<cmdutil::Factory> weak = factory;
  mcpserver::Deps deps;
  deps.Whoami = [weak](const base::Context& ctx) -> base::Result<mcpserver::Identity> {
    auto f = weak.lock();
    if (!f) return cmdutil::ErrFactoryGone;
    auto st = status(ctx, f);
    if (!st.ok()) return st.error();
    auto backend = f->BackendForOwner("");
    if (!backend.ok()) return backend.error();
    auto panel = (*backend)->Whoami(ctx, st->token.Kind);
    if (!panel.ok()) return panel.error();
    mcpserver::Identity id = identity(st->profile.Host(), st->profile.Product, st->profile.APIURL, *panel,
                                      credentialType(st->token.Kind, st->token.Value.Reveal()));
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
  auto redactor = factory->IOStreams()->Redactor;
  deps.Redact = [redactor](std::string_view text) { return redactor ? redactor->Redact(text) : std::string(text); };
  return deps;
}

base::Error run(const base::Context& ctx, const std::shared_ptr<cmdutil::Factory>& f, const std::string& version,
                bool read_only) {
  auto ios = f->IOStreams();
  // The protocol keeps standard output; whatever is printed for people from
  // now on goes to standard error. Texts of the protocol are redacted one by
  // one before they are encoded, so the line itself goes out unchanged.
  std::shared_ptr<base::Writer> protocol_out = ios->RawOut();
  ios->Out = ios->ErrOut;
  ios->SetNoInput(true);
  f->UserAgentComment = "mcp";
  f->LongLived = true;
  f->ProbeGuard = true;
  platform::IgnoreBrokenPipes();

  mcpserver::Deps deps = wire(f);
  auto server = mcpserver::New(version, read_only ? mcpserver::Mode::kReadOnly : mcpserver::Mode::kGated, deps);
  base::Error err = server->Serve(ctx, *ios->In, protocol_out);
  if (!err || base::Is(err, base::ErrEOF) || ctx.Done()) return {};
  return base::Errorf("mcp server: %w", err);
}

// One row of the tool list; its JSON is the server's own form of the tool.
struct toolRow {
  mcpserver::ToolInfo Info;
};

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
    auto tools = mcpserver::Catalog(c.Context());
    if (!tools.ok()) return tools.error();
    std::vector<toolRow> rows;
    rows.reserve(tools->size());
    for (auto& t : *tools) rows.push_back(toolRow{std::move(t)});
    const std::vector<render::Column<toolRow>> columns = {
        {"TOOL", [](const toolRow& t) { return t.Info.Name; }},
        {"ACCESS",
         [](const toolRow& t) -> std::string {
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

std::string credentialType(const std::string& kind, const std::string& value) {
  switch (auth::ClassOf(kind, value)) {
    case errs::TokenClass::kUserToken: return "personal-access-token";
    case errs::TokenClass::kBrowserToken: return "browser-sign-in";
    case errs::TokenClass::kSession: return "session";
    default: return "access-token";
  }
}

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

std::unique_ptr<Command> New(const std::shared_ptr<cmdutil::Factory>& factory) {
  auto cmd = std::make_unique<Command>();
  cmd->Use = "mcp";
  cmd->Short = "Run a Model Context Protocol server over stdio for AI agents";
  cmd->Long = kLong;
  cmd->Args = cmdutil::NoArgs();
  auto read_only = std::make_shared<bool>(false);
  auto allow_writes = std::make_shared<bool>(false);
  cmd->Flags().BoolVar(read_only.get(), "read-only", false,
                       "Offer only the read tools, whatever the credential may do");
  cmd->Flags().BoolVar(allow_writes.get(), "allow-writes", false, "")->Hidden = true;
  (void)cmd->MarkFlagsMutuallyExclusive({"read-only", "allow-writes"});
  cmd->Run = [factory, read_only, allow_writes](Command& c, const std::vector<std::string>&) -> base::Error {
    if (*allow_writes) {
      (void)factory->IOStreams()->ErrOut->Write(
          "warning: --allow-writes is deprecated and changes nothing: the write tools are offered by the credential's "
          "permissions now; use --read-only to hide them\n");
    }
    return run(c.Context(), factory, build::Current().Version, *read_only);
  };
  cmd->AddCommand(newTools(factory));
  return cmd;
}

}  // namespace tav::mcpcmd
