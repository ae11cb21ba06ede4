/*
 * Implements the panel API client. Every operation's request goes through Call. Call may point a
 * read at an owner learnt earlier, hands the request to Send for the HTTP exchange and, after a
 * 404 repoNotFound answer, asks RetryOwner whether to resend it once. The shared OwnerLookup cache
 * is filled only by ResolveRepoOwner. That method runs LookupOwner's repository search on a copy
 * of the client without the cache, so the search's own list requests are never rewritten or
 * resent. Edition hands the shared panel code its hooks, and its Call hook leads back into Call.
 */
#include "api/cloudapi/client.h"

#include <algorithm>

#include "api/cloudapi/internal.h"
#include "api/segments.h"
#include "base/format.h"
#include "base/io.h"
#include "base/path.h"
#include "base/strings.h"
#include "errs/errs.h"

namespace tav::cloudapi {
namespace {

// A repository search that matches this many repositories is too broad to
// be trusted: the walk gives up at this row.
constexpr int kLookupRowLimit = 500;

// Only GET and HEAD count as reads. Only reads are rewritten to a learnt owner or resent under a
// found one; every other method is handled as a write.
bool IsRead(std::string_view method) { return method == "GET" || method == "HEAD"; }

// Gives raw in its parsed String form with trailing slashes trimmed, so that api_ + path never
// holds a double slash. Every refusal is a usage error that names the field.
base::Result<std::string> CheckBase(std::string_view name, const std::string& raw) {
  if (raw.empty()) {
    return errs::Usagef(
        "the %s of this Tavrin Cloud profile is not set; Cloud serves the API and the registry on different hosts, so "
        "set it in hosts.yml or with the matching flag",
        name);
  }
  auto u = base::url::Parse(raw);
  if (!u.ok() || (u->scheme != "http" && u->scheme != "https") || u->host.empty() || u->user.has_value() ||
      !u->raw_query.empty() || u->force_query || !u->fragment.empty()) {
    return errs::Usagef("the %s of this Tavrin Cloud profile is not an http or https URL without credentials", name);
  }
  return std::string(base::TrimTrailingSlashes(u->String()));
}

// Where a route keeps the owner: part 2 of api/repos/{owner}/{repo}/...,
// part 3 of api/{kind}/{plural}/{owner}/{repo}/... (package and signing
// routes). Only a route under the default owner with a repository part has
// a slot.
struct OwnerSlot {
  // The route split on "/" after one leading "/" is dropped; each part keeps its escaping.
  std::vector<std::string> parts;
  // Position of the owner segment in parts: 2 for repos routes, 3 otherwise.
  std::size_t index = 0;
  // The repository segment, unescaped.
  std::string repo;
};

// Example: "/api/repos/me/libs/settings" with owner "me" gives parts [api, repos, me, libs,
// settings], index 2 and repo "libs". "/api/npm/scopes/me/web/..." gives index 3. A route under
// any other owner, an empty default owner, or a repository segment that fails to unescape gives no
// slot.
std::optional<OwnerSlot> FindOwnerSlot(const std::string& path, const std::string& owner) {
  if (owner.empty()) return std::nullopt;
  std::string_view rest = path;
  if (base::HasPrefix(rest, "/")) rest.remove_prefix(1);
  OwnerSlot slot;
  slot.parts = base::Split(rest, "/");
  // Any second part other than "repos" puts the owner one segment deeper.
  if (slot.parts.size() < 3 || slot.parts[0] != "api") return std::nullopt;
  slot.index = slot.parts[1] == "repos" ? 2 : 3;
  // Both the owner and the repository segment must be present.
  if (slot.parts.size() <= slot.index + 1) return std::nullopt;
  // Compared in escaped form, because the route holds the owner as an escaped segment.
  if (slot.parts[slot.index] != base::url::PathEscape(owner)) return std::nullopt;
  auto repo = base::url::PathUnescape(slot.parts[slot.index + 1]);
  if (!repo.ok()) return std::nullopt;
  slot.repo = *repo;
  return slot;
}

// Only the owner segment changes; every other part goes back as it was split, so the rest of the
// route keeps its escaping. The result always starts with "/".
std::string Reroute(OwnerSlot slot, const std::string& owner) {
  slot.parts[slot.index] = base::url::PathEscape(owner);
  return "/" + base::Join(slot.parts, "/");
}

// Only this exact pair starts the owner retry; a 404 with another code, such as notFound, is
// reported as it is.
bool IsRepoNotFound(const base::Error& err) {
  auto api = errs::AsAPIError(err);
  return api && api->Status == 404 && api->Code == "repoNotFound";
}

}  // namespace

// Every answer-decoding failure reported through Edition's AnswerDecodeFailure and
// SecretAnswerFailure hooks gets this wording.
base::Error NotExpectedJSON(const base::Error& err) {
  return base::Errorf("the server's answer is not the expected JSON (is this a Tavrin Cloud host?): %w", err);
}

// An unknown repo gives an empty string, which every caller reads as nothing learnt.
std::string Client::OwnerLookup::Known(const std::string& repo) const {
  std::lock_guard<std::mutex> lock(mu);
  auto it = owners.find(repo);
  return it == owners.end() ? std::string() : it->second;
}

Client::Client(Private, std::shared_ptr<Transport> http, std::string api, std::string registry, std::string owner,
               std::shared_ptr<OwnerLookup> lookup)
    : http_(std::move(http)),
      api_(std::move(api)),
      registry_(std::move(registry)),
      owner_(std::move(owner)),
      lookup_(std::move(lookup)) {}

base::Result<std::shared_ptr<Client>> Client::New(const std::string& api_url, const std::string& registry_url,
                                                  const std::optional<std::string>& owner,
                                                  std::shared_ptr<Transport> http, OwnerNotice notice) {
  // The transport is checked before either URL; its absence gives a plain error, not a usage
  // error.
  if (!http) return base::Error::New("cloudapi: no HTTP client");
  auto api = CheckBase("api_url", api_url);
  if (!api.ok()) return api.error();
  auto registry = CheckBase("registry_url", registry_url);
  if (!registry.ok()) return registry.error();
  // The cache exists only with a notice. Without one, lookup_ stays null, every owner-lookup step
  // returns at once, and requests go only to the route they were built for.
  std::shared_ptr<OwnerLookup> lookup;
  if (notice) {
    lookup = std::make_shared<OwnerLookup>();
    lookup->notice = std::move(notice);
  }
  // An absent owner becomes empty, the value Edition reports through UnknownOwner on repository
  // routes.
  return std::make_shared<Client>(Private(), std::move(http), std::move(*api), std::move(*registry),
                                  owner.value_or(std::string()), std::move(lookup));
}

base::Result<std::shared_ptr<api::Backend>> Client::ForOwner(const std::string& owner) {
  // An empty owner gives this very object through shared_from_this, so the client must already be
  // owned by a shared_ptr, as New ensures.
  if (owner.empty()) return std::shared_ptr<api::Backend>(shared_from_this());
  if (base::Error err = api::CheckOwner(owner)) return err;
  // The copy gets no cache, so a repository named with an explicit owner is never looked for
  // elsewhere.
  return std::shared_ptr<api::Backend>(std::make_shared<Client>(Private(), http_, api_, registry_, owner, nullptr));
}

base::Result<std::shared_ptr<Client>> Client::ForDefaultOwner(const std::string& owner) const {
  if (base::Error err = api::CheckOwner(owner)) return err;
  // Unlike ForOwner, the copy keeps lookup_, so owners learnt by either client are seen by both.
  return std::make_shared<Client>(Private(), http_, api_, registry_, owner, lookup_);
}

// --- the request step -------------------------------------------------------

base::Result<Client::Answer> Client::Send(const base::Context& ctx, const std::string& method, const std::string& path,
                                          const base::url::Values& query, const std::optional<std::string>& body,
                                          bool read) const {
  // path is appended verbatim, so it must begin with "/"; an empty query adds no "?".
  std::string target = api_ + path;
  if (!query.map().empty()) target += "?" + query.Encode();
  auto req = httpx::NewRequest(method, target, body ? httpx::RequestBody::Bytes(*body) : httpx::RequestBody());
  if (!req.ok()) return base::Errorf("building the %s request: %w", method, req.error());
  // Accept is always sent; Content-Type only when there is a body.
  req->Header.Set("Accept", "application/json");
  if (body) req->Header.Set("Content-Type", "application/json");

  auto resp = http_->Do(ctx, std::move(*req));
  if (!resp.ok()) return resp.error();
  // An answer the transport turns into an error is closed before that error is returned.
  if (base::Error err = http_->Error(*resp)) {
    resp->Close();
    return err;
  }
  // An informational or redirect answer handed back by the HTTP client is
  // no success: nothing the caller asked for happened.
  if (resp->StatusCode < 200 || resp->StatusCode > 299) {
    // Closed before the status error is returned, so the 1xx and 3xx bodies are never read.
    resp->Close();
    return base::Errorf("%s %s: unexpected HTTP status %d", method, path, resp->StatusCode);
  }
  Answer answer;
  answer.Header = resp->Header;
  // The body is read up to kMaxAnswer bytes: an answer of exactly 32 MiB is accepted, and one byte
  // more gets the size message.
  if (read) {
    auto data = resp->ReadAll(kMaxAnswer);
    // The too-large kind is tested first so that it gets its own message rather than the generic
    // reading one.
    if (!data.ok() && base::IsKind<httpx::AnswerTooLargeError>(data.error())) {
      return base::Error::New("the answer is larger than 32 MiB; refusing to read it");
    }
    if (!data.ok()) return base::Errorf("reading the answer: %w", data.error());
    answer.Body = std::move(*data);
  } else {
    // Drained, so that the connection can be reused; the rest is dropped.
    (void)base::ReadPrefix(*resp->Body, kDrainAnswer);
    resp->Close();
  }
  // The headers travel even when the body was not read; Edition passes their Location on.
  return answer;
}

base::Result<Client::Answer> Client::Call(const base::Context& ctx, const std::string& method, const std::string& path,
                                          const base::url::Values& query, const JSONBody& body, bool read) const {
  // The body is encoded once, before any send, so a resend carries the same bytes. A body that
  // failed to encode sends nothing.
  std::optional<std::string> encoded;
  if (body) {
    if (body->Err()) return base::Errorf("encoding the request body: %w", body->Err());
    encoded = body->Text();
  }
  // A write goes to the owner the user named (or the default one) only; the
  // learnt owners serve reads.
  std::string route = IsRead(method) ? RouteKnown(path) : path;
  // When RouteKnown has already moved a read to a learnt owner, FindOwnerSlot finds no
  // default-owner slot in that route, and the failure is returned without a resend.
  auto first = Send(ctx, method, route, query, encoded, read);
  if (first.ok()) return first;
  // RetryOwner gives either the one route to resend or the error to report. The second Send's
  // result is returned as it is, so a call never sends a third time.
  auto again = RetryOwner(ctx, method, route, first.error());
  if (!again.ok()) return again.error();
  return Send(ctx, method, *again, query, encoded, read);
}

base::Result<std::string> Client::CallRaw(const base::Context& ctx, const std::string& method, const std::string& path,
                                          const base::url::Values& query, const JSONBody& body) const {
  // Always reads the body, subject to the 32 MiB cap.
  auto got = Call(ctx, method, path, query, body, true);
  if (!got.ok()) return got.error();
  return std::move(got->Body);
}

base::Error Client::CallNoAnswer(const base::Context& ctx, const std::string& method, const std::string& path,
                                 const JSONBody& body) const {
  // Never reads the body, so its bytes are not decoded or checked; an empty query is used.
  auto got = Call(ctx, method, path, {}, body, false);
  return got.ok() ? base::Error() : got.error();
}

// --- the owner lookup -------------------------------------------------------

std::string Client::KnownRepoOwner(const std::string& repo) const { return lookup_ ? lookup_->Known(repo) : ""; }

// Example: once libs is known under acme, "/api/repos/me/libs" becomes "/api/repos/acme/libs".
// With no cache, no slot, or nothing learnt, the path is returned unchanged. Never sends anything.
std::string Client::RouteKnown(const std::string& path) const {
  if (!lookup_) return path;
  auto slot = FindOwnerSlot(path, owner_);
  if (!slot) return path;
  std::string known = lookup_->Known(slot->repo);
  if (known.empty()) return path;
  return Reroute(std::move(*slot), known);
}

base::Result<std::string> Client::RetryOwner(const base::Context& ctx, const std::string& method,
                                             const std::string& path, const base::Error& failure) const {
  // Any error other than repoNotFound, or any error when the lookup is off, is handed back
  // unchanged.
  if (!lookup_ || !IsRepoNotFound(failure)) return failure;
  auto slot = FindOwnerSlot(path, owner_);
  if (!slot) return failure;
  // For a write, the owner found is only named in a usage error that asks for --owner, and the
  // write is never resent. An owner found here is not stored in the cache. When nothing is found,
  // the original 404 is reported.
  if (!IsRead(method)) {
    // Nothing is changed or deleted under an owner the user never named;
    // the search only tells where the repository is.
    std::string found = lookup_->Known(slot->repo);
    if (found.empty()) {
      auto looked = LookupOwner(ctx, slot->repo);
      if (!looked.ok()) return looked.error();
      found = *looked;
    }
    if (found.empty()) return failure;
    return errs::Usagef(
        "the repository %q is not under %s; the one you can reach is under %s, and tav changes or deletes a repository "
        "only under an owner you name: pass --owner %s",
        slot->repo, owner_, found, found);
  }
  // For a read, ResolveRepoOwner uses the cache or searches and records the owner. An empty result
  // keeps the original 404.
  auto owner = ResolveRepoOwner(ctx, slot->repo);
  if (!owner.ok()) return owner.error();
  if (owner->empty()) return failure;
  return Reroute(std::move(*slot), *owner);
}

// Cache first, then the search. Errors and empty results are not stored, so a later call searches
// again.
base::Result<std::string> Client::ResolveRepoOwner(const base::Context& ctx, const std::string& repo) const {
  if (!lookup_ || owner_.empty() || repo.empty()) return std::string();
  std::string known = lookup_->Known(repo);
  if (!known.empty()) return known;
  auto found = LookupOwner(ctx, repo);
  if (!found.ok() || found->empty()) return found;
  {
    std::lock_guard<std::mutex> lock(lookup_->mu);
    // emplace keeps the first owner stored for repo. A caller that lost that race returns the
    // stored owner without telling the notice, so the notice runs at most once per name per cache.
    auto [it, inserted] = lookup_->owners.emplace(repo, *found);
    if (!inserted) return it->second;
  }
  // Runs after the lock is released.
  if (lookup_->notice) lookup_->notice(repo, owner_, *found);
  return found;
}

// Lists the repositories found with repo as the search term and collects the distinct owners of
// rows whose name equals repo exactly. Gives empty when the walk stopped early, when no row
// matched, or when the default owner itself has such a repository. Gives the owner when there is
// exactly one; two or more are a usage error listing them sorted, for example "acme, zeta".
base::Result<std::string> Client::LookupOwner(const base::Context& ctx, const std::string& repo) const {
  // A copy without the cache: the search's own requests are never rewritten
  // or resent.
  auto plain = std::make_shared<Client>(Private(), http_, api_, registry_, owner_, nullptr);
  api::RepoFilter filter;
  filter.Q = repo;
  std::vector<std::string> candidates;
  bool gave_up = false;
  int rows = 0;
  // Default paging parameters, so the walk runs until the sequence ends or the callback returns
  // false.
  plain->ListRepos(ctx, filter, paging::Params{})([&](const api::Repo& row, const base::Error& err) {
    // Rows are counted before the name test, so the 500th row of any name stops the walk
    // unexamined. An error from the sequence also stops it and is swallowed as nothing found.
    if (err || ++rows >= kLookupRowLimit) {
      gave_up = true;
      return false;
    }
    // Rows with another name, which the search term may also match, and rows without an owner are
    // skipped.
    if (row.Name != repo || row.Owner.empty()) return true;
    // An owner from the server goes into a route only when it is a safe
    // owner segment; a search that answers anything else is not trusted.
    if (api::CheckOwner(row.Owner)) {
      gave_up = true;
      return false;
    }
    // The same owner seen twice counts once.
    if (std::find(candidates.begin(), candidates.end(), row.Owner) == candidates.end()) {
      candidates.push_back(row.Owner);
    }
    return true;
  });
  if (gave_up || candidates.empty()) return std::string();
  // When the default owner has such a repository, the 404 is not about a different owner, so
  // nothing is offered.
  if (std::find(candidates.begin(), candidates.end(), owner_) != candidates.end()) return std::string();
  if (candidates.size() == 1) return candidates.front();
  // Sorted so that the message lists the accounts in the same order every time.
  std::sort(candidates.begin(), candidates.end());
  return errs::Usagef(
      "the repository %q is not under %s, and several accounts you can reach have one of that name: %s; pass --owner "
      "<name> to pick one",
      repo, owner_, base::Join(candidates, ", "));
}

// The Call hook captures a shared_ptr to this client, so an edition keeps its client alive. Every
// request the shared panel code makes goes through Call, with its owner rewrite and resend.
api::PanelEdition Client::Edition() const {
  auto self = shared_from_this();
  api::PanelEdition e;
  e.Call = [self](const base::Context& ctx, const std::string& method, const std::string& path,
                  const base::url::Values& query, const JSONBody& body, bool read) -> base::Result<api::PanelAnswer> {
    auto answer = self->Call(ctx, method, path, query, body, read);
    if (!answer.ok()) return answer.error();
    // Only the body and the Location header are passed on. Location lets callers take an id from
    // it, such as a deploy token's or a scan's.
    return api::PanelAnswer{std::move(answer->Body), answer->Header.Get("Location")};
  };
  // The page's members first, then the list's own.
  e.PageQuery = [](const base::url::Values& fixed, const base::url::Values& page) {
    // Starting from the page's values and adding the fixed ones appends a fixed member of the same
    // name instead of replacing it.
    base::url::Values query = page;
    for (const auto& [name, values] : fixed.map()) {
      for (const auto& v : values) query.Add(name, v);
    }
    return query;
  };
  // Page decode errors pass through unchanged; the paging code gives them its own wording.
  e.PageDecodeFailure = [](const std::string&, const base::Error& err) { return err; };
  e.AnswerDecodeFailure = [](const std::string&, const std::string&, const base::Error& err) {
    return NotExpectedJSON(err);
  };
  // Every repository route carries the owning account.
  e.Owner = owner_;
  e.UnknownOwner = [] {
    return errs::Usagef(
        "the owner of this Tavrin Cloud profile is not known, and every Cloud repository route needs it; set --owner "
        "<name> (or owner in hosts.yml); it is the username of the account that owns the repositories, and after "
        "`tav auth login` tav uses the account you logged in with");
  };
  // A repository answer is the list row; the settings come from their own
  // route only.
  e.RepoAnswerHasSettings = false;
  e.UnnamedRepoCreated =
      "the repository was created, but the server's answer did not name it; list your repositories to check";
  // A decode error always wins. Otherwise the kind picks the wording, and a deploy token create
  // answered without a token is taken as it is.
  e.SecretAnswerFailure = [](api::SecretAnswer what, const std::string&, const std::string&,
                             const base::Error& decode) -> base::Error {
    if (decode) return NotExpectedJSON(decode);
    switch (what) {
      case api::SecretAnswer::kAccessTokenCreated:
        return base::Error::New(
            "the server answered the token create without a token; the token may exist, so run `tav token list` "
            "before you create another");
      case api::SecretAnswer::kAccessTokenRotated:
        return base::Error::New(
            "the server answered the token rotate without a token; the old secret no longer works, so run `tav token "
            "list` to find the token and create a new one if it is gone");
      case api::SecretAnswer::kDeployTokenRotated:
        return base::Error::New(
            "the server answered the rotation without a new token; the old one may already be invalid, so list the "
            "tokens and create a new one if needed");
      case api::SecretAnswer::kDeployTokenCreated: break;  // a deploy token's create answer is taken as it is
    }
    return base::Error();
  };
  return e;
}

}  // namespace tav::cloudapi
