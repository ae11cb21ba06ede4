// tav push nuget: the package's identity from its .nuspec, the publish
// address from the service index, and one multipart PUT that streams the
// file between a small prefix and suffix.
#include "base/format.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/url.h"
#include "download/get.h"
#include "errs/errs.h"
#include "format/nuget/nuget.h"
#include "format/nuget/transfer.h"
#include "format/pushkit/pushkit.h"
#include "format/transfer.h"
#include "httpx/client.h"
#include "httpx/redact.h"
#include "version/nuget.h"

namespace tav::nuget {
namespace {

// The same GET as the download's, with the Basic credential from the first
// request and the Accept header of a NuGet client.
base::Result<serviceIndex> fetchIndexForPush(const base::Context& ctx, httpx::Transport& http,
                                             const std::string& repo_url, const std::string& authorization) {
  std::string address = repo_url + "/v3/index.json";
  auto u = base::url::Parse(address);
  if (!u.ok()) return base::Errorf("building the service index request: %w", u.error());
  auto fail = [&](const base::Error& err) {
    return base::Errorf("reading the service index %s: %w", httpx::RedactText(address), err);
  };
  auto resp = download::SendGet(
      ctx, http,
      {.URL = *u, .RepoURL = repo_url, .Authorization = authorization, .Header = {{"Accept", "application/json"}}});
  if (!resp.ok()) return fail(resp.error());
  if (resp->StatusCode >= 400) return fail(http.Error(*resp));
  auto body = resp->ReadAll(kMaxServiceIndex);
  if (!body.ok()) return fail(body.error());
  return parseServiceIndex(*body, address);
}

// A refusal made only of field errors says why in its detail.
base::Error liftMessage(base::Error err) {
  auto api = errs::AsAPIError(err);
  if (!api || !api->Title.empty() || !api->Detail.empty()) return err;
  std::vector<std::string> messages;
  for (const errs::FieldError& f : api->Fields) {
    if (!f.Message.empty()) messages.push_back(f.Message);
  }
  if (!messages.empty()) api->Detail = base::Join(messages, "; ");
  return err;
}

}  // namespace

base::Result<format::PushResult> Format::Push(const base::Context& ctx, const format::PushRequest& req) const {
  auto id = readIdentity(ctx, req.Path);
  if (!id.ok()) return id.error();
  auto ver = version::NormalizeNuGet(id->Version);
  if (!ver.ok()) {
    return errs::Usagef("the .nuspec of %q has an invalid version: %v", req.Path, ver.error());
  }
  auto frame = pushkit::NewFormFrame(
      {}, {.Field = "package", .FileName = base::BaseName(req.Path), .ContentType = "application/octet-stream"});
  if (!frame.ok()) return frame.error();
  if (!req.Target.HTTP) return base::Errorf("push has no HTTP client (internal error)");
  auto index = fetchIndexForPush(ctx, *req.Target.HTTP, req.Target.RepoURL, req.Target.Credential.BasicHeader());
  if (!index.ok()) return index.error();
  auto publish = index->find("PackagePublish", "2.0.0");
  if (!publish.ok()) return publish.error();
  auto u = base::url::Parse(*publish);
  if (!u.ok()) return base::Errorf("the publish address is not valid: %w", u.error());
  pushkit::Upload up;
  up.Target = req.Target;
  up.Target.RepoURL = u->scheme + "://" + u->host;
  up.Method = "PUT";
  up.Path = u->EscapedPath();
  if (up.Path.empty() || up.Path.back() != '/') up.Path += "/";
  if (!u->raw_query.empty() || u->force_query) up.Path += "?" + u->raw_query;
  up.File = req.Path;
  up.Prefix = frame->Prefix;
  up.Suffix = frame->Suffix;
  up.Headers = {{"Content-Type", frame->ContentType}};
  auto sent = pushkit::Send(ctx, std::move(up));
  if (!sent.ok()) return liftMessage(sent.error());
  format::PushResult result;
  result.Artifacts.push_back({NormalizeID(id->ID), *ver, req.Path});
  return result;
}

}  // namespace tav::nuget
