/*
 * Downloads files and documents over HTTP from a repository host. open first sends a GET without
 * credentials. It answers a 401 challenge once with the credential, but only for a URL of the
 * repository, and it stores the scheme that worked under a mutex so later requests send it at
 * once. Fetch drives once up to attempts() times with waits in between, retrying only a broken
 * body that httpx judges transient. once streams the body block by block into a hidden part file
 * beside the destination while Hashes digests it, then checks the announced length and the digests
 * before renaming. Bytes reads a whole capped body with its own retry loop, and DecodeFailure
 * rewrites error answers into problem documents before the transport turns them into errors.
 */
#include "download/fetcher.h"

#include <algorithm>
#include <span>

#include "base/format.h"
#include "base/io.h"
#include "base/path.h"
#include "base/scope.h"
#include "base/strings.h"
#include "base/url.h"
#include "download/get.h"
#include "errs/errs.h"
#include "httpx/challenge.h"
#include "httpx/errors.h"
#include "httpx/redact.h"
#include "httpx/retry.h"
#include "json/read.h"
#include "json/write.h"
#include "platform/files.h"
#include "platform/lazylib.h"

namespace tav::download {
namespace {

// Cap on how much of an error answer is read. One byte more is requested, so a longer body can be
// told apart and passed on unparsed.
constexpr std::size_t kMaxFailureBody = 1 << 20;

// A failure while receiving the answer body: the only kind Fetch retries.
class BodyError : public base::ErrorNode {
 public:
  // Only once wraps its receive failures in this type, so Fetch can tell them from open, write and
  // digest failures, which it returns at once.
  explicit BodyError(base::Error cause) : cause_(std::move(cause)) {}
  std::string Message() const override { return cause_.Message(); }
  base::Error Unwrap() const override { return cause_; }
  std::string_view TypeName() const override { return "*download.bodyError"; }

 private:
  base::Error cause_;
};

// An error whose text was redacted; the cause stays reachable.
class Redacted : public base::ErrorNode {
 public:
  Redacted(std::string text, base::Error cause) : text_(std::move(text)), cause_(std::move(cause)) {}
  std::string Message() const override { return text_; }
  base::Error Unwrap() const override { return cause_; }
  std::string_view TypeName() const override { return "*download.redacted"; }

 private:
  std::string text_;
  base::Error cause_;
};

// Wraps only when redaction changed the text, so an error with nothing to hide keeps its own node
// on top. The original error stays reachable through Unwrap for checks that walk the chain.
base::Error RedactErr(const base::Error& err) {
  if (!err) return err;
  std::string text = err.Message();
  std::string red = httpx::RedactText(text);
  if (red == text) return err;
  return base::Error(std::make_shared<Redacted>(std::move(red), err));
}

std::string RedactURL(const std::string& u) { return httpx::RedactText(u); }

// An empty scheme (nothing learned yet) or one that Header rejects yields no header, so the
// request goes out anonymously instead of failing.
std::string HeaderFor(const Credential& c, const std::string& scheme) {
  if (scheme.empty()) return "";
  auto header = c.Header(scheme);
  return header.ok() ? *header : "";
}

// A 2xx answer passes through. A status of 400 or more becomes an API error through DecodeFailure.
// Anything else, such as a 3xx the client did not follow, is closed and reported with its status.
base::Result<httpx::Response> Check(httpx::Transport& http, httpx::Response resp) {
  if (resp.StatusCode >= 200 && resp.StatusCode <= 299) return resp;
  if (resp.StatusCode >= 400) return DecodeFailure(http, resp);
  int status = resp.StatusCode;
  resp.Close();
  return base::Errorf(
      "the server answered HTTP %d; tav follows redirects itself and expected a file, check the registry URL of the "
      "profile",
      status);
}

}  // namespace

// substr clamps to the string's length, so a base shorter than 120 bytes is kept whole and a
// 200-byte name keeps its first 120. The leading dot hides the part file.
std::string TempPrefix(const std::string& base) { return "." + base.substr(0, 120) + "."; }

std::string TempName(const std::string& base, const std::string& random_hex) {
  return TempPrefix(base) + random_hex + std::string(kPartSuffix);
}

// With overwrite nothing is checked here; Fetch refuses a directory separately.
base::Error RefuseExisting(const std::string& dest, bool overwrite) {
  if (!overwrite && platform::Exists(dest)) return errs::Usagef("%s already exists; pass --force to replace it", dest);
  return {};
}

// Walks the whole Unwrap chain, so a 404 still counts when it is wrapped in context. A null error
// gives false.
bool IsNotFound(const base::Error& err) {
  if (!err) return false;
  for (base::Error e = err; e; e = e.Unwrap()) {
    if (auto api = std::dynamic_pointer_cast<errs::APIError>(e.node()); api && api->Status == 404) return true;
  }
  return false;
}

// A challenge of only whitespace counts as empty and gets Basic. Basic wins over Bearer in any
// order, so "Bearer realm=x, Basic realm=y" gives basic. Matching is on parsed scheme names, so a
// realm text of "basic" or a token like "Basicx" does not count.
std::string PickScheme(const std::string& challenge) {
  if (challenge.find_first_not_of(" \t\r\n\v\f") == std::string::npos) return "basic";
  std::vector<httpx::Challenge> offered;
  httpx::ParseChallengeValue(challenge, offered);
  if (httpx::FindChallenge(offered, "basic")) return "basic";
  if (httpx::FindChallenge(offered, "bearer")) return "bearer";
  return "";
}

std::string TooLongError::Message() const {
  return base::Sprintf("receiving %s: the server sent more than the %d bytes it announced", Name, Length);
}

std::string GaveUpError::Message() const {
  return base::Sprintf(
      "%s (gave up after %d attempts; a download restarts from the first byte because the server cannot resume one)",
      Last.Message(), Attempts);
}

// Reads at most kMaxFailureBody + 1 bytes and closes the original body. A failed read leaves the
// body empty.
base::Error DecodeFailure(httpx::Transport& http, httpx::Response& resp) {
  std::string body;
  if (resp.Body) {
    auto got = base::ReadPrefix(*resp.Body, kMaxFailureBody + 1);
    if (got.ok()) body = std::move(*got);
    resp.Body->Close();
  }
  // A body over the cap is passed on as read, without parsing.
  if (body.size() <= kMaxFailureBody) {
    // Only a JSON object is considered; any other body reaches http.Error unchanged.
    if (auto value = json::Parse(body); value.ok() && value->kind() == json::Kind::kObject) {
      json::Object obj(*value);
      std::string msg_id, text, error_id, detail;
      obj.Get("msgId", msg_id);
      bool replace = false;
      std::string out;
      json::Writer w(out);
      // Writes a problem document with the answer's status and the given code, detail and trace
      // id, leaving the other fields empty or null, and marks the body for replacement.
      auto problem = [&](const std::string& code, const std::string& det, const std::string& trace) {
        w.BeginObject();
        w.Key("type"), w.String("");
        w.Key("title"), w.String("");
        w.Key("status"), w.Int(resp.StatusCode);
        w.Key("detail"), w.String(det);
        w.Key("instance"), w.String("");
        w.Key("code"), w.String(code);
        w.Key("traceId"), w.String(trace);
        w.Key("errors"), w.Null();
        w.EndObject();
        replace = true;
      };
      // The host's own envelope wins. msgId becomes the code, text the detail and errorCode the
      // trace id, so {"msgId":"quota","text":"over quota","errorCode":"E-1"} gives code quota,
      // detail "over quota" and trace E-1.
      if (!msg_id.empty()) {
        obj.Get("text", text);
        obj.Get("errorCode", error_id);
        problem(msg_id, text, error_id);
      } else if (auto errors = obj.Find("errors"); errors && errors->kind() == json::Kind::kArray) {
        auto elems = errors->Elements();
        if (!elems.empty() && elems[0].kind() == json::Kind::kObject) {
          json::Object first(elems[0]);
          first.Get("detail", detail);
          if (detail.empty()) first.Get("message", detail);
          if (!detail.empty()) problem("", detail, "");
        }
      }
      // If the writer failed, the original body is kept.
      if (replace && !w.Err()) body = std::move(out);
    }
  }
  // The consumed body is replaced by one held in memory, so http.Error can still read the text,
  // rewritten or not.
  resp.Body = MemoryBody(std::move(body));
  return http.Error(resp);
}

// The data lives inside the body object, and Close does nothing, so closing it more than once has
// no effect.
std::unique_ptr<httpx::ResponseBody> MemoryBody(std::string data) {
  class StringBody : public httpx::ResponseBody {
   public:
    explicit StringBody(std::string data) : r_(std::move(data)) {}
    base::Result<std::size_t> Read(char* buf, std::size_t n) override { return r_.Read(buf, n); }
    void Close() override {}

   private:
    base::StringReader r_;
  };
  return std::make_unique<StringBody>(std::move(data));
}

// The lock pairs with the write in open, so fetches on several threads through one Fetcher each
// read a whole string.
std::string Fetcher::LearnedScheme() const {
  std::lock_guard<std::mutex> lock(mu_);
  return scheme_;
}

base::Error Fetcher::wait(const base::Context& ctx, int attempt) {
  // 0.5 s before the second attempt, doubling, at most 4 s, and exactly
  // that: the download's own numbers on the client's schedule, without the
  // jitter of the client's retries.
  const base::Duration d = httpx::Backoff(std::chrono::milliseconds(500), std::chrono::seconds(4), attempt - 2);
  if (Sleep) {
    // A replacement Sleep that returns cleanly is still followed by ctx.Err(), so a cancellation
    // during the wait ends the retries.
    if (base::Error err = Sleep(ctx, d)) return err;
    return ctx.Err();
  }
  return ctx.Sleep(d);
}

base::Result<httpx::Response> Fetcher::open(const base::Context& ctx, const std::string& raw, bool token_in_url) {
  auto u = base::url::Parse(raw);
  if (!u.ok()) return RedactErr(base::Errorf("the download URL is not valid: %w", u.error()));
  // The credential may be offered only when the URL carries no token, a secret exists and
  // ToRepository accepts the URL for RepoURL. Until a scheme is learned, the first request carries
  // no Authorization header.
  const bool may = !token_in_url && !Credential.IsZero() && ToRepository(*u, RepoURL);
  std::string header;
  if (may) header = HeaderFor(Credential, LearnedScheme());
  if (!HTTP) return base::Errorf("download has no HTTP client (internal error)");
  // No transparent decompression: the bytes hashed and counted are the
  // file's own.
  auto get = [&](std::string authorization) {
    return SendGet(ctx, *HTTP,
                   {.URL = *u,
                    .RepoURL = RepoURL,
                    .Authorization = std::move(authorization),
                    .Header = {{"Accept-Encoding", "identity"}}});
  };
  auto resp = get(header);
  if (!resp.ok()) return resp.error();
  // Any status other than 401 is final here; only a 401 leads to a second request.
  if (resp->StatusCode != 401) return Check(*HTTP, std::move(*resp));

  std::string challenge;
  // Several WWW-Authenticate headers are joined with ", " into one challenge list for PickScheme.
  if (const auto* values = resp->Header.Values("WWW-Authenticate")) {
    for (std::size_t i = 0; i < values->size(); ++i) challenge += (i ? ", " : "") + (*values)[i];
  }
  resp->Close();
  std::string shown = RedactURL(raw);
  // Refusals are checked in a fixed order before the challenge is answered: first a token in the
  // URL, then a header that was already sent (the learned scheme failed), then no right to offer
  // the credential.
  if (token_in_url) {
    return errs::Authf(
        "the server refused the download token for %s (HTTP 401); it may have expired, or it belongs to another "
        "file; ask the web panel for a new one",
        shown);
  }
  // A learned scheme that is refused is not retried with another scheme.
  if (!header.empty()) {
    return errs::Authf(
        "the server refused the credentials for %s; check that the token is valid and may read this "
        "repository",
        shown);
  }
  // A missing secret and a URL outside the repository both end here, so another origin never sees
  // the credential.
  if (!may) {
    std::string text = "the repository requires credentials (HTTP 401) for " + shown;
    if (!NoCredentialHint.empty()) text += ". " + NoCredentialHint;
    return errs::Authf("%s", text);
  }
  // A scheme set on the credential overrides the challenge.
  std::string scheme = !Credential.Scheme.empty() ? Credential.Scheme : PickScheme(challenge);
  // The challenge text is stripped of control characters and redacted before it enters the
  // message.
  if (scheme.empty()) {
    return errs::Authf(
        "the server asks for an authentication scheme tav does not support (%s); only Basic and "
        "Bearer are supported",
        httpx::RedactText(base::StripControl(challenge)));
  }
  // Exactly one retry with the credential. A second 401 fails, and the scheme is not recorded.
  auto again = get(HeaderFor(Credential, scheme));
  if (!again.ok()) return again.error();
  if (again->StatusCode == 401) {
    again->Close();
    return errs::Authf(
        "the server refused the credentials for %s (HTTP 401 with %s authentication); check that the "
        "token is valid and may read this repository",
        shown, scheme);
  }
  {
    // The scheme is recorded whenever the second answer is not a 401, before Check judges its
    // status. Later requests then send the header up front.
    std::lock_guard<std::mutex> lock(mu_);
    scheme_ = scheme;
  }
  return Check(*HTTP, std::move(*again));
}

base::Result<Result> Fetcher::Fetch(const base::Context& ctx, const FetchRequest& req) {
  // Every check runs before any request: a destination is set, RefuseExisting passes, the
  // destination is not a directory (Lstat does not follow a link), and crypto is loaded for
  // hashing.
  if (req.Dest.empty()) return base::Errorf("download has no destination (internal error)");
  if (base::Error err = RefuseExisting(req.Dest, req.Overwrite)) return err;
  if (auto info = platform::Lstat(req.Dest); info.ok() && info->IsDir()) {
    return errs::Usagef("%s is a directory; tav replaces only a file", req.Dest);
  }
  if (base::Error err = platform::LoadCrypto()) return base::Errorf("cannot verify downloads: %w", err);
  base::Error last;
  for (int n = 1;; ++n) {
    // n counts attempts from 1. With 3 attempts, the fourth pass returns a GaveUpError that holds
    // the error of the third try. attempts() is at least 1, so last is always set by then.
    if (n > attempts()) return base::Error(std::make_shared<GaveUpError>(last, attempts()));
    if (n >= 2) {
      // There is no wait before the first try; wait(ctx, 2) waits 0.5 s.
      if (base::Error err = wait(ctx, n)) return err;
    }
    auto res = once(ctx, req);
    if (res.ok()) return res;
    last = res.error();
    // Only a BodyError that httpx calls transient is retried, and never once the context has
    // ended. Open failures, TooLongError and digest mismatches return at once.
    if (ctx.Done() || !base::IsKind<BodyError>(last) || !httpx::Transient(last)) return last;
  }
}

base::Result<Result> Fetcher::once(const base::Context& ctx, const FetchRequest& req) {
  // A caller's opener replaces open entirely, including the challenge and credential handling.
  base::Result<httpx::Response> got = req.Open ? req.Open(ctx) : open(ctx, req.URL, req.TokenInURL);
  if (!got.ok()) return got.error();
  httpx::Response resp = std::move(*got);
  // The response is closed on every way out, success included. Each attempt opens afresh and gets
  // a new part file, so a retry starts from the first byte.
  auto close_body = base::ScopeExit([&] { resp.Close(); });

  std::string dir = base::DirName(req.Dest);
  if (base::Error err = platform::MakeDirs(dir, 0777)) {
    return base::Errorf("creating the destination directory: %w", err);
  }
  // name labels receive and digest messages. local labels write failures and is Dest unless the
  // request gives a Name.
  std::string name = req.Name.empty() ? base::BaseName(req.Dest) : req.Name;
  const std::string& local = req.Name.empty() ? req.Dest : req.Name;
  // The user's file: the umask decides who else may read it.
  auto tmp =
      platform::CreateTemp(dir, TempPrefix(name), {.suffix = std::string(kPartSuffix), .hex = true, .mode = 0666});
  if (!tmp.ok()) return base::Errorf("creating a temporary file next to %s: %w", req.Dest, tmp.error());
  // The path is kept apart because the cleanup resets *tmp before it removes the file.
  std::string tmp_path = tmp->Path();
  bool placed = false;
  // Until the rename succeeds, every return closes and deletes the part file, so a failed attempt
  // leaves nothing beside the destination.
  auto cleanup = base::ScopeExit([&] {
    if (!placed) {
      *tmp = platform::File();  // closes
      (void)platform::Remove(tmp_path);
    }
  });

  // A body of more than one block is hashed on threads of their own, a
  // block at a time, while the next blocks are received. Every piece is
  // written as it comes: the part file holds all that was received. An
  // announced length is read and one byte more, to see a longer answer.
  const int64_t announced = resp.ContentLength;
  // Hashing runs on threads when the length is unknown (-1) or larger than one block.
  Hashes hashes(req.Checksums, announced < 0 || announced > static_cast<int64_t>(Hashes::kBlock));
  int64_t copied = 0;
  base::Error copy_err;
  for (bool end = false; !end;) {
    // Each outer pass fills one block from Hashes. Commit then hands over the n bytes filled,
    // including a short last block or an empty one.
    std::span<char> block = hashes.Block();
    std::size_t n = 0;
    while (n < block.size()) {
      // The context is checked before every read. Its error becomes the copy error, which is
      // wrapped as a BodyError below, but Fetch does not retry it because the context is done.
      if (base::Error err = ctx.Err()) {
        copy_err = err;
        end = true;
        break;
      }
      std::size_t room = block.size() - n;
      // With a known length, at most announced + 1 - copied bytes are asked for. Announced 3
      // against a body of "hello" reads 4 bytes, then room is 0, so the extra byte proves the
      // answer too long without reading the rest.
      if (announced >= 0) room = static_cast<std::size_t>(std::min<int64_t>(room, announced + 1 - copied));
      if (room == 0) {
        end = true;
        break;
      }
      auto got = resp.Body->Read(block.data() + n, room);
      if (!got.ok()) {
        // EOF ends the copy normally; whether it came early is judged against the announced length
        // below.
        if (!base::Is(got.error(), base::ErrEOF)) copy_err = got.error();
        end = true;
        break;
      }
      // A read of zero bytes is simply tried again.
      if (*got == 0) continue;
      // Bytes are written as they arrive, so the part file holds everything received.
      if (base::Error err = tmp->Write(std::string_view(block.data() + n, *got))) {
        return base::Errorf("writing %s: %w", local, err);
      }
      n += *got;
      copied += static_cast<int64_t>(*got);
    }
    hashes.Commit(n);
  }
  // More bytes than announced is final and is not a BodyError, so it is never retried. Fewer bytes
  // become an unexpected EOF, which is retried, as with "he" against 5 announced.
  if (!copy_err && announced >= 0 && copied > announced) {
    return base::Error(std::make_shared<TooLongError>(name, announced));
  }
  if (!copy_err && announced >= 0 && copied != announced) {
    copy_err = httpx::NewNetError(httpx::NetErrorKind::kUnexpectedEOF, "unexpected EOF");
  }
  if (copy_err) {
    // BodyError goes on top so Fetch's retry check sees it, and its message is the redacted text.
    return base::Error(std::make_shared<BodyError>(RedactErr(base::Errorf("receiving %s: %w", name, copy_err))));
  }
  // Digests are checked before the file is closed and moved, so a mismatch leaves an existing
  // destination untouched.
  if (base::Error err = hashes.Verify(name, req.Checksums)) return err;
  if (base::Error err = tmp->Close()) return base::Errorf("writing %s: %w", local, err);
  // Only here is an old destination replaced, in a single rename.
  if (base::Error err = platform::Rename(tmp_path, req.Dest)) {
    return base::Errorf("moving the download into place: %w", err);
  }
  // placed stops the cleanup. A failure to sync the directory is ignored because the file is
  // already in place.
  placed = true;
  (void)platform::SyncDir(dir);
  Result r;
  r.Path = req.Dest;
  r.Size = copied;
  // Verified follows the request's order. SHA256 is reported even when no checksum was asked for.
  for (const platform::Digest& d : req.Checksums) r.Verified.push_back(d.Algorithm());
  r.SHA256 = hashes.SHA256Hex();
  return r;
}

base::Result<std::string> Fetcher::Bytes(const base::Context& ctx, const std::string& url, int64_t limit,
                                         bool token_in_url) {
  // A negative limit is treated as 0.
  if (limit < 0) limit = 0;
  base::Error last;
  // As in Fetch, only failures while reading the body are retried; open errors, refusals included,
  // return at once. Running out returns the last error itself, not a GaveUpError.
  for (int n = 1; n <= attempts(); ++n) {
    if (n >= 2) {
      if (base::Error err = wait(ctx, n)) return err;
    }
    auto resp = open(ctx, url, token_in_url);
    if (!resp.ok()) return resp.error();
    auto body = resp->ReadAll(static_cast<std::size_t>(limit));
    // An answer over the limit is final and is not retried.
    if (!body.ok() && base::IsKind<httpx::AnswerTooLargeError>(body.error())) {
      return base::Errorf("the answer to %s is larger than %d bytes; tav refuses to hold it in memory", RedactURL(url),
                          limit);
    }
    if (body.ok()) {
      // A body whose size differs from the announced length is retried as an unexpected EOF unless
      // the context has ended.
      if (resp->ContentLength >= 0 && static_cast<int64_t>(body->size()) != resp->ContentLength) {
        last = RedactErr(base::Errorf("reading %s: %w", RedactURL(url),
                                      httpx::NewNetError(httpx::NetErrorKind::kUnexpectedEOF, "unexpected EOF")));
        if (ctx.Done()) return last;
        continue;
      }
      return std::move(*body);
    }
    last = RedactErr(base::Errorf("reading %s: %w", RedactURL(url), body.error()));
    if (ctx.Done() || !httpx::Transient(body.error())) return last;
  }
  return last;
}

}  // namespace tav::download
