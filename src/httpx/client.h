// The program's one HTTP client. Every request to a registry host, the panel
// API, a package protocol endpoint or the release channel goes through it.
// From the caller inwards: the probe guard (optional), the header layer (user
// agent, signing, credential facts), the retry layer, the debug dump
// (optional) and a libcurl transport with TLS 1.2+, proxies from the
// environment and pooled connections; redirects are followed by the client
// itself with credential stripping across origins. A connection gives up
// when its host cannot be reached within 30 s, or when not one byte moved
// on it for 2 minutes while the caller waited (IsSilence; never retried).
//
//   auto client = httpx::NewClient({.UserAgentComment = "mcp", .Debug = debug_writer});
//   if (!client.ok()) return client.error();
//   auto req = httpx::NewRequest("GET", "https://tavrin.example/api/repos?page=0");
//   if (!req.ok()) return req.error();
//   auto resp = (*client)->Do(ctx, std::move(*req));
//   if (!resp.ok()) return resp.error();
//   if (base::Error err = (*client)->Error(*resp)) return err;   // status >= 400: an APIError
//   auto body = resp->ReadAll(32 << 20);                         // whole, capped
//
//   // or stream a download, piece by piece:
//   char buf[65536];
//   for (;;) {
//     auto n = resp->Body->Read(buf, sizeof buf);
//     if (!n.ok()) { if (base::Is(n.error(), base::ErrEOF)) break; return n.error(); }
//     sink.write(buf, *n);
//   }
//
// Request bodies can be sent again (retries, 307/308 redirects): they are
// bytes, or a source that can be opened once more for each attempt.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/io.h"
#include "base/result.h"
#include "base/url.h"
#include "errs/errs.h"
#include "httpx/errors.h"
#include "httpx/header.h"
#include "httpx/proxy.h"
#include "httpx/redact.h"
#include "httpx/retry.h"

namespace tav::httpx {

namespace detail {
struct CredentialHolder;
struct Access;
}  // namespace detail

// A request body that can be read again for each attempt.
class RequestBody {
 public:
  using Opener = std::function<base::Result<std::unique_ptr<base::Reader>>()>;

  // No body.
  RequestBody() = default;
  static RequestBody Bytes(std::string data);
  // A source opened anew for each attempt; size -1 when unknown (sent
  // chunked).
  static RequestBody Source(Opener open, int64_t size);
  // A stream read once (an upload): a 307 or 308 answer to it is returned
  // as it is instead of being followed, since the body cannot be sent again.
  static RequestBody Once(std::unique_ptr<base::Reader> body, int64_t size);

  // False for a body that can be sent only once.
  bool Replayable() const { return replayable_; }

  // No body at all, or one known to be empty.
  bool Empty() const { return !present_ || size_ == 0; }
  // -1 when unknown; 0 for no body.
  int64_t Size() const { return present_ ? size_ : 0; }
  // The bytes of a Bytes body, else null.
  const std::string* Data() const { return data_.get(); }
  // A reader over the body from its start.
  base::Result<std::unique_ptr<base::Reader>> Open() const;

 private:
  std::shared_ptr<const std::string> data_;
  Opener open_;
  int64_t size_ = 0;
  bool present_ = false;
  bool replayable_ = true;
};

struct Request {
  std::string Method = "GET";
  base::url::URL URL;
  httpx::Header Header;
  RequestBody Body;
};

// A request for an absolute URL; an error when the URL does not parse.
base::Result<Request> NewRequest(std::string method, std::string_view url, RequestBody body = {});

// A response body, read as it arrives. Closing it early drops the
// connection; destroying it closes it. A body that arrived whole while its
// headers were read gives it up without a copy (TakeRest), so base::ReadAll
// and base::ReadPrefix, which read every body, take it at once.
class ResponseBody : public base::Reader {
 public:
  virtual void Close() = 0;
};

struct Response {
  int StatusCode = 0;
  std::string Status;  // "200 OK"
  std::string Proto;   // "HTTP/1.1", "HTTP/2"
  httpx::Header Header;
  int64_t ContentLength = -1;          // -1 when unknown; clamped
  std::unique_ptr<ResponseBody> Body;  // never null in a response from Do
  httpx::Request Request;              // the request that produced this answer

  // Reads the rest of the body (at most max bytes; one more byte is read to
  // detect a larger answer, an AnswerTooLargeError) and closes it. The
  // announced length sizes the text once (ExpectedLength).
  base::Result<std::string> ReadAll(std::size_t max);
  void Close();

 private:
  friend struct detail::Access;
  std::shared_ptr<detail::CredentialHolder> credential_;
};

// "the answer is larger than %d bytes": ReadAll met more than its cap. A
// caller whose protocol words the refusal its own way tells it by its kind.
class AnswerTooLargeError : public base::ErrorNode {
 public:
  explicit AnswerTooLargeError(std::size_t limit) : Limit(limit) {}
  std::size_t Limit;
  std::string Message() const override;
  std::string_view TypeName() const override { return "*httpx.AnswerTooLargeError"; }
};

// The announced length of the response's body, or 0 when unknown: what
// base::ReadAll and base::ReadPrefix take as their expected length
// (Response::ReadAll passes it itself).
std::size_t ExpectedLength(const Response& resp);

// Sends requests. The panel clients, the format code and the self-update
// code take one of these.
class Doer {
 public:
  virtual ~Doer() = default;
  virtual base::Result<Response> Do(const base::Context& ctx, Request req) = 0;
};

// A Doer that also turns error answers into APIErrors.
class Transport : public Doer {
 public:
  virtual base::Error Error(Response& resp) = 0;
};

// Signs requests on the API origin. It may add headers or fail; it records
// what it sent with RecordCredential. It must be safe for concurrent use.
class Authorizer {
 public:
  virtual ~Authorizer() = default;
  virtual base::Error Authorize(const base::Context& ctx, Request& req) = 0;
};

// When the Authorizer also implements this, it sees every response to a
// request it signed (a 401 among them).
class ResponseObserver {
 public:
  virtual ~ResponseObserver() = default;
  virtual void Observe(const Request& req, const Response& resp) = 0;
};

using RedactFunc = std::function<std::string(const std::string&)>;
// Refuses a request before anything is sent; given the request and its
// user agent.
using GuardFunc = std::function<base::Error(const Request& req, const std::string& user_agent)>;

// The settings of NewClient; all optional.
struct ClientOptions {
  std::string Version;                 // in the user agent; else the build version
  std::string UserAgentComment;        // appended inside the user agent's parentheses
  std::string CAFile;                  // PEM certificates added to the system roots
  bool Insecure = false;               // server certificates not verified
  std::shared_ptr<base::Writer> Warn;  // the --insecure warning
  ProxyFunc Proxy;                     // else from the environment
  std::shared_ptr<httpx::Authorizer> Authorizer;
  std::shared_ptr<base::Writer> Debug;  // the dump of every exchange
  RedactFunc Redact;                    // applied to error texts and the dump
  RetryPolicy Retry;
  base::Duration Timeout{0};  // a whole exchange, body included; 0: none
  GuardFunc Guard;
};

namespace detail {
class ClientState;
}

class Client : public Transport {
 public:
  explicit Client(std::shared_ptr<detail::ClientState> state) : s_(std::move(state)) {}

  // Sends the request through the layers and follows redirects. Errors are
  // scrubbed of credentials (RedactText, then Redact) but keep their kind;
  // a guard's refusal comes back unchanged.
  base::Result<Response> Do(const base::Context& ctx, Request req) override;
  // No error below 400 (the body is left alone). Otherwise reads at most
  // 1 MiB and one byte of the body, decodes it into an APIError (an
  // AuthError around it for 401) with the credential facts of the request,
  // and closes the body.
  base::Error Error(Response& resp) override;
  // "tav/<version> (linux/amd64[; comment])".
  const std::string& UserAgent() const;

 private:
  std::shared_ptr<detail::ClientState> s_;
};

// Errors come only from the CA file: "cannot read the CA bundle %q: %v" and
// "the CA bundle %q holds no PEM certificate", both usage errors. With
// Insecure and Warn set, the warning is written once.
base::Result<std::shared_ptr<Client>> NewClient(ClientOptions options);

// Stores the credential facts in the holder of the request context (the
// header layer puts one there for every request); nothing without one.
void RecordCredential(const base::Context& ctx, const errs::CredentialFacts& facts);
// The facts recorded for the request that produced the response.
errs::CredentialFacts CredentialOf(const Response* resp);
inline errs::CredentialFacts CredentialOf(const Response& resp) { return CredentialOf(&resp); }

}  // namespace tav::httpx
