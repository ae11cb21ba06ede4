// The OCI distribution client of the Docker and Helm formats: `/v2/...` on a
// registry, with the registry's own authentication (Basic, or Bearer through
// the token exchange), per repository.
//
//   auto r = ociutil::OpenRepository(repo_url, http, {.Credential = cred, .Register = reg});
//   if (!r.ok()) return r.error();
//   if (base::Error err = r->Client->Ping(ctx)) ...
//   auto m = r->Client->GetManifest(ctx, r->Name("team/app"), "1.0", {kOCIManifest});
//   auto blob = r->Client->GetBlob(ctx, r->Name("team/app"), digest);   // a stream; the caller checks it
//
// Every request goes through one request step (Send) that adds the
// repository's credential, answers the first 401 once and resends, and
// turns failures into typed errors: a RegistryError keeps the HTTP status
// (StatusOf), a TransportError says that no answer came. Every document the
// client reads itself has a cap; blob bodies go to the caller as streams.
// Addresses the registry hands back (Location, Link) are used only on the
// registry's own origin, and a token endpoint on another origin is refused
// before the credential goes anywhere. Blobs go up in chunks through
// PushBlob (upload.h).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "base/result.h"
#include "base/seq.h"
#include "base/timefmt.h"
#include "base/url.h"
#include "download/credential.h"
#include "httpx/client.h"
#include "platform/hash.h"

namespace tav::platform {
class ReaderAt;
}

namespace tav::ociutil {

// Chunked uploads (upload.h).
class Upload;
struct ResumedUpload;
struct PushResult;
struct PushOptions;

// Caps of what the client reads itself.
inline constexpr int64_t kMaxManifestBytes = 4 << 20;  // a manifest, and a page of tags
inline constexpr int64_t kMaxTokenBytes = 1 << 20;     // a token answer
inline constexpr int64_t kMaxDrainBytes = 64 << 10;    // an error body, a body thrown away
inline constexpr int kMaxTagPages = 200;

// Whether a registry names blobs and manifests by digests of this
// algorithm: "sha256" and "sha512" only.
bool IsDigestAlgorithm(std::string_view algorithm);
// A digest "sha256:<64 hex>" or "sha512:<128 hex>", lower case, of an
// algorithm IsDigestAlgorithm takes.
base::Result<platform::Digest> ParseDigest(std::string_view text);
// A tag ([A-Za-z0-9_][A-Za-z0-9._-]*, at most 128 characters) or a digest.
base::Error CheckReference(std::string_view reference);
// A repository name: "/"-separated segments of [A-Za-z0-9][A-Za-z0-9._-]*.
base::Error CheckName(std::string_view name);

// The digest of the first size bytes of r; "hashing the blob: read %d of %d
// bytes" when it holds fewer. A done ctx ends it between reads, with
// "hashing the blob: " and ctx's error.
base::Result<platform::Digest> DigestOfReaderAt(const base::Context& ctx, const platform::ReaderAt& r, int64_t size);
platform::Digest DigestOfBytes(std::string_view bytes);
// The algorithm a blob or manifest named by like is checked in: SHA-512
// for "sha512", else SHA-256.
std::string HashAlgorithmOf(const platform::Digest& like);
// The digest of bytes in the algorithm of like (HashAlgorithmOf).
platform::Digest DigestAs(const platform::Digest& like, std::string_view bytes);

struct Options {
  // The repository host's credential: Basic, or exchanged for a Bearer
  // token. Without a secret no challenge is ever answered.
  download::Credential Credential;
  // Receives every secret the client holds or obtains (the redactor).
  std::function<void(const std::string&)> Register;
  int64_t ChunkSize = 0;  // uploads; 0 or less: 8 MiB
  // The clock of token expiry; absent: the system clock.
  std::function<base::Time()> Now;
};

struct Manifest {
  std::string MediaType;    // of Content-Type, without parameters, lower case
  platform::Digest Digest;  // Docker-Content-Digest; empty when absent
  std::string Body;
};

// A blob's body as it arrives. The caller reads and closes it.
struct Blob {
  std::unique_ptr<httpx::ResponseBody> Body;
  int64_t Size = -1;  // the announced Content-Length; -1 when unknown
};

// The registry announced a blob's length other than the size its manifest
// gives: "the registry announces %d bytes but the manifest says %d".
class BlobSizeError : public base::ErrorNode {
 public:
  BlobSizeError(int64_t announced, int64_t size) : Announced(announced), Size(size) {}
  int64_t Announced, Size;
  std::string Message() const override;
  std::string_view TypeName() const override { return "*ociutil.BlobSizeError"; }
};

// The answer a download::Fetcher takes from its opener (FetchRequest.Open)
// for a blob whose manifest names its size: status 200, the blob's body,
// and size as the length, so that the fetcher reads no byte beyond it and
// retries a body that ends before it. A length the registry announced
// (none is accepted) must be size: otherwise the body is closed and the
// answer is a BlobSizeError, which each caller words as it reports.
base::Result<httpx::Response> BlobAnswer(Blob blob, int64_t size);

// An answer of status 400 or more. Its text is Err's; unwrapping gives Err,
// the program's API error (a 401 is an authentication error).
class RegistryError : public base::ErrorNode {
 public:
  RegistryError(int status, std::string code, base::Error err)
      : Status(status), Code(std::move(code)), Err(std::move(err)) {}
  int Status;
  std::string Code;  // the first "errors" entry's code, control characters blanked
  base::Error Err;
  std::string Message() const override { return Err.Message(); }
  base::Error Unwrap() const override { return Err; }
  std::string_view TypeName() const override { return "*ociutil.RegistryError"; }
};

// No answer came; the upload treats it as recoverable.
class TransportError : public base::ErrorNode {
 public:
  explicit TransportError(base::Error err) : Err(std::move(err)) {}
  base::Error Err;
  std::string Message() const override { return Err.Message(); }
  base::Error Unwrap() const override { return Err; }
  std::string_view TypeName() const override { return "*ociutil.transportError"; }
};

// The Status of the first RegistryError in the chain; 0 without one.
int StatusOf(const base::Error& err);
// Its Code; empty without one.
std::string CodeOf(const base::Error& err);

// The location resolved against the URL of the request it answered, without
// user info and fragment; refused on another origin.
base::Result<base::url::URL> ResolveLocation(const base::url::URL& request, std::string_view location);
// The target of the first `rel="next"` part of the Link values; "" for none.
std::string NextLink(const std::vector<std::string>& values);

// One request of the request step.
struct Call {
  std::string Method = "GET";
  base::url::URL URL;
  std::string Repo;  // whose credential state applies; "" for Ping
  httpx::Header Header;
  httpx::RequestBody Body;  // sent anew from its first byte on a resend
};

class Client {
 public:
  Client(base::url::URL base, std::shared_ptr<httpx::Transport> hc, Options o);

  base::Error Ping(const base::Context& ctx);
  struct Existence {
    bool Exists = false;
    int64_t Size = 0;
  };
  base::Result<Existence> BlobExists(const base::Context& ctx, const std::string& repo, const platform::Digest& digest);
  base::Result<Blob> GetBlob(const base::Context& ctx, const std::string& repo, const platform::Digest& digest);
  base::Result<Manifest> GetManifest(const base::Context& ctx, const std::string& repo, const std::string& reference,
                                     const std::vector<std::string>& accept);
  base::Result<platform::Digest> PutManifest(const base::Context& ctx, const std::string& repo,
                                             const std::string& reference, const std::string& media_type,
                                             const std::string& body);
  // The tags of repo in the registry's order, page after page (at most
  // kMaxTagPages): each is handed over as its page is read, and the next
  // page is asked for only while the consumer goes on. The sequence uses
  // the client: consume it while the client lives.
  base::Seq<std::string> ListTags(const base::Context& ctx, const std::string& repo);

  // ---- Chunked blob upload (upload.h) ----

  base::Result<Upload> StartUpload(const base::Context& ctx, const std::string& repo);
  // Takes up an upload of repo at location (relative to its uploads route).
  base::Result<ResumedUpload> ResumeUpload(const base::Context& ctx, const std::string& repo,
                                           const std::string& location);
  // Uploads size bytes of src as the blob digest, in chunks.
  PushResult PushBlob(const base::Context& ctx, const std::string& repo, const platform::ReaderAt& src, int64_t size,
                      const platform::Digest& digest, const PushOptions& o);

  // ---- The steps the operations (and the upload and chart code) build on ----

  // The URL of a path on the registry ("/v2/...").
  base::url::URL Endpoint(std::string_view path) const;
  // Sends with the repository's credential; after the first 401 it answers
  // the challenge and sends once more. The answer is the caller's.
  base::Result<httpx::Response> Send(const base::Context& ctx, const Call& call);
  // The RegistryError of an answer of status 400 or more; closes it.
  base::Error Fail(httpx::Response& resp);
  // "%s: unexpected status %d"; closes the answer.
  static base::Error Unexpected(httpx::Response& resp, std::string_view what);
  // Reads at most 64 KiB of the body and closes it.
  static void Drain(httpx::Response& resp);

  const base::url::URL& Base() const { return base_; }
  const Options& options() const { return o_; }

  // ---- Registry authentication ----

  // The Authorization value of a request to repo ("" for none); renews an
  // expired token first.
  base::Result<std::string> Authorization(const base::Context& ctx, const std::string& repo);
  // After a 401 to the first attempt: whether to send again.
  base::Result<bool> AnswerChallenge(const base::Context& ctx, const std::string& repo, const httpx::Response& resp,
                                     bool sent_basic);
  struct BearerToken {
    secret::String Token;
    base::Time Expires;
    std::string Realm, Service, Scope;
  };
  base::Result<BearerToken> Exchange(const base::Context& ctx, const std::string& realm, const std::string& service,
                                     const std::string& scope);
  // Hands a non-empty secret to Options.Register.
  void register_(const std::string& s) const;

 private:
  base::Time now() const { return now_(); }
  base::Error listTags(const base::Context& ctx, const std::string& repo, const base::Yield<std::string>& yield);

  base::url::URL base_;
  std::shared_ptr<httpx::Transport> hc_;
  Options o_;
  std::function<base::Time()> now_;
  std::mutex mu_;
  std::map<std::string, bool> basic_;
  std::map<std::string, BearerToken> tokens_;
};

// Errors: "the registry URL needs a scheme and a host", "the registry URL %q
// must not have a path", "ociutil: no HTTP client".
base::Result<std::shared_ptr<Client>> NewClient(const std::string& registry_url, std::shared_ptr<httpx::Transport> hc,
                                                Options o);

// A repository URL of the profile (registry URL, owner, repository) as the
// registry sees it: the client of its scheme and host, and its path there.
struct Repository {
  std::shared_ptr<ociutil::Client> Client;
  std::string Path;  // owner and repository, without slashes around them; may be empty
  // The registry's name of something in the repository: Path + "/" + name,
  // or name alone without a Path.
  std::string Name(const std::string& name) const { return Path.empty() ? name : Path + "/" + name; }
};
// The one way the formats open a registry. Errors: "the repository URL %q
// is not valid", and those of NewClient.
base::Result<Repository> OpenRepository(const std::string& repo_url, std::shared_ptr<httpx::Transport> hc, Options o);

}  // namespace tav::ociutil
