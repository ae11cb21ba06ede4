/*
 * Builds and runs the HTTP client. NewClientWithLimits loads libcurl and the crypto library, reads
 * an optional CA bundle, builds the user agent and keeps everything in a shared ClientState.
 * Client::Do may bound the context with a timeout, then runs DoChain, which follows redirects
 * itself and sends each round through Layers: URL credentials and the guard, then user agent,
 * authorizer and credential holder, then retries, then the optional dump and the transport. Errors
 * leaving Do are scrubbed by ClientState::Clean, except guard refusals. Client::Error decodes a
 * capped prefix of an error answer with the credential facts the Authorizer recorded through
 * RecordCredential.
 */
#include "httpx/client.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <tuple>

#include "base/encoding.h"
#include "base/format.h"
#include "base/io.h"
#include "base/strings.h"
#include "build/build.h"
#include "httpx/detail.h"
#include "platform/lazylib.h"
#include "platform/openfile.h"

namespace tav::httpx {

using base::Context;
using base::Error;
using base::Errorf;
using base::Result;
using detail::Access;
using detail::ClientState;
using detail::CredentialHolder;

namespace {

// Only its address is used: it keys the per-request CredentialHolder that Headers puts into the
// context and RecordCredential looks up.
const char kCredentialKey = 0;

// A guard's refusal on its way out of the layers; Do hands back the error
// inside, unchanged.
class GuardRefusal : public base::ErrorNode {
 public:
  explicit GuardRefusal(Error err) : err_(std::move(err)) {}
  std::string Message() const override { return err_.Message(); }
  Error Unwrap() const override { return err_; }
  // Do finds the refusal with base::As even after DoChain has prefixed it with method and URL, and
  // returns Inner so the caller gets the guard's own error.
  const Error& Inner() const { return err_; }

 private:
  Error err_;
};

// Chosen at compile time; a Linux x86-64 build yields "linux/amd64", which goes into the user
// agent.
std::string Platform() {
#if defined(__linux__)
  std::string os = "linux";
#elif defined(__APPLE__)
  std::string os = "darwin";
#elif defined(_WIN32)
  std::string os = "windows";
#else
  std::string os = "unknown";
#endif
#if defined(__x86_64__)
  return os + "/amd64";
#elif defined(__aarch64__)
  return os + "/arm64";
#elif defined(__i386__)
  return os + "/386";
#else
  return os + "/unknown";
#endif
}

// Lower-cases the first letter unless the second is also a capital, so "No such file or directory"
// becomes "no such file or directory" while a message starting with an acronym keeps it.
std::string ErrnoText(int e) {
  std::string text = std::strerror(e);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' && !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

// The most a CA bundle may hold; every public CA together is about 0.2 MiB.
constexpr std::size_t kMaxCABundle = 16u << 20;

// The failed call on a path, worded as Go's os.ReadFile words it.
Error GoPathError(const Error& err, const std::string& path) {
  // A failure that is not a platform::PathError falls back to "read <path>: <error>".
  auto p = base::As<platform::PathError>(err);
  if (!p) return Errorf("read %s: %v", path, err);
  return Errorf("%s %s: %s", p->Op(), path, ErrnoText(p->Errno()));
}

Result<std::string> ReadFile(const std::string& path) {
  auto f = platform::OpenRead(path);
  if (!f.ok()) return GoPathError(f.error(), path);
  // The cap keeps a huge file out of memory; going over it is reported through GoPathError like an
  // open failure.
  auto data = base::ReadAll(*f, kMaxCABundle);
  if (!data.ok()) return GoPathError(data.error(), path);
  return data;
}

// The certificates of a PEM bundle, written out again as PEM; blocks that
// are not certificates, or that do not parse, are skipped.
Result<std::string> LoadCABundle(const std::string& path) {
  auto data = ReadFile(path);
  if (!data.ok()) return errs::Usagef("cannot read the CA bundle %q: %v", path, data.error());
  // The memory BIO reads straight from data's buffer, which lives until both BIOs are freed below.
  BIO* in = BIO_new_mem_buf(data->data(), static_cast<int>(data->size()));
  BIO* out = BIO_new(BIO_s_mem());
  int count = 0;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* der = nullptr;
    long len = 0;
    // The loop ends at the end of input or at the first block PEM_read_bio cannot read.
    if (PEM_read_bio(in, &name, &header, &der, &len) != 1) break;
    // Only blocks named CERTIFICATE without encryption headers are parsed; each that d2i_X509
    // accepts is written out again as PEM and counted.
    if (std::strcmp(name, "CERTIFICATE") == 0 && header[0] == '\0') {
      const unsigned char* p = der;
      if (X509* cert = d2i_X509(nullptr, &p, len)) {
        if (PEM_write_bio_X509(out, cert) == 1) ++count;
        X509_free(cert);
      }
    }
    // PEM_read_bio allocates these for each block, so they are freed every round, parsed or not.
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(der);
  }
  // Reading to the end leaves an entry on OpenSSL's error queue; clearing it keeps it from showing
  // up in a later OpenSSL call.
  ERR_clear_error();
  std::string pem;
  char* p = nullptr;
  // BIO_get_mem_data points into out's buffer, so the text is copied before out is freed.
  long n = BIO_get_mem_data(out, &p);
  if (n > 0) pem.assign(p, static_cast<std::size_t>(n));
  BIO_free(in);
  BIO_free(out);
  // The count, not the output size, decides: a file holding only keys or unparsable blocks is
  // refused as a usage error.
  if (count == 0) return errs::Usagef("the CA bundle %q holds no PEM certificate", path);
  return pem;
}

// "Get", "Post": the method as the operation of a client error.
std::string Op(const std::string& method) {
  // For example "POST" becomes "Post"; an empty method stays empty.
  if (method.empty()) return method;
  return method.substr(0, 1) + base::ToLower(method.substr(1));
}

// Only a URL with a password is copied and changed; String() percent-encodes the asterisks, so the
// encoded form before '@' is turned back into "***@", giving user:***@host.
std::string StripPassword(const base::url::URL& u) {
  if (u.user && u.user->password_set) {
    base::url::URL copy = u;
    copy.user->password = "***";
    std::string s = copy.String();
    return base::ReplaceAll(s, "%2A%2A%2A@", "***@");
  }
  return u.String();
}

bool IsDomainOrSubdomain(const std::string& sub, const std::string& parent) {
  if (sub == parent) return true;
  // A ':' or '%' marks an IPv6 literal, which matches only when equal to the parent.
  if (sub.find_first_of(":%") != std::string::npos) return false;  // an IPv6 address
  // The dot check keeps "badexample.com" from counting under "example.com", while "a.example.com"
  // passes.
  return base::HasSuffix(sub, parent) && sub.size() > parent.size() && sub[sub.size() - parent.size() - 1] == '.';
}

// The initial request's headers for a redirected request; credentials stay
// behind when the host changes to one that is not the same or below it.
Header CopyHeaders(const Header& initial, const base::url::URL& prev, const base::url::URL& dest) {
  Header out;
  for (const auto& [name, values] : initial) {
    if (name == "Authorization" || name == "Www-Authenticate" || name == "Cookie" || name == "Cookie2") {
      // Hosts are lower-cased first; a hop from a.example.com to x.a.example.com keeps these
      // headers, one to example.com drops them.
      if (!IsDomainOrSubdomain(base::ToLower(dest.Hostname()), base::ToLower(prev.Hostname()))) continue;
    }
    for (const auto& v : values) out.Add(name, v);
  }
  return out;
}

std::string RefererFor(const base::url::URL& last, const base::url::URL& next, const std::string& explicit_ref) {
  // Going from https to http sends no Referer at all, even an explicit one; otherwise an explicit
  // Referer wins, else the previous URL without user info or fragment.
  if (base::EqualFold(last.scheme, "https") && base::EqualFold(next.scheme, "http")) return {};
  if (!explicit_ref.empty()) return explicit_ref;
  base::url::URL ref = last;
  ref.user.reset();
  ref.fragment.clear();
  ref.raw_fragment.clear();
  return ref.String();
}

// The redirect policy, consulted before each redirected request is sent;
// sent counts the requests sent so far, the first included.
Error CheckRedirect(Request& next, const Request& first, int sent) {
  // sent counts requests already made, so when the tenth answer is again a redirect, the eleventh
  // request is refused.
  if (sent >= 10) return Error::New("stopped after 10 redirects");
  // Compared with the first request's scheme, so a chain that began on https can never reach http
  // at any hop.
  if (base::EqualFold(first.URL.scheme, "https") && !base::EqualFold(next.URL.scheme, "https")) {
    return Error::New("refusing to follow a redirect from https to http");
  }
  // Across origins only GET and HEAD may go on, and the credential headers are removed from next,
  // including the Referer DoChain has just set.
  if (!SameOrigin(next.URL, first.URL)) {
    if (next.Method != "GET" && next.Method != "HEAD") {
      return Error::New("refusing to follow a redirect of a push request to another host");
    }
    for (const char* name : {"Authorization", "Proxy-Authorization", "Cookie", "Referer"}) next.Header.Del(name);
  }
  return {};
}

// Reads and drops at most n bytes, then closes the body.
void Discard(Response& resp, std::size_t n) {
  // The read's result is ignored; the body is closed whatever it returned.
  if (resp.Body) (void)base::ReadPrefix(*resp.Body, n);
  resp.Close();
}

// A body that ends the client's time limit when it is closed.
class TimeoutBody : public ResponseBody {
 public:
  // Both contexts are kept so Read can tell a deadline set by the client's Timeout (limited done,
  // outer not) from the caller's own.
  TimeoutBody(std::unique_ptr<ResponseBody> inner, base::CancelFunc cancel, Context outer, Context limited)
      : inner_(std::move(inner)), cancel_(std::move(cancel)), outer_(std::move(outer)), limited_(std::move(limited)) {}
  // Destruction also closes, so the timeout is released even when the caller never calls Close;
  // cancel_ may then run twice.
  ~TimeoutBody() override { Close(); }
  Result<std::size_t> Read(char* buf, std::size_t n) override {
    auto r = inner_->Read(buf, n);
    // %w keeps ErrDeadlineExceeded findable with base::Is; a deadline of the caller's own context
    // passes through unchanged.
    if (!r.ok() && base::Is(r.error(), base::ErrDeadlineExceeded) && !outer_.Done() && limited_.Done()) {
      return Errorf("%w (Client.Timeout or context cancellation while reading body)", r.error());
    }
    return r;
  }
  void Close() override {
    if (inner_) inner_->Close();
    cancel_();
  }
  std::optional<std::string> TakeRest(std::size_t limit) override {
    if (!inner_) return std::nullopt;
    return inner_->TakeRest(limit);
  }

 private:
  std::unique_ptr<ResponseBody> inner_;
  base::CancelFunc cancel_;
  Context outer_, limited_;
};

}  // namespace

// ---- bodies ----

RequestBody RequestBody::Bytes(std::string data) {
  // The bytes are shared, so a redirected request's copy of the body points at the same text; an
  // empty string makes Empty() true.
  RequestBody b;
  b.size_ = static_cast<int64_t>(data.size());
  b.data_ = std::make_shared<const std::string>(std::move(data));
  b.present_ = true;
  return b;
}

RequestBody RequestBody::Source(Opener open, int64_t size) {
  RequestBody b;
  b.open_ = std::move(open);
  // Any negative size becomes -1, meaning unknown.
  b.size_ = size < 0 ? -1 : size;
  b.present_ = true;
  return b;
}

// The reader sits in a shared holder captured by the opener: the first Open moves it out under the
// mutex, and every later Open fails. replayable_ false lets DoChain return a 307 or 308 rather
// than resend.
RequestBody RequestBody::Once(std::unique_ptr<base::Reader> body, int64_t size) {
  struct Holder {
    std::mutex mu;
    std::unique_ptr<base::Reader> body;
  };
  auto holder = std::make_shared<Holder>();
  holder->body = std::move(body);
  RequestBody b = Source(
      [holder]() -> Result<std::unique_ptr<base::Reader>> {
        std::lock_guard<std::mutex> lock(holder->mu);
        if (!holder->body) return Error::New("the request body was already sent and cannot be sent again");
        return std::move(holder->body);
      },
      size);
  b.replayable_ = false;
  return b;
}

Result<std::unique_ptr<base::Reader>> RequestBody::Open() const {
  // A Bytes body gives a fresh reader on every call; no body yields an empty reader, not null.
  if (data_) return std::unique_ptr<base::Reader>(std::make_unique<base::StringReader>(*data_));
  if (open_) return open_();
  return std::unique_ptr<base::Reader>(std::make_unique<base::StringReader>(std::string()));
}

Result<Request> NewRequest(std::string method, std::string_view url, RequestBody body) {
  auto u = base::url::Parse(url);
  if (!u.ok()) return u.error();
  Request req;
  // An empty method becomes GET; the method is otherwise taken as given.
  req.Method = method.empty() ? "GET" : std::move(method);
  req.URL = std::move(*u);
  req.Body = std::move(body);
  return req;
}

std::size_t ExpectedLength(const Response& resp) {
  // An unknown length (-1) and zero both give 0.
  return resp.ContentLength > 0 ? static_cast<std::size_t>(resp.ContentLength) : 0;
}

Result<std::string> Response::ReadAll(std::size_t max) {
  if (!Body) return std::string();
  // Close runs before the result is checked, so the body is closed on success, failure and
  // overflow alike; base's TooLargeError becomes an AnswerTooLargeError carrying max.
  auto data = base::ReadAll(*Body, max, ExpectedLength(*this));
  Close();
  if (!data.ok() && base::IsKind<base::TooLargeError>(data.error())) {
    return Error(std::make_shared<AnswerTooLargeError>(max));
  }
  return data;
}

std::string AnswerTooLargeError::Message() const { return base::Sprintf("the answer is larger than %d bytes", Limit); }

void Response::Close() {
  if (Body) Body->Close();
}

// ---- credential facts ----

void RecordCredential(const Context& ctx, const errs::CredentialFacts& facts) {
  // A context without a holder, or with a null one, records nothing.
  const auto* holder = ctx.ValueAs<std::shared_ptr<CredentialHolder>>(&kCredentialKey);
  if (!holder || !*holder) return;
  // The lock orders this write against CredentialOf, which reads the same holder once the response
  // is out.
  std::lock_guard<std::mutex> lock((*holder)->mu);
  (*holder)->facts = facts;
}

errs::CredentialFacts CredentialOf(const Response* resp) {
  if (!resp) return {};
  // The holder is set by Headers only on a successful round trip; a response without one gives
  // empty facts.
  const auto& holder = Access::Credential(*resp);
  if (!holder) return {};
  std::lock_guard<std::mutex> lock(holder->mu);
  return holder->facts;
}

// ---- the client ----

std::string ClientState::Clean(const std::string& text) const {
  // RedactText runs first, then the caller's Redact, if any, on its output.
  std::string out = RedactText(text);
  if (options.Redact) out = options.Redact(out);
  return out;
}

namespace {

// The layers below the redirect loop, for one request.
class Layers {
 public:
  // Holds a reference, so it must not outlive the ClientState; DoChain builds one per chain.
  explicit Layers(const ClientState& s) : s_(s) {}

  // first is the chain's initial URL; Headers signs only requests on its origin.
  Result<Response> Send(const Context& ctx, Request req, const base::url::URL& first) const {
    // Credentials written into the URL become Basic authorization.
    if (req.URL.user && req.Header.Get("Authorization").empty()) {
      const auto& u = *req.URL.user;
      // User "a" with password "b" gives "Basic YTpi"; an Authorization header already present
      // wins over the URL.
      req.Header.Set("Authorization", "Basic " + base::Base64(u.username + ":" + u.password));
    }
    if (s_.options.Guard) {
      std::string ua = req.Header.Get("User-Agent");
      // The guard sees the user agent the request will carry, though Headers sets it on the
      // request only afterwards.
      if (ua.empty()) ua = s_.user_agent;
      if (Error err = s_.options.Guard(req, ua)) return Error(std::make_shared<GuardRefusal>(err));
    }
    return Headers(ctx, std::move(req), first);
  }

 private:
  Result<Response> Headers(const Context& ctx, Request req, const base::url::URL& first) const {
    // A fresh holder each round keeps a redirected request's facts apart from an earlier round's.
    auto holder = std::make_shared<CredentialHolder>();
    Context c = base::WithValue(ctx, &kCredentialKey, holder);
    if (req.Header.Get("User-Agent").empty()) req.Header.Set("User-Agent", s_.user_agent);
    bool authorized = false;
    // A request off the first request's origin never reaches the Authorizer, and authorized then
    // also keeps the observer away.
    if (s_.options.Authorizer && SameOrigin(req.URL, first)) {
      if (Error err = s_.options.Authorizer->Authorize(c, req)) return Errorf("authorizing the request: %w", err);
      authorized = true;
    }
    auto r = Retry(c, req);
    if (r.ok()) {
      Access::Credential(*r) = holder;
      // The observer sees the request as signed and every successful answer to it, a 401 among
      // them.
      if (authorized && s_.observer) s_.observer->Observe(req, *r);
    }
    return r;
  }

  Result<Response> Retry(const Context& ctx, const Request& req) const {
    const RetryPolicy& p = s_.options.Retry;
    // Only idempotent methods without a body, or with one known empty, are retried; a negative
    // MaxRetries turns retries off.
    if (!Idempotent(req.Method) || p.MaxRetries < 0 || !req.Body.Empty()) return Dump(ctx, req);
    for (int n = 0;;) {
      auto r = Dump(ctx, req);
      base::Duration delay;
      if (!r.ok()) {
        // A failed round trip is retried only while attempts remain, Transient accepts the error
        // and ctx is not done.
        if (n >= p.MaxRetries || !Transient(r.error()) || ctx.Done()) return r;
        delay = Backoff(p, n);
      } else {
        Response& resp = *r;
        // A non-transient status returns at once, as does a transient one when attempts are spent
        // or it is a 429 the policy keeps.
        if (!TransientStatus(resp.StatusCode) || n >= p.MaxRetries ||
            (resp.StatusCode == 429 && p.KeepTooManyRequests)) {
          return r;
        }
        // A Retry-After that does not parse falls back to the backoff delay.
        if (auto wait = ParseRetryAfter(resp.Header.Get("Retry-After"), p.Now())) {
          // A wait above MaxRetryAfter hands the answer back instead of sleeping.
          if (*wait > p.MaxRetryAfter) return r;
          delay = *wait;
        } else {
          delay = Backoff(p, n);
        }
        // The dropped answer is drained a little and closed before the wait.
        Discard(resp, 4096);
      }
      // n counts retries, so MaxRetries 3 allows at most four attempts.
      ++n;
      if (s_.dumper->On()) {
        s_.dumper->Note(base::Sprintf("retry %d of %d in %s", n, p.MaxRetries, base::FormatDuration(delay)));
      }
      // An error from Sleep ends the loop without another attempt.
      if (Error err = p.Sleep(ctx, delay)) return err;
    }
  }

  // Timing is taken only when the dumper is on; it gets either the response or the error.
  Result<Response> Dump(const Context& ctx, const Request& req) const {
    if (!s_.dumper->On()) return s_.transport->RoundTrip(ctx, req);
    auto start = std::chrono::steady_clock::now();
    auto r = s_.transport->RoundTrip(ctx, req);
    auto elapsed = std::chrono::steady_clock::now() - start;
    s_.dumper->Exchange(req, r.ok() ? &*r : nullptr, r.ok() ? Error() : r.error(), elapsed);
    return r;
  }

  const ClientState& s_;
};

// The redirect loop: each request, redirected ones included, passes all
// layers again.
Result<Response> DoChain(const ClientState& s, const Context& ctx, Request first) {
  Layers layers(s);
  // Left as it came until the answer takes it: its headers go to each
  // redirected request.
  Request initial = std::move(first);
  std::string op = Op(initial.Method);
  // The request of this round: the initial one, then each redirected one.
  Request* cur = &initial;
  Request redirected;
  // The answer that ends the chain carries the request of its round, moved
  // there since no round follows; it stays inside the result it came in,
  // which is handed back whole.
  auto last = [&cur](Result<Response>& r) -> Result<Response> {
    r->Request = std::move(*cur);
    return std::move(r);
  };
  // sent starts at 1 because the first request counts, as CheckRedirect expects.
  for (int sent = 1;; ++sent) {
    const Request& req = *cur;
    auto r = layers.Send(ctx, req, initial.URL);
    // The layer's error is wrapped with %w, keeping its kind under the operation and the
    // password-free URL.
    if (!r.ok()) return Errorf("%s %q: %w", op, StripPassword(req.URL), r.error());
    Response& resp = *r;

    std::string method = req.Method;
    bool include_body = false;
    switch (resp.StatusCode) {
      case 301:
      case 302:
      case 303:
        // 301 to 303 turn other methods into GET and drop the body, since include_body stays
        // false.
        if (method != "GET" && method != "HEAD") method = "GET";
        break;
      case 307:
      case 308:
        // 307 and 308 keep method and body; a one-shot, non-empty initial body cannot go again, so
        // the redirect answer itself is returned.
        if (!initial.Body.Replayable() && !initial.Body.Empty()) return last(r);
        include_body = true;
        break;
      default: return last(r);
    }
    std::string loc = resp.Header.Get("Location");
    // A redirect status without Location ends the chain with that answer.
    if (loc.empty()) return last(r);
    // Resolved against the current URL, so a relative Location keeps its scheme and host.
    auto target = req.URL.Parse(loc);
    if (!target.ok()) {
      resp.Close();
      return Errorf("%s %q: %w", op, StripPassword(req.URL),
                    Errorf("failed to parse Location header %q: %v", loc, target.error()));
    }
    Request next;
    next.Method = method;
    next.URL = std::move(*target);
    // The body is the initial request's; Bytes shares its text and Source reopens its source for
    // each send.
    if (include_body) next.Body = initial.Body;
    // Headers always come from the initial request, judged against the previous hop's host and the
    // new one.
    next.Header = CopyHeaders(initial.Header, req.URL, next.URL);
    std::string ref = RefererFor(req.URL, next.URL, next.Header.Get("Referer"));
    if (!ref.empty()) next.Header.Set("Referer", ref);
    // The error is held until the answer is drained and closed, so a refused redirect leaves no
    // body open.
    Error err = CheckRedirect(next, initial, sent);
    // Read a little of the answer so that its connection can serve again.
    Discard(resp, resp.ContentLength == -1 || resp.ContentLength <= 2048 ? 2048 : 0);
    // A refusal names the Location as written, not the resolved URL.
    if (err) return Errorf("%s %q: %w", op, loc, err);
    // redirected is reused each round and cur keeps pointing at it; req is not touched after this
    // move.
    redirected = std::move(next);
    cur = &redirected;
  }
}

}  // namespace

const std::string& Client::UserAgent() const { return s_->user_agent; }

Result<Response> Client::Do(const Context& ctx, Request req) {
  const ClientState& s = *s_;
  Context c = ctx;
  base::CancelFunc cancel;
  // A zero or negative Timeout means no limit.
  bool limited = s.options.Timeout > base::Duration::zero();
  if (limited) std::tie(c, cancel) = base::WithTimeout(ctx, s.options.Timeout);
  auto r = DoChain(s, c, std::move(req));
  if (!r.ok()) {
    base::Error err = r.error();
    if (limited) {
      // The timeout is blamed only when the limited context ended while the caller's did not.
      bool ours = c.Done() && !ctx.Done();
      // On success cancel is not called here but handed to TimeoutBody, so the limit also covers
      // reading the body.
      cancel();
      if (ours && base::Is(err, base::ErrDeadlineExceeded)) {
        err = Errorf("%w (Client.Timeout exceeded while awaiting headers)", err);
      }
    }
    // A guard refusal leaves before redaction, unchanged.
    if (auto refusal = base::As<GuardRefusal>(err)) return refusal->Inner();
    std::string text = err.Message();
    std::string clean = s.Clean(text);
    // Unchanged text returns the original error; otherwise a WrapError with the clean text keeps
    // the original underneath for kind checks.
    if (clean == text) return err;
    return base::Error(std::make_shared<base::WrapError>(clean, err));
  }
  if (limited) r->Body = std::make_unique<TimeoutBody>(std::move(r->Body), cancel, ctx, c);
  return r;
}

base::Error Client::Error(Response& resp) {
  // Below 400 the body is left unread and open.
  if (resp.StatusCode < 400) return {};
  std::string body;
  if (resp.Body) {
    // 1 MiB plus one byte; a read failure leaves body empty and decoding goes on.
    auto data = base::ReadPrefix(*resp.Body, 1048577);
    if (data.ok()) body = std::move(*data);
  }
  const ClientState* s = s_.get();
  // The decoder gets Clean, so text from the server's body is scrubbed like Do's errors.
  base::Error err = errs::Decode(resp.StatusCode, body, [s](const std::string& t) { return s->Clean(t); });
  err = errs::WithCredential(err, CredentialOf(resp));
  resp.Close();
  return err;
}

namespace detail {

// Only in builds with TAV_TEST_HOOKS, TAV_TEST_NET_LIMITS such as "connect=200ms,silence=1s"
// overrides those two limits; items without '=' or with unparsable or non-positive durations are
// skipped, and durations round up to whole milliseconds, 1500us giving 2ms.
Limits DefaultLimits() {
  Limits limits;
#ifdef TAV_TEST_HOOKS
  const char* text = std::getenv("TAV_TEST_NET_LIMITS");
  for (const auto& item : base::Split(text ? text : "", ",")) {
    auto eq = item.find('=');
    if (eq == std::string::npos) continue;
    auto d = base::ParseDuration(item.substr(eq + 1));
    if (!d.ok() || *d <= base::Duration::zero()) continue;
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(*d);
    if (item.substr(0, eq) == "connect") limits.Connect = ms;
    if (item.substr(0, eq) == "silence") limits.Silence = ms;
  }
#endif
  return limits;
}

Result<std::shared_ptr<Client>> NewClientWithLimits(ClientOptions options, Limits limits) {
  // Both libraries are loaded first, so a missing one fails client creation before anything else.
  if (base::Error err = platform::LoadCurl()) return err;
  if (base::Error err = platform::LoadCrypto()) return err;
  TransportOptions t;
  t.Insecure = options.Insecure;
  t.ConnectTimeout = limits.Connect;
  t.TLSHandshakeTimeout = limits.TLSHandshake;
  t.SilenceTimeout = limits.Silence;
  // The bundle is read once, here; its usage errors are returned as they are.
  if (!options.CAFile.empty()) {
    auto pem = LoadCABundle(options.CAFile);
    if (!pem.ok()) return pem.error();
    t.ExtraRootsPEM = std::move(*pem);
  }
  // An explicit Proxy function wins over the environment.
  t.Proxy = options.Proxy ? options.Proxy : ProxyFromEnvironment();

  auto s = std::make_shared<ClientState>();
  std::string version = options.Version.empty() ? build::Current().Version : options.Version;
  std::string platform = Platform();
  if (!options.UserAgentComment.empty()) platform += "; " + options.UserAgentComment;
  // Version "x" on linux/amd64 with comment "mcp" gives "tav/x (linux/amd64; mcp)".
  s->user_agent = base::Sprintf("tav/%s (%s)", version, platform);
  s->transport = std::make_unique<CurlTransport>(std::move(t));
  s->dumper = std::make_unique<Dumper>(options.Debug, options.Redact);
  // Null unless the Authorizer also implements ResponseObserver.
  s->observer = std::dynamic_pointer_cast<ResponseObserver>(options.Authorizer);
  // Defaults are filled before the options are stored, so Layers::Retry reads the completed
  // policy.
  options.Retry = WithDefaults(std::move(options.Retry));
  // The warning's write result is ignored.
  if (options.Insecure && options.Warn) {
    (void)options.Warn->Write(
        "warning: --insecure is set, so TLS certificates are NOT verified; a network attacker can read and change "
        "everything, including your token. Use --ca-file for a private CA instead.\n");
  }
  s->options = std::move(options);
  return std::make_shared<Client>(std::move(s));
}

}  // namespace detail

Result<std::shared_ptr<Client>> NewClient(ClientOptions options) {
  // Callers get the default limits, with the test override in builds that enable it.
  return detail::NewClientWithLimits(std::move(options), detail::DefaultLimits());
}

}  // namespace tav::httpx
