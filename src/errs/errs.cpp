/*
 * Implements the error kinds: wrappers put a typed node around an existing error,
 * ServerTooOldError picks its text by whether a version is known, and ExitCode and LocalKind
 * classify a chain in a fixed priority order.
 */
#include "errs/errs.h"

namespace tav::errs {

Error AsUsage(Error err) {
  // A null error stays null, so wrapping a success result leaves it a success.
  if (!err) return err;
  return Error(std::make_shared<UsageError>(std::move(err)));
}

Error AsAuth(Error err) {
  if (!err) return err;
  return Error(std::make_shared<AuthError>(std::move(err)));
}

// Unlike AsUsage, a null cause is still wrapped; its message is then "already reported".
Error Reported(Error cause) { return Error(std::make_shared<ReportedError>(std::move(cause))); }

std::string PaginationStalled::Message() const { return base::Sprintf("paging stopped at page %d: %s", Page, Reason); }

Error NewPaginationStalled(std::string reason, int64_t page) {
  return Error(std::make_shared<PaginationStalled>(std::move(reason), page));
}

ServerTooOldError::ServerTooOldError(std::string host, std::string version, std::string minimum)
    : Host(std::move(host)), Version(std::move(version)), Minimum(std::move(minimum)) {
  // An empty version means none was reported, so the text names the minimum as the bound instead.
  if (!Version.empty()) {
    inner_ = NotSupportedf("the Tavrin OS server at %s is version %s; tav needs Tavrin OS %s or newer", Host, Version,
                           Minimum);
  } else {
    inner_ = NotSupportedf(
        "the Tavrin OS server at %s is older than %s (it does not answer GET /api/info); tav needs Tavrin OS %s or "
        "newer",
        Host, Minimum, Minimum);
  }
}

Error NewServerTooOld(std::string host, std::string version, std::string minimum) {
  return Error(std::make_shared<ServerTooOldError>(std::move(host), std::move(version), std::move(minimum)));
}

bool ProblemDetail::Empty() const {
  return Title.empty() && Detail.empty() && Code.empty() && TraceID.empty() && Errors.empty() && Status == 0;
}

std::string APIError::Message() const {
  // Detail wins over Title; with neither, the status text plus any snippet is used, e.g. 404 with
  // snippet "gone" gives StatusText(404) + ": gone".
  if (!Detail.empty()) return Detail;
  if (!Title.empty()) return Title;
  std::string text = StatusText(Status);
  if (!Snippet.empty()) text += ": " + Snippet;
  return text;
}

std::shared_ptr<APIError> AsAPIError(const Error& err) { return base::As<APIError>(err); }

Error WithCredential(Error err, const CredentialFacts& facts) {
  // Edits the APIError in the chain in place and returns err itself; a chain without one comes
  // back unchanged.
  if (auto api = AsAPIError(err)) api->Credential = facts;
  return err;
}

int ExitCode(const Error& err) {
  if (!err) return 0;
  // The order decides mixed chains: a scan threshold inside an auth error still exits 5.
  if (base::IsKind<ScanThresholdError>(err)) return 5;
  if (base::IsKind<AuthError>(err)) return 4;
  if (base::IsKind<UsageError>(err) || base::IsKind<NotSupportedError>(err)) return 2;
  return 1;
}

LocalKindInfo LocalKind(const Error& err) {
  if (base::IsKind<ScanThresholdError>(err)) return {"scanThreshold", "Scan threshold exceeded"};
  if (base::IsKind<AuthError>(err)) return {"authRequired", "Authentication required"};
  if (base::IsKind<UsageError>(err)) return {"usageError", "Usage error"};
  if (base::IsKind<NotSupportedError>(err)) return {"notSupported", "Not supported"};
  return {};
}

}  // namespace tav::errs
