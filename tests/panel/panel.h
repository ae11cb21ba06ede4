// A test panel: an in-process HTTP server on 127.0.0.1 that answers the
// panel API of one edition (Tavrin Cloud or Tavrin OS) from an in-memory
// data model, keeps a journal of every request, and plays scripted faults.
//
//   panel::Panel p;
//   p.Start(panel::Edition::kCloud);
//   p.AddAccount({.Username = "alice", .Password = "pw"});
//   p.AddRepo({.Owner = "alice", .Name = "libs", .Type = "NPM"});
//   std::string token = p.IssueToken("alice");          // a personal access token
//   ... run tav with --api-url p.BaseURL(), TAVRIN_TOKEN=token ...
//   auto reqs = p.Requests();                            // what was sent, in order
//   EXPECT_EQ(reqs[0].Path, "/api/repos");
//   p.Inject(panel::Fault::Status(503).On("GET", "/api/repos").Times(1));
//
// Routing works on the raw request target: each "/"-separated part of the
// raw path is one segment, percent-decoded on its own, so "a%2Fb" is the one
// segment "a/b". The routes of both editions are listed in one table
// (routes.cpp); a test can add its own with AddRoute.
//
// Cloud answers failures with problem documents (application/problem+json);
// Tavrin OS with its answer envelope {msgId, type, text, errorCode}. Lists
// are paged ({content, page}) or, with PagingShape::kArray, plain arrays.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/timefmt.h"
#include "httptest/server.h"
#include "panel/router.h"

namespace tav::panel {

using json = nlohmann::ordered_json;
using Fields = httptest::Fields;

enum class Edition { kCloud, kOS };
// "cloud" or "os", the value of --type.
std::string_view EditionName(Edition e);

enum class PagingShape {
  kPaged,  // {"content": [...], "page": {size, number, totalElements, totalPages}}
  kArray,  // the whole list as one JSON array, whatever page was asked
};

// The scopes of a personal access token, weakest first; each includes the ones before it.
inline const std::vector<std::string> kAllScopes = {"repo:read", "repo:write", "repo:manage"};

// One request as the panel received it, and the status it answered.
struct Request {
  std::string Method;
  std::string Target;                 // the raw request target
  std::string Path;                   // the raw path, escapes kept
  std::vector<std::string> Segments;  // the raw path's segments, each percent-decoded
  QueryList Query;                    // decoded query members in the order sent
  Fields Headers;                     // as received
  std::string Body;
  std::string Route;  // the pattern of the route that answered; empty when none did
  int Status = 0;     // the status answered; 0 when the connection was dropped instead

  std::string Header(std::string_view name) const;  // first value, name without case; "" when absent
  bool HasHeader(std::string_view name) const;
  std::string QueryValue(std::string_view name) const;  // first value; "" when absent
  bool HasQuery(std::string_view name) const;
  std::vector<std::string> QueryNames() const;  // member names in the order sent
  std::string Bearer() const;                   // the token of "Authorization: Bearer ..."; "" when none
  nlohmann::json JSON() const;                  // the body as JSON; discarded (is_discarded) when it is not
};

// ---- Data model ----

struct Account {
  std::string Username;
  std::string Email;
  std::string Password;
  bool SecondFactor = false;  // Cloud refuses password sign-in with 403 invalidAuthFactor
  bool Admin = false;         // reaches and manages every repository
};

struct Permission {
  bool CanRead = true;
  bool CanWrite = false;
  bool CanManage = false;
  base::Time CreatedAt;  // the zero time is answered as a fixed sample time
};

// ---- Repository policies and Tavrin Cloud collaboration (policies.cpp) ----

struct RetentionPolicy {
  bool Enabled = false;
  std::string Cadence = "WEEKLY";
  std::string PackageRegex = ".*";
  std::string KeepVersionRegex;
  int64_t KeepLastN = 10;
  int64_t KeepDays = 30;
  bool PrereleaseOnly = false;
  std::optional<base::Time> LastRunAt;
  std::optional<base::Time> NextRunAt;
};

struct RetentionRun {
  std::string ID;
  bool Manual = false;
  std::string Status = "SUCCEEDED";
  int64_t DeletedVersions = 0;
  int64_t FailedVersions = 0;
  int64_t FreedBytes = 0;
  std::string ErrorMessage;
  base::Time StartedAt;
  std::optional<base::Time> FinishedAt;
};

// A version a retention run would consider, oldest first.
struct RetentionCandidate {
  std::string PackageName;
  std::string Version;
  base::Time CreatedAt;
  std::optional<int64_t> Size;
};

struct CleanupPolicy {
  bool Enabled = false;
  std::string Cadence = "WEEKLY";
  int64_t KeepLastN = 0;
  int64_t KeepDays = 0;
  std::string NameRegex = ".*";
  std::string NameRegexKeep;
  std::optional<base::Time> LastRunAt;
  std::optional<base::Time> NextRunAt;
};

struct KeyServer {
  std::string ID;
  std::string Host;
  std::string DisplayName;
};

struct KeyStore {
  std::string ID;
  std::string AllowedKeyServerID;
};

struct PublicKey {
  std::string ID;
  std::string KeyID;
  std::string Fingerprint;
  std::string UserID;
  std::string Armored;
  base::Time CreatedAt;
};

// One upstream of a proxy repository, in the order tried.
struct Upstream {
  std::string ID;
  std::string URL;
  bool Active = true;
  bool SSLValidationDisabled = false;
  int64_t ConnectionTimeout = 30;  // seconds
  bool PrivateProxy = false;
  std::string Username;
  std::string Password;
};

struct Webhook {
  std::string ID;
  std::string URL;
  bool Enabled = true;
  bool SSLValidationDisabled = false;
  int64_t ConnectionTimeout = 5000;  // milliseconds
  std::string SecretKey;
  base::Time CreatedAt;
};

// The Docker cleanup counters the panel answers and resets.
struct DockerGarbage {
  int64_t UntaggedManifests = 0;
  int64_t ManifestBytes = 0;
  int64_t OrphanLayers = 0;
  int64_t OrphanLayerBytes = 0;
};

struct StorageItem {
  std::string Folder;  // the contents path it is listed under ("" for the top)
  std::string Name;
  bool Directory = false;
  int64_t Size = 0;
  base::Time CreatedAt;
};

struct DeployToken {
  std::string ID;
  std::string Name;
  std::string Username;
  std::string Value;
  bool ReadOnly = false;
  base::Time CreatedAt;
  std::optional<base::Time> ExpirationDate;
};

struct Repo {
  std::string Owner;  // the owning account (Cloud: the route's owner segment)
  std::string Name;
  std::optional<std::string> Description = "";  // nullopt answers null
  std::string Type = "MAVEN";
  bool Private = false;
  int64_t DiskUsage = 0;
  base::Time CreatedAt;  // the zero time is replaced by a fixed sample time
  bool Snapshots = true;
  bool Releases = true;
  bool AllowOverride = false;
  bool SecurityScanEnabled = false;
  bool PgpVerifyAll = false;
  bool PgpKeyServerLookup = false;
  std::map<std::string, Permission> Users;  // collaborators by user name
  std::vector<StorageItem> Contents;
  std::vector<DeployToken> DeployTokens;
  // Package answers by route below the repository: "<kind>/<plural>[/<rest>]"
  // with the decoded segments, then "?" and the route's own query members
  // sorted by name ("npm/packages/lib/versions", "docker/images/-?image=team/app").
  // An array is answered as a paged list when the request asks for a page.
  std::map<std::string, nlohmann::json> Packages;

  // Policies (both editions); a policy never read is made on the first read.
  bool FreePlan = false;  // Cloud: retention and cleanup refused with 402 planUpgradeRequired
  std::optional<RetentionPolicy> Retention;
  std::vector<RetentionRun> RetentionRuns;  // newest first
  std::vector<RetentionCandidate> RetentionCandidates;
  std::optional<CleanupPolicy> Cleanup;
  int CleanupRuns = 0;
  DockerGarbage Garbage;
  std::vector<KeyStore> KeyStores;
  std::vector<PublicKey> PublicKeys;

  // Tavrin Cloud collaboration.
  std::vector<Upstream> Upstreams;
  bool ProxyEnabled = false;
  bool CacheEnabled = false;
  int CacheClears = 0;
  std::vector<Webhook> Webhooks;
};

// One vulnerability scan of a package version. Every read of the scan or of
// the version's overview shows the current status of Script and then moves
// on to the next one; the last one stays.
struct Scan {
  std::string ID;
  std::string Owner;  // the repository's owner
  std::string Repo;
  std::string Scope;  // npm scope, empty otherwise
  std::string Artifact;
  std::string Version;
  std::vector<std::string> Script = {"QUEUED", "RUNNING", "COMPLETED"};
  std::size_t Step = 0;
  std::string ErrorMessage;  // shown once the status is FAILED
  // {"cveId", "severity", "packageName", "packageVersion", ...} as the panel sends them.
  std::vector<nlohmann::json> Findings;
  base::Time CreatedAt;
};

// A bearer token the panel accepts: a personal access token ("pat") or the
// token of a login session ("session", with its refresh token).
struct Token {
  std::string ID;
  std::string Value;  // made when empty
  std::string Kind = "pat";
  std::string Username;
  std::string Name;
  std::vector<std::string> Scopes = kAllScopes;
  std::optional<base::Time> ExpirationDate;  // absent: never expires
  std::optional<base::Time> LastUsedAt;
  base::Time CreatedAt;
  std::optional<bool> HighImpact;
  std::string RefreshToken;  // sessions only
  bool Revoked = false;
};

struct State {
  std::vector<Account> Accounts;
  std::vector<Repo> Repos;
  std::vector<Token> Tokens;
  PagingShape Paging = PagingShape::kPaged;
  std::string Release = "26.11.0";  // Tavrin OS /api/info; empty: the route does not exist
  std::string Commit = "5e1f2a9";
  bool BareSignIn = false;                      // Tavrin OS sign-in answers without the envelope
  int64_t SessionSeconds = 3600;                // lifetime of a session token
  std::map<std::string, nlohmann::json> Usage;  // GET /api/usage per account; a default when absent
  std::vector<Scan> Scans;                      // oldest first
  bool ScannerEnabled = true;                   // false: a trigger answers 409 scannerDisabled
  // What a triggered scan plays and finds.
  std::vector<std::string> ScanScript = {"QUEUED", "RUNNING", "COMPLETED"};
  std::vector<nlohmann::json> ScanFindings;
  std::vector<KeyServer> KeyServers;  // the allowed Maven key servers
  uint64_t Serial = 0;

  Account* FindAccount(std::string_view username);
  Repo* FindRepo(std::string_view owner, std::string_view name);
  Token* FindToken(std::string_view value);  // also revoked ones
  Token* FindTokenByID(std::string_view id);
};

// ---- Answers ----

struct FieldError {
  std::string Field;
  std::string Code;
  std::string Message;
};

// A failure as the panel reports it: a problem document on Cloud, an
// envelope on Tavrin OS (msgId = Code, text = Detail, errorCode = TraceID).
struct ErrorDoc {
  int Status = 500;
  std::string Code;     // empty: a code made from the status
  std::string Title;    // empty: the status's reason phrase
  std::string Detail;   // empty: the title
  std::string TraceID;  // empty: a fresh one
  std::vector<FieldError> Fields;
};

// Thrown by a handler to answer with an error document.
struct Refusal {
  ErrorDoc Doc;
};
Refusal Refuse(int status, std::string code, std::string detail, std::vector<FieldError> fields = {});

std::string ReasonPhrase(int status);

class Panel;

// One request being answered: what a route handler sees and writes. The
// panel's lock is held while a handler runs.
class Exchange {
 public:
  Exchange(Panel& panel, State& state, const Request& req, Params params);

  const Request& Req() const { return req_; }
  State& Data() { return state_; }
  Panel& Owner() { return panel_; }
  Edition edition() const;
  bool Cloud() const { return edition() == Edition::kCloud; }
  std::string Param(const std::string& name) const;  // a named segment, decoded; "" when absent
  base::Time Now() const;
  std::string BaseURL() const;
  std::string NewID();
  std::string NewSecret(std::string_view prefix);

  // The signed-in caller; empty on public routes.
  const std::optional<Account>& Caller() const { return caller_; }
  const std::optional<Token>& CallerToken() const { return token_; }

  // The body as a JSON object; a Refusal (400) when it is not one.
  nlohmann::json BodyObject() const;

  void JSON(int status, const json& body);
  void Text(int status, std::string body, std::string content_type);
  void NoContent();
  void SetHeader(std::string name, std::string value);
  void Location(const std::vector<std::string>& segments);  // BaseURL + the path-escaped segments
  void Error(ErrorDoc doc);
  // A list answer: rows [0, n) made by row(i), with the request's page,
  // size and sort applied, in the panel's paging shape.
  void Page(std::size_t n, const std::function<json(std::size_t)>& row);

  httptest::Reply& Reply() { return reply_; }

 private:
  friend class Panel;
  Panel& panel_;
  State& state_;
  const Request& req_;
  Params params_;
  std::optional<Account> caller_;
  std::optional<Token> token_;
  httptest::Reply reply_;
};

using Handler = std::function<void(Exchange&)>;

enum class Editions { kBoth, kCloud, kOS };

enum class Access {
  kPublic,   // no credential looked at (the sign-in routes, /api/info)
  kSigned,   // any valid token
  kSession,  // a login session only; a personal access token gets 401 accessNotAllowed
};

struct Route {
  Editions On = Editions::kBoth;
  std::string Method;
  std::string Path;  // a Pattern
  Access access = Access::kSigned;
  std::string Scope;  // the scope a personal access token must hold; "" for none
  Handler Handle;
};

// The built-in routes of both editions (routes.cpp).
const std::vector<Route>& Routes();

// ---- Faults ----

enum class PagingStall {
  kSamePage,   // every page says it is page 0 and announces a next one
  kEmptyPage,  // no rows, and a next page announced
  kEndless,    // a next page announced forever (rows made up when the data ends)
};

// A scripted deviation for the requests it matches (method, route pattern,
// predicate), for the next Times of them (every one by default). Predicates
// and transforms run with the panel's lock held: they must not call the panel.
class Fault {
 public:
  // Answers instead of the route (nothing is changed): an error document of the edition.
  static Fault Status(int status, std::string code = "", std::string detail = "");
  static Fault Error(ErrorDoc doc);
  static Fault HTML(int status);  // an HTML error page of a proxy in front of the panel
  static Fault Raw(int status, std::string body, std::string content_type = "application/json");
  static Fault Oversized(std::size_t bytes);  // a 200 JSON array of exactly bytes
  static Fault Close();                       // the connection is closed without an answer
  static Fault Reset();                       // the connection is reset without an answer
  // Change the route's own answer.
  static Fault Truncated(std::size_t sent);                             // announced in full, cut after sent bytes
  static Fault Hold();                                                  // held until Release() (or Stop)
  static Fault Member(std::string json_pointer, nlohmann::json value);  // e.g. "/page/number"
  static Fault EachRow(std::string member, nlohmann::json value);       // in every row of a list
  static Fault Stall(PagingStall how);
  static Fault Transform(std::function<void(const Request&, httptest::Reply&)> fn);

  Fault& On(std::string method, std::string path);  // method "" for any; path a Pattern
  Fault& Times(int n);
  Fault& When(std::function<bool(const Request&)> pred);

 private:
  friend class Panel;
  std::string method_;
  std::optional<Pattern> path_;
  int times_ = -1;
  std::function<bool(const Request&)> when_;
  std::optional<ErrorDoc> error_;
  std::optional<httptest::Reply> replace_;
  std::function<void(const Request&, httptest::Reply&)> after_;
};

// ---- The panel ----

struct Options {
  Edition edition = Edition::kOS;
  const httptest::TestCA* TLS = nullptr;  // serve https with this authority's server certificate
};

struct Session {
  std::string Token;
  std::string RefreshToken;
};

class Panel {
 public:
  Panel();
  ~Panel();
  Panel(const Panel&) = delete;
  Panel& operator=(const Panel&) = delete;

  void Start(Edition edition);
  void Start(const Options& options);
  void Stop();  // idempotent; releases held answers

  Edition edition() const { return edition_; }
  std::string BaseURL() const;   // "http://127.0.0.1:<port>" (https with TLS)
  std::string HostPort() const;  // "127.0.0.1:<port>"
  int Port() const;

  // Seeding and inspection; each takes the lock.
  void AddAccount(Account account);
  void AddRepo(Repo repo);
  // count repositories "<prefix>-00001" ... of owner and type.
  void AddRepos(int count, const std::string& owner, const std::string& type = "MAVEN",
                const std::string& prefix = "repo");
  std::string AddToken(Token token);  // gives the value
  // A personal access token of username with scopes.
  std::string IssueToken(const std::string& username, std::vector<std::string> scopes = kAllScopes,
                         const std::string& name = "test");
  Session SignIn(const std::string& username);  // a login session, as after a password sign-in
  // Runs fn(State&) under the lock, for seeding or inspecting anything; fn
  // must not call the panel.
  template <class F>
  auto With(F&& fn) {
    std::lock_guard<std::mutex> lock(mu_);
    return fn(state_);
  }
  void SetClock(std::function<base::Time()> now);

  // The journal.
  std::vector<Request> Requests() const;
  void ClearRequests();

  // Faults, tried in the order injected; the first that matches applies.
  void Inject(Fault fault);
  void ClearFaults();
  void WaitHeld(std::size_t n);                                  // until n answers are held
  bool WaitHeld(std::size_t n, std::chrono::milliseconds wait);  // false when wait ran out
  void Release();                                                // lets every held answer go

  // A route of the test's own, tried before the built-in table.
  void AddRoute(Route route);

  // For handlers.
  base::Time NowLocked() const;
  std::string NewSecretLocked(std::string_view prefix);
  std::string TraceID();
  std::string ErrorBody(const ErrorDoc& doc, const std::string& path);
  std::string ErrorContentType() const;
  ErrorDoc Complete(ErrorDoc doc);

 private:
  httptest::Reply Serve(const httptest::Recorded& rec);
  httptest::Reply Dispatch(Request& req);
  bool Authorize(const Route& route, const Request& req, Exchange& x);

  Edition edition_ = Edition::kOS;
  std::unique_ptr<httptest::Server> srv_;
  mutable std::mutex mu_;
  State state_;
  std::vector<Request> journal_;
  std::vector<Fault> faults_;
  std::vector<Route> extra_;
  std::function<base::Time()> now_;
  uint64_t trace_ = 0;
  uint64_t random_state_ = 0;
};

// Sample data for trying tav by hand: accounts, repositories (with
// extra_repos more of the signed-in user's), and the user's credentials.
struct Sample {
  std::string Username;
  std::string Password;
  std::string Token;  // a personal access token with every scope
  std::string Owner;  // the owner to pass on Tavrin Cloud
};
Sample SeedSample(Panel& panel, int extra_repos = 0);

}  // namespace tav::panel
