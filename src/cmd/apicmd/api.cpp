// `tav api <endpoint>`: one signed request to the panel API of the profile,
// its answer printed as received or as structured output.
#include <optional>

#include "api/paging/paging.h"
#include "base/format.h"
#include "base/strings.h"
#include "cmd/apicmd/apicmd.h"
#include "cmd/apicmd/plan.h"
#include "cmdutil/args.h"
#include "cmdutil/profilehost.h"
#include "errs/errs.h"
#include "httpx/client.h"
#include "iostreams/iostreams.h"
#include "render/render.h"

namespace tav::apicmd {

using command::Command;

namespace {

// One item of a paged answer, kept exactly as the server wrote it.
struct rawItem {
  std::string Text;
};

// Copies the item's raw JSON text without interpreting it; runPaginated parses each text again
// with render::ParseJSON.
[[maybe_unused]] base::Error FromJSON(const json::Value& value, rawItem& out) {
  out.Text = std::string(value.Raw());
  return {};
}

// Sends the plan once; extra query members replace those of the same name.
// The answer's bytes, or the error.
base::Result<std::string> send(const base::Context& ctx, httpx::Client& client, const plan& p,
                               const base::url::Values& extra) {
  // Extra members replace by name. A plan query of page=3&q=x with extra page=0 ends up with
  // page=0 and keeps q=x.
  base::url::Values query = p.query;
  for (const auto& [name, values] : extra.map()) {
    query.Del(name);
    for (const auto& v : values) query.Add(name, v);
  }
  auto url = p.url(query);
  if (!url.ok()) return url.error();
  // A body is attached only when the plan has one.
  auto req = httpx::NewRequest(p.method, *url, p.hasBody ? httpx::RequestBody::Bytes(p.body) : httpx::RequestBody());
  if (!req.ok()) return req.error();
  // These defaults are set first. Each user header name is deleted and then re-added, so -H
  // 'Accept: ...' replaces the default Accept.
  req->Header.Set("Accept", "application/json");
  if (p.hasBody) req->Header.Set("Content-Type", "application/json");
  for (const auto& [name, values] : p.header) {
    req->Header.Del(name);
    for (const auto& v : values) req->Header.Add(name, v);
  }
  // Captured before the request is moved into Do, for the error messages below.
  std::string path = req->URL.EscapedPath();
  auto resp = client.Do(ctx, std::move(*req));
  if (!resp.ok()) return resp.error();
  // Whatever client.Error turns into an error is returned first. The status checks below only see
  // responses it let through.
  if (base::Error err = client.Error(*resp)) return err;
  int status = resp->StatusCode;
  // A 3xx response is reported, not followed, and its body is closed unread.
  if (status >= 300 && status <= 399) {
    resp->Close();
    return base::Errorf(
        "%s %s: the server answered with the redirect %d that tav api could not follow; tav api only talks to the "
        "profile's API host",
        p.method, path, status);
  }
  if (status < 200 || status > 299) {
    resp->Close();
    return base::Errorf("%s %s: unexpected HTTP status %d", p.method, path, status);
  }
  // Reading stops at kMaxRead bytes. The message gives the cap in MiB by shifting right by 20, so
  // a cap of 33554432 bytes prints as 32.
  auto body = resp->ReadAll(kMaxRead);
  if (!body.ok()) {
    if (base::IsKind<httpx::AnswerTooLargeError>(body.error())) {
      return base::Errorf("%s %s: the answer is larger than %d MiB", p.method, path, kMaxRead >> 20);
    }
    return base::Errorf("%s %s: reading the answer: %w", p.method, path, body.error());
  }
  return body;
}

// The answer as one JSON document through the renderer; nothing for an
// empty answer.
base::Error printJSON(const base::Context& ctx, const render::Renderer& r, const std::string& answer) {
  // A whitespace-only answer, such as an empty 204 body, prints nothing instead of failing to
  // parse.
  if (base::TrimSpace(answer).empty()) return {};
  auto value = render::ParseJSON(answer);
  if (!value.ok()) {
    return errs::Usagef(
        "the answer is not a single JSON document, so --output and --jq cannot be applied; leave them out to see it "
        "as received");
  }
  return r.WriteValue(ctx, *value);
}

// The answer as received; on a terminal JSON is re-indented and control
// characters become spaces.
base::Error printRaw(iostreams::IOStreams& ios, const std::string& answer) {
  // text.back() below needs a non-empty string, so an empty answer returns here.
  if (answer.empty()) return {};
  std::string text = answer;
  // Only on a terminal is valid JSON re-indented and control characters replaced. When piped, the
  // bytes pass through unchanged apart from a final newline added if missing.
  if (ios.IsStdoutTTY()) {
    auto value = render::ParseJSON(answer);
    if (value.ok()) text = render::EncodeJSON(*value, true);
    text = base::StripControlKeepLines(text);
  }
  if (text.back() != '\n') text.push_back('\n');
  return ios.Out->Write(text);
}

// Every page of a paged list, printed as one array; an endpoint that is not
// paged is printed as it is.
base::Error runPaginated(const base::Context& ctx, httpx::Client& client, const plan& p, const render::Renderer& r) {
  // items collects the rows of all pages. bytes sums the raw answer sizes, and the list is refused
  // once the total passes kMaxListBytes.
  std::vector<json::Node> items;
  size_t bytes = 0;
  for (int64_t page = 0;; ++page) {
    if (base::Error err = ctx.Err()) return err;
    // Pages are numbered from 0, so at most kMaxPages requests are made before a stalled error.
    if (page >= paging::kMaxPages) return errs::NewPaginationStalled(std::string(paging::kReasonMaxPages), page);
    paging::Request request{page, paging::kMaxPageSize, {}};
    auto answer = send(ctx, client, p, request.Values());
    if (!answer.ok()) return answer.error();
    bytes += answer->size();
    if (bytes > paging::kMaxListBytes) {
      return errs::NewPaginationStalled(std::string(paging::kReasonTooLarge), page);
    }
    // Only the first page is checked for a non-paged endpoint: a JSON object with no content
    // member, or a null one, such as {"name":"x"}, is rendered whole and the loop ends.
    if (page == 0) {
      std::string_view trimmed = base::TrimSpace(*answer);
      if (base::HasPrefix(trimmed, "{")) {
        auto doc = render::ParseJSON(trimmed);
        if (doc.ok() && doc->kind() == json::Node::Kind::kObject) {
          const json::Node* content = doc->Find("content");
          if (content == nullptr || content->IsNull()) return r.WriteValue(ctx, *doc);
        }
      }
    }
    auto got = paging::Decode<rawItem>(*answer);
    if (!got.ok()) return got.error();
    for (const rawItem& item : got->Rows) {
      auto value = render::ParseJSON(item.Text);
      if (!value.ok()) return value.error();
      items.push_back(std::move(*value));
    }
    // Stops when the page carries no paging metadata or announces no next page.
    if (!got->Meta || !got->Meta->HasNext()) break;
    // The server must echo the page number that was asked for. Answering 0 to a request for page 1
    // stops with a no-advance error instead of fetching the same page again.
    if (got->Meta->Number != page) {
      return errs::NewPaginationStalled(std::string(paging::kReasonNoAdvance), page);
    }
    // A page that announces a next page but has no rows is treated as stalled.
    if (got->Rows.empty()) return errs::NewPaginationStalled(std::string(paging::kReasonEmptyPage), page);
  }
  // The rows of all pages form one array, so one page and many pages print in the same shape.
  return r.WriteValue(ctx, json::Node::Array(std::move(items)));
}

base::Error run(cmdutil::Factory& f, Command& cmd, const std::string& endpoint_text, options o) {
  // The user's raw request is sent as written: no probe guard.
  f.ProbeGuard = false;
  const base::Context ctx = cmd.Context();
  auto ios = f.IOStreams();

  const std::string& output = f.Options.Output;
  const std::string& jq = f.Options.JQ;
  // Table output is refused before the profile or the network is touched.
  if (output == "table") {
    return errs::Usagef(
        "tav api has no table output: it prints the answer as received; use --output json or yaml, or --jq");
  }
  std::optional<render::Renderer> renderer;
  // A renderer exists for --output, --jq or --paginate. With --paginate alone the format is json;
  // with --jq and no --output, the empty output is passed along with the expression.
  if (!output.empty() || !jq.empty() || o.paginate) {
    auto r = render::New(ios, output.empty() && jq.empty() ? "json" : output, jq, 0);
    if (!r.ok()) return r.error();
    renderer = std::move(*r);
  }

  auto profile = f.Resolved();
  // A missing or unresolvable host is reported as a usage error.
  if (!profile.ok()) return cmdutil::NoHostAsUsage(profile.error());

  // Read from the flag set, so an explicit -X GET is told apart from the default method.
  o.methodGiven = cmd.Flags().Changed("method");
  inputs in;
  // Standard input is read only when the plan calls this function, through a reader bound to ctx
  // and capped by readCapped.
  in.Stdin = [ctx, ios]() {
    iostreams::InputWhile input(ctx, ios->In);
    return readCapped(input, "stdin");
  };
  in.File = readFile;
  auto p = buildPlan(endpoint_text, o, in, *profile);
  if (!p.ok()) return p.error();

  auto client = f.HTTPClient();
  if (!client.ok()) return client.error();

  base::Error err;
  if (o.paginate) {
    // The renderer is always set here, because --paginate alone creates one above.
    err = runPaginated(ctx, **client, *p, *renderer);
  } else {
    auto answer = send(ctx, **client, *p, {});
    if (!answer.ok()) {
      err = answer.error();
    } else {
      // A successful single request returns directly. Only errors receive the unknown-route hint
      // below.
      return renderer ? printJSON(ctx, *renderer, *answer) : printRaw(*ios, *answer);
    }
  }
  if (err) return errs::WithUnknownRouteHint(err, base::Time::Now());
  return {};
}

}  // namespace

std::unique_ptr<Command> New(const std::shared_ptr<cmdutil::Factory>& factory) {
  // The flags write into *o, and Run passes a copy to run, so run's change to methodGiven never
  // carries over into the shared options.
  auto o = std::make_shared<options>();
  auto cmd = std::make_unique<Command>();
  cmd->Use = "api <endpoint>";
  cmd->Short = "Make an authenticated request to the panel API of the profile";
  cmd->Long =
      "Make an authenticated request to the panel API of the profile. The request is signed\n"
      "with the credential of the profile (see `tav auth status`); no token is ever passed\n"
      "on the command line.\n"
      "\n"
      "For scripts, AI agents and routes that have no command of their own. The wire\n"
      "protocols of the package formats are not part of the panel API: use setup, push and\n"
      "download for them.\n"
      "\n"
      "The endpoint is a path on the API host of the profile, such as /api/repos; a full URL\n"
      "is refused. Choose the server with --hostname or --api-url.\n"
      "\n"
      "Placeholders: {owner} is the owner segment of a Tavrin Cloud profile; on Tavrin OS\n"
      "and on a Tavrin Cloud custom domain it is nothing and the segment is dropped, so one\n"
      "command works on every edition. {repo} is the value of --repo.\n"
      "\n"
      "The method is GET, or POST when fields or --input are given; -X chooses another\n"
      "(GET, POST, PUT, PATCH, DELETE or HEAD). With GET and HEAD the fields go into the\n"
      "query; otherwise they are sent as one JSON object. -f adds a text field; -F adds a\n"
      "typed one: true, false, null and integers become JSON values, @file the content of a\n"
      "file and @- standard input, anything else is a text. Field keys are flat; --input\n"
      "sends a file (- for standard input) as the body, for nested documents.\n"
      "\n"
      "The answer is printed as received, unless --output json|yaml or --jq parse it as\n"
      "JSON. --paginate reads every page (page and size are set by tav, 100 per page) and\n"
      "prints one JSON array; an endpoint that is not paged is printed as it is, and paging\n"
      "stops with an error when announced pages never arrive.\n"
      "\n"
      "Errors are the server's problem details (exit 1; exit 4 when the credential is\n"
      "missing or rejected).";
  cmd->Example =
      "  tav api /api/repos --paginate --jq '.[].name'\n"
      "  tav api /api/repos/{owner}/{repo}/settings --repo my-repo\n"
      "  tav api -X DELETE /api/repos/{owner}/old-repo\n"
      "  tav api /api/repos -f name=demo -f type=MAVEN\n"
      "  tav api /api/repos --input repo.json -H 'Accept: application/json'";
  // Exactly one argument, the endpoint, which Run reads as args[0].
  cmd->Args = cmdutil::ExactArgs(1);
  command::FlagSet& fs = cmd->Flags();
  fs.StringVarP(&o->method, "method", 'X', "",
                "HTTP method (GET, POST, PUT, PATCH, DELETE or HEAD; default GET, POST with fields or --input)");
  fs.StringArrayVarP(&o->rawFields, "raw-field", 'f', {}, "Add a string field key=value");
  fs.StringArrayVarP(&o->fields, "field", 'F', {},
                     "Add a typed field key=value (true, false, null, integers, @file, @- for stdin)");
  fs.StringArrayVarP(&o->headers, "header", 'H', {},
                     "Add a request header \"Name: value\" (Authorization cannot be set)");
  fs.StringVar(&o->input, "input", "", "Send the content of this file (- for stdin) as the request body");
  fs.BoolVar(&o->paginate, "paginate", false, "Read all pages of a paged list and print one array");
  fs.StringVar(&o->repo, "repo", "", "Repository name for the {repo} placeholder");
  cmd->Run = [factory, o](Command& c, const std::vector<std::string>& args) -> base::Error {
    return run(*factory, c, args[0], *o);
  };
  return cmd;
}

}  // namespace tav::apicmd
