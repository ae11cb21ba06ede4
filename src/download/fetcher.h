// The one HTTP reader of every package download. It reads files and index
// documents from the repository host, offers the credential only after the
// host asked for it (a 401 challenge) and only to the repository's origin,
// streams a file into a hidden temporary file beside its destination while
// hashing it, verifies the published digests, syncs, and only then renames
// the file into place: a destination never holds a partial or unverified
// file. A download whose answer body broke off is retried from the first
// byte (3 attempts, waiting 0.5 s, then 1 s). A caller whose bytes come
// from elsewhere (a registry blob) hands over an opener of its own and
// still gets all of the above. Every request goes out through SendGet
// (download/get.h), the GET a push sends for its documents too.
//
//   auto f = std::make_shared<download::Fetcher>();
//   f->HTTP = client;  f->RepoURL = repo_url;  f->Credential = {"tavrin", secret::String(token)};
//   auto doc = f->Bytes(ctx, repo_url + "/left-pad", 128 << 20, false);
//   auto res = f->Fetch(ctx, {.URL = tarball, .Dest = *dest, .Checksums = sums});
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/result.h"
#include "download/checksum.h"
#include "download/credential.h"
#include "httpx/client.h"
#include "secrets/secret/secret.h"

namespace tav::download {

using SleepFunc = std::function<base::Error(const base::Context&, base::Duration)>;
using OpenFunc = std::function<base::Result<httpx::Response>(const base::Context&)>;

struct FetchRequest {
  std::string URL;
  std::string Dest;                         // built with FileName
  std::vector<platform::Digest> Checksums;  // empty: stored unverified
  bool Overwrite = false;
  bool TokenInURL = false;  // a one-file download token in the URL: no credential is sent
  // Replaces the plain request; its answer is used as it comes. An answer
  // that announces its length gets no byte more (more is a TooLongError).
  OpenFunc Open;
  // How messages name the file (a blob's digest); empty: the base name of
  // Dest, and Dest itself where the local file fails.
  std::string Name;
};

struct Result {
  std::string Path;
  int64_t Size = 0;
  std::vector<Algorithm> Verified;  // the request's checksum algorithms, in order
  std::string SHA256;               // lower-case hex of the stored bytes
};

class Fetcher {
 public:
  std::shared_ptr<httpx::Transport> HTTP;  // the unsigned client
  std::string RepoURL;
  download::Credential Credential;  // its Scheme forces one; empty: the challenge decides
  std::string NoCredentialHint;
  int Attempts = 0;  // 0 or less: 3
  SleepFunc Sleep;   // replaces the wait between attempts

  base::Result<Result> Fetch(const base::Context& ctx, const FetchRequest& req);
  // The whole answer body, at most limit bytes.
  base::Result<std::string> Bytes(const base::Context& ctx, const std::string& url, int64_t limit, bool token_in_url);

  // The scheme learned from the first answered challenge; empty before.
  std::string LearnedScheme() const;

 private:
  base::Result<httpx::Response> open(const base::Context& ctx, const std::string& url, bool token_in_url);
  base::Result<Result> once(const base::Context& ctx, const FetchRequest& req);
  base::Error wait(const base::Context& ctx, int attempt);
  int attempts() const { return Attempts > 0 ? Attempts : 3; }

  mutable std::mutex mu_;
  std::string scheme_;
};

// The answer ran past the length it announced: refused at once, as another
// attempt would not mend it.
class TooLongError : public base::ErrorNode {
 public:
  TooLongError(std::string name, int64_t length) : Name(std::move(name)), Length(length) {}
  std::string Name;
  int64_t Length;
  std::string Message() const override;
  std::string_view TypeName() const override { return "*download.TooLongError"; }
};

// Every attempt ended in a broken body; Last is the last one's error. Its
// text tells why nothing was resumed; a caller may say it in its own words.
class GaveUpError : public base::ErrorNode {
 public:
  GaveUpError(base::Error last, int attempts) : Last(std::move(last)), Attempts(attempts) {}
  base::Error Last;
  int Attempts;
  std::string Message() const override;
  base::Error Unwrap() const override { return Last; }
  std::string_view TypeName() const override { return "*download.GaveUpError"; }
};

// Without overwrite, anything at dest (a link is not followed) is the usage
// error "%s already exists; pass --force to replace it": the check every
// download makes before its first request.
base::Error RefuseExisting(const std::string& dest, bool overwrite);

// True when the chain holds an APIError with status 404.
bool IsNotFound(const base::Error& err);

// The scheme a challenge asks for: "basic" (also for an empty challenge and
// whenever Basic is offered), "bearer", or "" for none we speak.
std::string PickScheme(const std::string& challenge);

// Turns an error answer (status 400 or more) of the repository host into
// the program's APIError: its own error envelope ("msgId", "text",
// "errorCode") or an "errors" list are read as a problem document first.
base::Error DecodeFailure(httpx::Transport& http, httpx::Response& resp);

// An answer body held in memory, such as a refusal already read.
std::unique_ptr<httpx::ResponseBody> MemoryBody(std::string data);

// The part file a download is written to beside its destination: "." +
// the first 120 bytes of base + "." + 12 hex digits + ".part". Fetch has
// platform::CreateTemp draw the hex digits between TempPrefix and
// kPartSuffix.
std::string TempName(const std::string& base, const std::string& random_hex);
std::string TempPrefix(const std::string& base);
inline constexpr std::string_view kPartSuffix = ".part";

}  // namespace tav::download
