/*
 * Carries out the client's registry operations on one request step. Each operation first checks
 * the repository name and any reference or digest, then builds a Call on Endpoint and hands it to
 * Send. Send takes the Authorization value, sends the request, and after a first 401 lets
 * AnswerChallenge decide on a single resend. Answers of 400 or more go through Fail, which reads a
 * capped error body, takes its first error code and wraps the decoded failure in a RegistryError;
 * other statuses that are not success go through Unexpected. Credential state is kept per
 * repository in maps under mu_ and shared by every call, and tag listing follows Link headers page
 * by page.
 */
#include "base/format.h"
#include "base/io.h"
#include "base/path.h"
#include "base/strings.h"
#include "download/fetcher.h"
#include "format/ociutil/ociutil.h"
#include "json/read.h"
#include "json/scan.h"

namespace tav::ociutil {
namespace {

// These are the token characters of HTTP header syntax; '/' is not among them, so a second slash
// in a media type fails the check below.
bool TokenChar(char c) {
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= '0' && c <= '9') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// The media type of a Content-Type value, lower case; "" when it is not
// type/subtype.
std::string MediaTypeOf(std::string_view value) {
  // Parameters after the first ';' are dropped and the rest lower-cased:
  // "Application/VND.OCI.Image.Manifest.v1+json; charset=utf-8" gives
  // "application/vnd.oci.image.manifest.v1+json", while "text/", "/x" or "a b/c" give "".
  std::string_view mt = base::TrimSpace(value.substr(0, value.find(';')));
  auto slash = mt.find('/');
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == mt.size()) return "";
  for (std::size_t i = 0; i < mt.size(); ++i) {
    if (i != slash && !TokenChar(mt[i])) return "";
  }
  return base::ToLower(mt);
}

// The code of the first entry of {"errors":[{"code":...}]}; "" otherwise.
std::string ErrorCode(std::string_view body) {
  // Any body that is not this shape, including one that is not JSON, gives "", so Fail still
  // reports the status; control characters are stripped from the code.
  auto v = json::Parse(body);
  if (!v.ok() || v->kind() != json::Kind::kObject) return "";
  auto errors = json::Object(*v).Find("errors");
  if (!errors || errors->kind() != json::Kind::kArray) return "";
  auto elems = errors->Elements();
  if (elems.empty() || elems[0].kind() != json::Kind::kObject) return "";
  std::string code;
  json::Object(elems[0]).Get("code", code);
  return base::StripControl(code);
}

// Paths are compared in their escaped form, so listTags' same-page test sees the path as it is
// sent.
std::string Path(const base::url::URL& u) { return u.EscapedPath(); }

// The tags of a page {"tags":[...]} by the lenient record rules (the name
// without case, the last usable member, elements that are no text passed
// over), read in one pass without a tree of the page.
base::Result<std::vector<std::string>> PageTags(std::string_view body) {
  // top starts as kNull, so a body whose first value Peek cannot read goes to Skip, and the
  // scanner reports the error afterwards.
  json::Scanner s(body);
  std::vector<std::string> tags;
  json::Kind top = json::Kind::kNull, kind;
  if (s.Peek(top) && top == json::Kind::kObject && s.EnterObject()) {
    bool first = true;
    std::string scratch;
    std::string_view key;
    while (s.NextKey(first, scratch, key)) {
      // Keys match "tags" in any case; a matching key whose value is not an array is skipped and
      // leaves the tags already read in place.
      if (!base::EqualFold(key, "tags") || !s.Peek(kind) || kind != json::Kind::kArray || !s.EnterArray()) {
        s.Skip();
        continue;
      }
      std::vector<std::string> listed;
      std::string tag;
      for (bool first_tag = true; s.NextElement(first_tag);) {
        if (s.ReadString(tag)) listed.push_back(std::move(tag));
      }
      // Each "tags" array replaces the one before it, so with two such keys the later one wins.
      tags = std::move(listed);
    }
  } else {
    s.Skip();
  }
  // A scanner error, including trailing data found by Finish, is returned before the shape check.
  s.Finish();
  if (base::Error err = s.Err()) return err;
  // A top-level null counts as a page without tags; an array, string or number is refused and
  // named by its kind.
  if (top != json::Kind::kObject && top != json::Kind::kNull) {
    return base::Errorf("json: cannot unmarshal %s into a tag list", json::KindName(top));
  }
  return tags;
}

}  // namespace

int StatusOf(const base::Error& err) {
  auto re = base::As<RegistryError>(err);
  // Zero means the chain holds no RegistryError, for example when no answer came.
  return re ? re->Status : 0;
}

std::string CodeOf(const base::Error& err) {
  auto re = base::As<RegistryError>(err);
  return re ? re->Code : "";
}

// The location is resolved against the request's URL, so both a relative "/v2/..." and a full URL
// work; user info and fragment are removed before the origin test.
base::Result<base::url::URL> ResolveLocation(const base::url::URL& request, std::string_view location) {
  if (location.empty()) return base::Errorf("the registry sent no Location");
  auto ref = base::url::Parse(location);
  if (!ref.ok()) return base::Errorf("the registry sent an invalid Location: %w", ref.error());
  base::url::URL u = request.ResolveReference(*ref);
  u.user.reset();
  u.fragment.clear();
  u.raw_fragment.clear();
  if (!httpx::SameOrigin(u, request)) {
    return base::Errorf(
        "the registry sent a Location on another origin (%s://%s, expected %s://%s); behind a proxy it needs "
        "X-Forwarded-Proto and X-Forwarded-Host",
        u.scheme, base::StripControl(u.host), request.scheme, request.host);
  }
  return u;
}

Client::Client(base::url::URL base, std::shared_ptr<httpx::Transport> hc, Options o)
    : base_(std::move(base)), hc_(std::move(hc)), o_(std::move(o)) {
  // Without Options.Now, token expiry is measured on the system clock.
  now_ = o_.Now ? o_.Now : [] { return base::Time::Now(); };
}

base::Result<std::shared_ptr<Client>> NewClient(const std::string& registry_url, std::shared_ptr<httpx::Transport> hc,
                                                Options o) {
  auto u = base::url::Parse(registry_url);
  // Only scheme and host are kept for base, so a query in the registry URL does not reach any
  // request.
  if (registry_url.empty() || !u.ok() || (u->scheme != "http" && u->scheme != "https") || u->host.empty()) {
    return base::Errorf("the registry URL needs a scheme and a host");
  }
  if (!u->path.empty() && u->path != "/") return base::Errorf("the registry URL %q must not have a path", registry_url);
  if (!hc) return base::Errorf("ociutil: no HTTP client");
  base::url::URL base;
  base.scheme = u->scheme;
  base.host = u->host;
  auto c = std::make_shared<Client>(std::move(base), std::move(hc), std::move(o));
  // Every secret of the credential is handed to Register before the client is returned.
  for (const std::string& s : c->options().Credential.Secrets()) c->register_(s);
  return c;
}

base::Result<Repository> OpenRepository(const std::string& repo_url, std::shared_ptr<httpx::Transport> hc, Options o) {
  auto u = base::url::Parse(repo_url);
  if (!u.ok() || u->host.empty()) return base::Errorf("the repository URL %q is not valid", repo_url);
  auto client = NewClient(u->scheme + "://" + u->host, std::move(hc), std::move(o));
  if (!client.ok()) return client.error();
  // The host is taken from the repository URL and the scheme is checked by NewClient; the path,
  // trimmed of slashes, becomes the repository's Path.
  return Repository{std::move(*client), std::string(base::TrimSlashes(u->path))};
}

void Client::register_(const std::string& s) const {
  if (!s.empty() && o_.Register) o_.Register(s);
}

base::url::URL Client::Endpoint(std::string_view path) const {
  base::url::URL u = base_;
  (void)u.SetPath(path);
  return u;
}

void Client::Drain(httpx::Response& resp) {
  if (resp.Body) {
    (void)base::ReadPrefix(*resp.Body, kMaxDrainBytes);
    resp.Body->Close();
  }
}

base::Error Client::Unexpected(httpx::Response& resp, std::string_view what) {
  int status = resp.StatusCode;
  resp.Close();
  return base::Errorf("%s: unexpected status %d", what, status);
}

// The capped body is read once and closed, mined for its error code, then put back as an in-memory
// body so that DecodeFailure can read the same bytes.
base::Error Client::Fail(httpx::Response& resp) {
  std::string body;
  if (resp.Body) {
    auto got = base::ReadPrefix(*resp.Body, kMaxDrainBytes);
    if (got.ok()) body = std::move(*got);
    resp.Body->Close();
  }
  std::string code = ErrorCode(body);
  int status = resp.StatusCode;
  resp.Body = download::MemoryBody(std::move(body));
  base::Error err = download::DecodeFailure(*hc_, resp);
  // When DecodeFailure finds no error, a plain status message stands in, so a RegistryError always
  // carries an Err.
  if (!err) err = base::Errorf("the registry answered HTTP %d", status);
  return base::Error(std::make_shared<RegistryError>(status, std::move(code), std::move(err)));
}

// The first attempt goes out with whatever Authorization holds; a 401 to it goes to
// AnswerChallenge, and on true the 401 is drained and the loop sends again with the new value. The
// second attempt's answer is returned whatever its status, so one call makes at most two requests.
base::Result<httpx::Response> Client::Send(const base::Context& ctx, const Call& call) {
  for (int attempt = 1;; ++attempt) {
    auto auth = Authorization(ctx, call.Repo);
    if (!auth.ok()) return auth.error();
    httpx::Request req;
    req.Method = call.Method;
    req.URL = call.URL;
    req.Header = call.Header;
    // The body is taken from the Call on every attempt, so a resend starts again from its first
    // byte.
    req.Body = call.Body;
    if (!auth->empty()) req.Header.Set("Authorization", *auth);
    auto resp = hc_->Do(ctx, std::move(req));
    if (!resp.ok()) return base::Error(std::make_shared<TransportError>(resp.error()));
    if (resp->StatusCode != 401 || attempt > 1) return resp;
    // sent_basic tells AnswerChallenge that the refused request already carried Basic credentials,
    // so it does not offer them again.
    auto again = AnswerChallenge(ctx, call.Repo, *resp, auth->starts_with("Basic "));
    if (!again.ok()) {
      Drain(*resp);
      return again.error();
    }
    // An unanswered 401 goes back to the caller, which turns it into a RegistryError through Fail.
    if (!*again) return resp;
    Drain(*resp);
  }
}

base::Error Client::Ping(const base::Context& ctx) {
  // Ping leaves Repo empty, so it uses the credential state kept under the empty repository name.
  auto resp = Send(ctx, {.URL = Endpoint("/v2/")});
  if (!resp.ok()) return resp.error();
  if (resp->StatusCode >= 400) return Fail(*resp);
  Drain(*resp);
  return {};
}

std::string BlobSizeError::Message() const {
  return base::Sprintf("the registry announces %d bytes but the manifest says %d", Announced, Size);
}

base::Result<httpx::Response> BlobAnswer(Blob blob, int64_t size) {
  // A Size of -1 (unknown) is accepted; with a Size of 1000 and a manifest size of 999, the body
  // is closed and the answer is a BlobSizeError(1000, 999).
  if (blob.Size >= 0 && blob.Size != size) {
    blob.Body->Close();
    return base::Error(std::make_shared<BlobSizeError>(blob.Size, size));
  }
  httpx::Response resp;
  resp.StatusCode = 200;
  resp.Status = "200 OK";
  resp.ContentLength = size;
  resp.Body = std::move(blob.Body);
  return resp;
}

base::Result<Client::Existence> Client::BlobExists(const base::Context& ctx, const std::string& repo,
                                                   const platform::Digest& digest) {
  if (base::Error err = CheckName(repo)) return err;
  if (auto d = ParseDigest(digest.String()); !d.ok()) return d.error();
  auto resp = Send(ctx, {.Method = "HEAD", .URL = Endpoint("/v2/" + repo + "/blobs/" + digest.String()), .Repo = repo});
  if (!resp.ok()) return resp.error();
  if (resp->StatusCode == 200) {
    int64_t size = resp->ContentLength;
    Drain(*resp);
    // A 200 without a known length reports an existing blob of size 0; a 404 means absent, not an
    // error.
    return Existence{true, size < 0 ? 0 : size};
  }
  if (resp->StatusCode == 404) {
    Drain(*resp);
    return Existence{};
  }
  if (resp->StatusCode >= 400) return Fail(*resp);
  return Unexpected(*resp, "checking the blob");
}

base::Result<Blob> Client::GetBlob(const base::Context& ctx, const std::string& repo, const platform::Digest& digest) {
  if (base::Error err = CheckName(repo)) return err;
  if (auto d = ParseDigest(digest.String()); !d.ok()) return d.error();
  auto resp = Send(ctx, {.URL = Endpoint("/v2/" + repo + "/blobs/" + digest.String()), .Repo = repo});
  if (!resp.ok()) return resp.error();
  if (resp->StatusCode >= 400) return Fail(*resp);
  if (resp->StatusCode != 200) return Unexpected(*resp, "reading the blob");
  // The body is handed on unread, and closing it is the caller's job.
  return Blob{std::move(resp->Body), resp->ContentLength};
}

base::Result<Manifest> Client::GetManifest(const base::Context& ctx, const std::string& repo,
                                           const std::string& reference, const std::vector<std::string>& accept) {
  if (base::Error err = CheckName(repo)) return err;
  if (base::Error err = CheckReference(reference)) return err;
  Call call{.URL = Endpoint("/v2/" + repo + "/manifests/" + reference), .Repo = repo};
  if (!accept.empty()) call.Header.Set("Accept", base::Join(accept, ", "));
  auto resp = Send(ctx, call);
  if (!resp.ok()) return resp.error();
  if (resp->StatusCode >= 400) return Fail(*resp);
  if (resp->StatusCode != 200) return Unexpected(*resp, "reading the manifest");
  auto body = resp->ReadAll(static_cast<std::size_t>(kMaxManifestBytes));
  // An answer over kMaxManifestBytes (4 MiB) gets its own message that names the repository and
  // reference.
  if (!body.ok() && base::IsKind<httpx::AnswerTooLargeError>(body.error())) {
    return base::Errorf("the manifest of %s:%s is larger than %d bytes", repo, reference, kMaxManifestBytes);
  }
  if (!body.ok()) return base::Errorf("reading the manifest: %w", body.error());
  Manifest m;
  m.MediaType = MediaTypeOf(resp->Header.Get("Content-Type"));
  // The header is optional, but when it is present it must parse; the body is not checked against
  // it here.
  if (resp->Header.Has("Docker-Content-Digest")) {
    auto d = ParseDigest(resp->Header.Get("Docker-Content-Digest"));
    if (!d.ok())
      return base::Errorf("reading the manifest: the registry sent a bad Docker-Content-Digest: %w", d.error());
    m.Digest = *d;
  }
  m.Body = std::move(*body);
  return m;
}

base::Result<platform::Digest> Client::PutManifest(const base::Context& ctx, const std::string& repo,
                                                   const std::string& reference, const std::string& media_type,
                                                   const std::string& body) {
  if (base::Error err = CheckName(repo)) return err;
  if (base::Error err = CheckReference(reference)) return err;
  // An empty media type, an empty body or one over 4 MiB is refused before any request is made.
  if (media_type.empty() || body.empty() || static_cast<int64_t>(body.size()) > kMaxManifestBytes) {
    return base::Errorf("invalid manifest: media type %q, %d bytes", media_type, body.size());
  }
  Call call{.Method = "PUT",
            .URL = Endpoint("/v2/" + repo + "/manifests/" + reference),
            .Repo = repo,
            .Body = httpx::RequestBody::Bytes(body)};
  call.Header.Set("Content-Type", media_type);
  auto resp = Send(ctx, call);
  if (!resp.ok()) return resp.error();
  if (resp->StatusCode >= 400) return base::Errorf("storing the manifest %s: %w", reference, Fail(*resp));
  if (resp->StatusCode != 200 && resp->StatusCode != 201) {
    return Unexpected(*resp, "storing the manifest " + reference);
  }
  std::string announced = resp->Header.Get("Docker-Content-Digest");
  bool has = resp->Header.Has("Docker-Content-Digest");
  Drain(*resp);
  // The result is always the SHA-256 of the body, even when the registry names the manifest in
  // SHA-512. An announcement that does not parse is compared with the SHA-256 string and so never
  // matches it.
  platform::Digest digest = DigestOfBytes(body);
  if (has) {
    // The registry may name the manifest in another algorithm: compare in it.
    auto named = ParseDigest(announced);
    platform::Digest want = named.ok() ? DigestAs(*named, body) : digest;
    if (announced != want.String()) {
      return base::Errorf("storing the manifest %s: the registry stored %s, expected %s", reference,
                          base::StripControl(announced), want.String());
    }
  }
  return digest;
}

base::Seq<std::string> Client::ListTags(const base::Context& ctx, const std::string& repo) {
  // The lambda copies ctx and repo but holds this; an error reaches the consumer as one last
  // element with an empty tag.
  return [this, ctx, repo](const base::Yield<std::string>& yield) {
    if (base::Error err = listTags(ctx, repo, yield)) yield(std::string(), err);
  };
}

// Only one page is held at a time, so a registry with millions of tags
// costs the memory of one page.
base::Error Client::listTags(const base::Context& ctx, const std::string& repo, const base::Yield<std::string>& yield) {
  if (base::Error err = CheckName(repo)) return err;
  base::url::URL page = Endpoint("/v2/" + repo + "/tags/list");
  for (int pages = 0;; ++pages) {
    // At most kMaxTagPages (200) pages are requested; a 201st page is an error after the first 200
    // have been yielded.
    if (pages >= kMaxTagPages) return base::Errorf("listing the tags: more than %d pages", kMaxTagPages);
    auto resp = Send(ctx, {.URL = page, .Repo = repo});
    if (!resp.ok()) return resp.error();
    if (resp->StatusCode >= 400) return base::Errorf("listing the tags: %w", Fail(*resp));
    if (resp->StatusCode != 200) return Unexpected(*resp, "listing the tags");
    auto body =
        base::ReadPrefix(*resp->Body, static_cast<std::size_t>(kMaxManifestBytes), httpx::ExpectedLength(*resp));
    // The answer is closed before parsing; the page is read up to 4 MiB, with the expected length
    // passed to ReadPrefix.
    resp->Close();
    if (!body.ok()) return base::Errorf("listing the tags: %w", body.error());
    auto tags = PageTags(*body);
    if (!tags.ok()) return base::Errorf("listing the tags: %w", tags.error());
    // The raw page is released before tags are yielded, so only the parsed tags stay in memory
    // while the consumer works.
    body = std::string();
    for (std::string& tag : *tags) {
      // A consumer that returns false ends the listing without error, and no further page is
      // requested.
      if (!yield(std::move(tag), base::Error())) return {};
    }
    const auto* links = resp->Header.Values("Link");
    std::string next = links ? NextLink(*links) : "";
    if (next.empty()) return {};
    // The next address is resolved against the current page under the same-origin rule of
    // ResolveLocation.
    auto u = ResolveLocation(page, next);
    if (!u.ok()) return base::Errorf("listing the tags: %w", u.error());
    // A next link equal to the current page in path and query would repeat forever, so it is
    // refused.
    if (Path(*u) == Path(page) && u->raw_query == page.raw_query) {
      return base::Errorf("listing the tags: the registry's next page is the same page");
    }
    page = std::move(*u);
  }
}

}  // namespace tav::ociutil
