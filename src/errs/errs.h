// Error kinds of the program, the exit codes they map to, the decoding of
// HTTP error answers and the advice ("Hint: ") that goes with a failure.
//
//   return errs::Usagef("%q needs %d argument(s), got %d; run '%s --help'", path, n, got, path);
//   if (base::IsKind<errs::AuthError>(err)) ...
//   int code = errs::ExitCode(err);   // 0, 1, 2, 4 or 5
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/format.h"
#include "base/timefmt.h"

namespace tav::errs {

using base::Error;

// A text function applied to every text taken from a server answer.
using RedactFunc = std::function<std::string(const std::string&)>;

// Fields of the records below keep the names the wire and the texts use.

// Kinds that carry only a message: the text is the wrapped error's text.
class TypedError : public base::ErrorNode {
 public:
  explicit TypedError(Error inner) : inner_(std::move(inner)) {}
  std::string Message() const override { return inner_.Message(); }
  Error Unwrap() const override { return inner_; }

 private:
  Error inner_;
};

// Wrong input found before anything was sent (exit 2).
class UsageError : public TypedError {
 public:
  using TypedError::TypedError;
  std::string_view TypeName() const override { return "*errs.UsageError"; }
};
// The edition or server cannot do this (exit 2).
class NotSupportedError : public TypedError {
 public:
  using TypedError::TypedError;
  std::string_view TypeName() const override { return "*errs.NotSupportedError"; }
};
// Missing, refused or expired credential; every HTTP 401 (exit 4).
class AuthError : public TypedError {
 public:
  using TypedError::TypedError;
  std::string_view TypeName() const override { return "*errs.AuthError"; }
};
// A scan reached its --fail-on threshold (exit 5).
class ScanThresholdError : public TypedError {
 public:
  using TypedError::TypedError;
  std::string_view TypeName() const override { return "*errs.ScanThresholdError"; }
};

template <class... A>
Error Usagef(std::string_view format, const A&... args) {
  return Error(std::make_shared<UsageError>(base::Errorf(format, args...)));
}
template <class... A>
Error NotSupportedf(std::string_view format, const A&... args) {
  return Error(std::make_shared<NotSupportedError>(base::Errorf(format, args...)));
}
template <class... A>
Error Authf(std::string_view format, const A&... args) {
  return Error(std::make_shared<AuthError>(base::Errorf(format, args...)));
}
template <class... A>
Error ScanThresholdf(std::string_view format, const A&... args) {
  return Error(std::make_shared<ScanThresholdError>(base::Errorf(format, args...)));
}
// Wrap an existing error as a kind, keeping its text.
Error AsUsage(Error err);
Error AsAuth(Error err);

// A command that printed its own outcome returns this; nothing more is printed.
class ReportedError : public base::ErrorNode {
 public:
  explicit ReportedError(Error cause = {}) : cause_(std::move(cause)) {}
  std::string Message() const override { return cause_ ? cause_.Message() : "already reported"; }
  Error Unwrap() const override { return cause_; }
  std::string_view TypeName() const override { return "*errs.ReportedError"; }

 private:
  Error cause_;
};
Error Reported(Error cause = {});

// "paging stopped at page %d: %s" (exit 1).
class PaginationStalled : public base::ErrorNode {
 public:
  PaginationStalled(std::string reason, int64_t page) : Reason(std::move(reason)), Page(page) {}
  std::string Message() const override;
  std::string_view TypeName() const override { return "*errs.PaginationStalled"; }
  std::string Reason;
  int64_t Page;
};
Error NewPaginationStalled(std::string reason, int64_t page);

// A Tavrin OS server older than the minimum; counts as not supported (exit 2).
class ServerTooOldError : public base::ErrorNode {
 public:
  ServerTooOldError(std::string host, std::string version, std::string minimum);
  std::string Message() const override { return inner_.Message(); }
  Error Unwrap() const override { return inner_; }
  std::string_view TypeName() const override { return "*errs.ServerTooOldError"; }
  std::string Host, Version, Minimum;

 private:
  Error inner_;
};
Error NewServerTooOld(std::string host, std::string version, std::string minimum);

struct FieldError {
  std::string Field, Code, Message;
};

// What kind of credential a request carried.
enum class TokenClass : int { kOther = 0, kUserToken = 1, kBrowserToken = 2, kSession = 3 };

struct CredentialFacts {
  TokenClass Class = TokenClass::kOther;
  base::Time ExpiresAt;  // zero when unknown
  bool FromEnv = false;
};

// The panel's JSON error body (problem details).
struct ProblemDetail {
  std::string Type, Title;
  int64_t Status = 0;
  std::string Detail, Instance, Code, TraceID;
  std::vector<FieldError> Errors;
  // Empty when title, detail, code, traceId, errors and status are all empty.
  bool Empty() const;
};

// An HTTP error answer.
class APIError : public base::ErrorNode {
 public:
  int Status = 0;
  std::string Code, TraceID, Title, Detail, Instance;
  std::vector<FieldError> Fields;
  std::string Snippet;  // a cleaned excerpt of a body that was not a problem document
  CredentialFacts Credential;
  Error Cause;  // absent in every error Decode makes

  std::string Message() const override;
  Error Unwrap() const override { return Cause; }
  std::string_view TypeName() const override { return "*errs.APIError"; }
  // The hint a command attached; empty until a setter fills it. Setters change
  // the error in place, as every holder of the chain shares it.
  const std::string& Hint() const { return hint_; }
  void SetHint(std::string hint) { hint_ = std::move(hint); }

 private:
  std::string hint_;
};

// "unexpected response", "HTTP 404 Not Found" or "HTTP 599".
std::string StatusText(int status);
// The standard reason phrase of a status ("Not Found"), or "".
std::string_view ReasonPhrase(int status);

// Turns an HTTP error answer into an APIError (an AuthError around it for 401).
Error Decode(int status, const std::string& body, const RedactFunc& redact);
// A cleaned excerpt of a body that is not a problem document.
std::string BodySnippet(const std::string& body, const RedactFunc& redact);

std::shared_ptr<APIError> AsAPIError(const Error& err);
Error WithCredential(Error err, const CredentialFacts& facts);

int ExitCode(const Error& err);
struct LocalKindInfo {
  std::string code, title;
};
LocalKindInfo LocalKind(const Error& err);

Error ProtocolDenied(Error err, bool credential_sent);
Error WithCredentialHint(Error err, const base::Time& now);
std::string HintFor(const Error& err);
Error WithSessionOnlyHint(Error err, const std::string& what, const std::string& instead);
Error WithUnknownRouteHint(Error err, const base::Time& now);

// Settings of the service that hints and token classes use.
struct Settings {
  std::string pricing_url;           // the hosted service's pricing page
  std::string server_downloads_url;  // the Tavrin OS release downloads page
  std::string browser_token_prefix;  // the four-character prefix of browser sign-in tokens
  std::string user_token_prefix;     // the four-character prefix of user access tokens
};
const Settings& ServiceSettings();

}  // namespace tav::errs
