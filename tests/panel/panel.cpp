/*
 * Fakes the panel HTTP API inside the test process: requests that reach the httptest server's
 * fallback go to Serve, which parses the target, journals the request and, under one mutex, lets
 * Dispatch pick the first matching injected fault, find the route (added routes before the
 * built-in table), check the bearer token and run the handler on an Exchange. The Exchange gathers
 * the reply, builds edition-specific error bodies and pages row lists. A fault either answers
 * instead of the route (an error document or a fixed reply) or rewrites the route's reply
 * afterwards. Accounts, repositories, tokens, the journal and the faults are shared state guarded
 * by mu_, and methods ending in Locked expect that lock already held.
 */
#include "panel/panel.h"

#include <algorithm>
#include <charconv>
#include <random>

#include "base/format.h"
#include "base/strings.h"
#include "base/url.h"
#include "errs/errs.h"

namespace tav::panel {

namespace {

// Scrambles a 64-bit value: adds a fixed constant, then twice folds the high bits down with xor
// and multiplies by a constant, then folds once more. Equal inputs give equal outputs; it derives
// IDs from a counter and steps the secret generator.
uint64_t Mix(uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

// Writes the low 4*digits bits of v as lowercase hex, filling from the right; higher bits are
// dropped and short values are zero-padded, e.g. Hex(255, 4) is "00ff".
std::string Hex(uint64_t v, int digits) {
  static const char* kDigits = "0123456789abcdef";
  std::string s(digits, '0');
  for (int i = digits - 1; i >= 0; --i) {
    s[i] = kDigits[v & 15];
    v >>= 4;
  }
  return s;
}

// Default code for an ErrorDoc whose Code is empty (see Complete); unlisted statuses give
// "internalError" from 500 up and "error" below, e.g. 418 gives "error".
std::string CodeFor(int status) {
  switch (status) {
    case 400: return "badRequest";
    case 401: return "unAuthorized";
    case 403: return "accessDenied";
    case 404: return "notFound";
    case 405: return "methodNotSupported";
    case 409: return "conflict";
    case 413: return "payloadTooLarge";
    case 415: return "unsupportedMediaType";
    case 422: return "validationError";
    case 429: return "tooManyRequests";
    case 500: return "internalError";
    case 502: return "badGateway";
    case 503: return "serviceUnavailable";
    case 504: return "gatewayTimeout";
    default: return status >= 500 ? "internalError" : "error";
  }
}

// True when held has need itself or, for one of the three ranked repo scopes, a scope of equal or
// higher rank: repo:manage covers repo:write, repo:read does not. A scope outside the ranking
// matches only exactly.
bool ScopeCovers(const std::vector<std::string>& held, const std::string& need) {
  auto rank = [](const std::string& s) {
    if (s == "repo:read") return 1;
    if (s == "repo:write") return 2;
    if (s == "repo:manage") return 3;
    return 0;
  };
  int want = rank(need);
  for (const auto& s : held) {
    if (s == need) return true;
    if (want > 0 && rank(s) >= want) return true;
  }
  return false;
}

// Reads a non-negative decimal query value; nullopt when absent or not a number.
std::optional<int64_t> QueryInt(const Request& req, std::string_view name) {
  if (!req.HasQuery(name)) return std::nullopt;
  std::string v = req.QueryValue(name);
  int64_t n = 0;
  // from_chars on int64_t accepts a leading minus, so "-3" comes back as -3 and Page clamps it;
  // "+3", "3x", an empty value and out-of-range numbers give nullopt.
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || p != v.data() + v.size()) return std::nullopt;
  return n;
}

}  // namespace

std::string_view EditionName(Edition e) { return e == Edition::kCloud ? "cloud" : "os"; }

// Reason phrase for error titles and the HTML fault page; unknown statuses give "Error".
std::string ReasonPhrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 413: return "Payload Too Large";
    case 415: return "Unsupported Media Type";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "Error";
  }
}

// Builds the exception handlers throw; Dispatch catches it, drops any reply already written and
// answers with the document through Exchange::Error.
Refusal Refuse(int status, std::string code, std::string detail, std::vector<FieldError> fields) {
  Refusal r;
  r.Doc.Status = status;
  r.Doc.Code = std::move(code);
  r.Doc.Detail = std::move(detail);
  r.Doc.Fields = std::move(fields);
  return r;
}

// ---- Request ----

std::string Request::Header(std::string_view name) const {
  // Names match case-insensitively; the first matching header wins and an absent one gives an
  // empty string.
  for (const auto& [k, v] : Headers) {
    if (base::EqualFold(k, name)) return v;
  }
  return {};
}

bool Request::HasHeader(std::string_view name) const {
  return std::any_of(Headers.begin(), Headers.end(), [&](const auto& kv) { return base::EqualFold(kv.first, name); });
}

// Names match exactly, case included; the first occurrence wins, so "?page=1&page=2" reads as "1".
// An absent name also gives empty, which HasQuery tells apart from an empty value.
std::string Request::QueryValue(std::string_view name) const {
  for (const auto& [k, v] : Query) {
    if (k == name) return v;
  }
  return {};
}

bool Request::HasQuery(std::string_view name) const {
  return std::any_of(Query.begin(), Query.end(), [&](const auto& kv) { return kv.first == name; });
}

std::vector<std::string> Request::QueryNames() const {
  std::vector<std::string> names;
  for (const auto& [k, v] : Query) names.push_back(k);
  return names;
}

std::string Request::Bearer() const {
  std::string auth = Header("Authorization");
  // The scheme must be "bearer " in any case; "Bearer" alone, another scheme or no header gives an
  // empty string, which FindToken never matches.
  if (auth.size() < 7 || !base::EqualFold(std::string_view(auth).substr(0, 7), "bearer ")) return {};
  return std::string(base::TrimSpace(std::string_view(auth).substr(7)));
}

// Parses without throwing; malformed text yields a discarded value that callers test with
// is_discarded.
nlohmann::json Request::JSON() const { return nlohmann::json::parse(Body, nullptr, false); }

// ---- State ----

Account* State::FindAccount(std::string_view username) {
  for (auto& a : Accounts) {
    if (a.Username == username) return &a;
  }
  return nullptr;
}

Repo* State::FindRepo(std::string_view owner, std::string_view name) {
  for (auto& r : Repos) {
    if (r.Owner == owner && r.Name == name) return &r;
  }
  return nullptr;
}

Token* State::FindToken(std::string_view value) {
  // An empty value never matches, so a request without a usable bearer cannot hit a token whose
  // Value is empty.
  if (value.empty()) return nullptr;
  for (auto& t : Tokens) {
    if (t.Value == value) return &t;
  }
  return nullptr;
}

Token* State::FindTokenByID(std::string_view id) {
  for (auto& t : Tokens) {
    if (t.ID == id) return &t;
  }
  return nullptr;
}

// ---- Exchange ----

Exchange::Exchange(Panel& panel, State& state, const Request& req, Params params)
    : panel_(panel), state_(state), req_(req), params_(std::move(params)) {}

Edition Exchange::edition() const { return panel_.edition(); }

std::string Exchange::Param(const std::string& name) const {
  auto it = params_.find(name);
  return it == params_.end() ? std::string() : it->second;
}

// Exchanges exist only inside Dispatch, which runs with mu_ held, as the Locked variants expect.
base::Time Exchange::Now() const { return panel_.NowLocked(); }

std::string Exchange::BaseURL() const { return panel_.BaseURL(); }

std::string Exchange::NewID() {
  uint64_t n = ++state_.Serial;
  // Gives a UUID-shaped 8-4-4-4-12 hex text with "4" and "8" leading the third and fourth groups;
  // the first four groups come from mixed serials n to n+3 and the last is the serial itself, so
  // serial 1 ends in "000000000001".
  return base::Sprintf("%s-%s-4%s-8%s-%s", Hex(Mix(n) >> 32, 8), Hex(Mix(n + 1) >> 48, 4), Hex(Mix(n + 2) >> 52, 3),
                       Hex(Mix(n + 3) >> 52, 3), Hex(n, 12));
}

std::string Exchange::NewSecret(std::string_view prefix) { return panel_.NewSecretLocked(prefix); }

// A body that is not JSON, or is an array or scalar, becomes a thrown Refusal, so the handler
// stops and Dispatch answers 400 messageNotReadable.
nlohmann::json Exchange::BodyObject() const {
  nlohmann::json body = req_.JSON();
  if (body.is_discarded() || !body.is_object()) {
    throw Refuse(400, "messageNotReadable", "The request body is not a JSON object.");
  }
  return body;
}

// Each call appends another Content-Type header rather than replacing one, which is why Dispatch
// resets reply_ before writing an error.
void Exchange::JSON(int status, const json& body) {
  reply_.Status = status;
  reply_.Body = body.dump();
  reply_.Headers.emplace_back("Content-Type", "application/json");
}

void Exchange::Text(int status, std::string body, std::string content_type) {
  reply_.Status = status;
  reply_.Body = std::move(body);
  reply_.Headers.emplace_back("Content-Type", std::move(content_type));
}

// Headers already set stay in place.
void Exchange::NoContent() {
  reply_.Status = 204;
  reply_.Body.clear();
}

void Exchange::SetHeader(std::string name, std::string value) {
  reply_.Headers.emplace_back(std::move(name), std::move(value));
}

void Exchange::Location(const std::vector<std::string>& segments) {
  std::string path;
  // Each segment is escaped on its own, so a slash inside a name stays within that segment; the
  // Location is absolute, starting with the panel's base URL.
  for (const auto& s : segments) path += "/" + base::url::PathEscape(s);
  SetHeader("Location", BaseURL() + path);
}

void Exchange::Error(ErrorDoc doc) {
  // Missing code, title, detail and trace ID are filled first; body and Content-Type follow the
  // edition.
  doc = panel_.Complete(std::move(doc));
  reply_.Status = doc.Status;
  reply_.Body = panel_.ErrorBody(doc, req_.Path);
  reply_.Headers.emplace_back("Content-Type", panel_.ErrorContentType());
}

void Exchange::Page(std::size_t n, const std::function<json(std::size_t)>& row) {
  // Each "sort" query value is a key, in order, written "member" or "member,asc|desc" with the
  // direction in any case; "a,b,c" or ",desc" is a 400 validationError naming sort.
  std::vector<std::string> sorts;
  for (const auto& [k, v] : req_.Query) {
    if (k == "sort") sorts.push_back(v);
  }
  struct Key {
    std::string member;
    bool desc = false;
  };
  std::vector<Key> keys;
  for (const auto& s : sorts) {
    auto parts = base::Split(s, ",");
    Key key{parts[0], false};
    if (parts.size() > 2 || key.member.empty())
      throw Refuse(400, "validationError", "Bad sort parameter.", {{"sort", "InvalidSort", s}});
    if (parts.size() == 2) {
      std::string dir = base::ToLower(parts[1]);
      if (dir != "asc" && dir != "desc")
        throw Refuse(400, "validationError", "Bad sort direction.", {{"sort", "InvalidSort", s}});
      key.desc = dir == "desc";
    }
    keys.push_back(key);
  }

  // Rows are made only for the page asked, unless a sort needs them all.
  std::vector<json> made;
  std::vector<std::size_t> order(n);
  for (std::size_t i = 0; i < n; ++i) order[i] = i;
  // With a sort, all n rows are built once and an index vector is stably sorted; only the first
  // row is checked for the member, and in a later row a missing member is inserted as null by
  // operator[] and compares as null.
  if (!keys.empty() && n > 0) {
    made.reserve(n);
    for (std::size_t i = 0; i < n; ++i) made.push_back(row(i));
    for (const auto& k : keys) {
      if (!made[0].contains(k.member)) {
        throw Refuse(400, "validationError", base::Sprintf("No property '%s' found.", k.member),
                     {{"sort", "InvalidSort", k.member}});
      }
    }
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      for (const auto& k : keys) {
        const json& x = made[a][k.member];
        const json& y = made[b][k.member];
        if (x == y) continue;
        // Uses nlohmann::json ordering; rows equal on this key fall through to the next key, and
        // rows equal on every key keep their original order.
        return k.desc ? y < x : x < y;
      }
      return false;
    });
  }
  // Without a sort, rows are built on demand, only for the indices the page shows.
  auto get = [&](std::size_t i) { return made.empty() ? row(order[i]) : made[order[i]]; };

  // The array shape ignores page and size and returns every row as a bare JSON array.
  if (state_.Paging == PagingShape::kArray) {
    json all = json::array();
    for (std::size_t i = 0; i < n; ++i) all.push_back(get(i));
    JSON(200, all);
    return;
  }
  // Missing, unparsable or negative page becomes 0; size defaults to 20, below 1 becomes 20 and
  // above 2000 is capped at 2000.
  int64_t page = QueryInt(req_, "page").value_or(0);
  if (page < 0) page = 0;
  int64_t size = QueryInt(req_, "size").value_or(20);
  if (size < 1) size = 20;
  if (size > 2000) size = 2000;
  json content = json::array();
  // Comparing page with n/size before multiplying keeps page*size from overflowing, since it is
  // then at most n; a page past the end starts at n and has no rows. E.g. n=5, size=2: page 2
  // starts at row 4 with one row, page 3 is empty, and totalPages is (5+2-1)/2 = 3.
  uint64_t first = static_cast<uint64_t>(page) <= n / static_cast<uint64_t>(size)
                       ? static_cast<uint64_t>(page) * static_cast<uint64_t>(size)
                       : n;
  for (uint64_t i = first; i < n && i < first + static_cast<uint64_t>(size); ++i) content.push_back(get(i));
  json body;
  body["content"] = std::move(content);
  // number echoes the page asked, even past the end.
  body["page"] = {{"size", size},
                  {"number", page},
                  {"totalElements", n},
                  {"totalPages", (static_cast<int64_t>(n) + size - 1) / size}};
  JSON(200, body);
}

// ---- Fault ----

Fault Fault::Status(int status, std::string code, std::string detail) {
  // Empty code and detail are filled when the fault fires, so Fault::Status(503) answers with code
  // serviceUnavailable.
  ErrorDoc doc;
  doc.Status = status;
  doc.Code = std::move(code);
  doc.Detail = std::move(detail);
  return Error(std::move(doc));
}

Fault Fault::Error(ErrorDoc doc) {
  Fault f;
  f.error_ = std::move(doc);
  return f;
}

Fault Fault::HTML(int status) {
  // The title is the status and its reason phrase, e.g. "502 Bad Gateway", used in both the title
  // and the heading.
  std::string title = base::Sprintf("%d %s", status, ReasonPhrase(status));
  return Raw(status,
             "<!DOCTYPE html>\n<html>\n<head><title>" + title + "</title></head>\n<body>\n<center><h1>" + title +
                 "</h1></center>\n<hr><center>nginx</center>\n</body>\n</html>\n",
             "text/html");
}

// Replacement faults answer instead of the route; an empty content type adds no Content-Type
// header.
Fault Fault::Raw(int status, std::string body, std::string content_type) {
  Fault f;
  httptest::Reply r = httptest::Reply::Of(status, std::move(body));
  if (!content_type.empty()) r.Headers.emplace_back("Content-Type", std::move(content_type));
  f.replace_ = std::move(r);
  return f;
}

// The bracket and quote pairs take four bytes and Filler the rest, so (1 << 20) + 1 asks Filler
// for 1048573; below 4 bytes the body is that many spaces.
Fault Fault::Oversized(std::size_t bytes) {
  std::string body;
  if (bytes >= 4) {
    body = "[\"" + httptest::Filler(bytes - 4) + "\"]";
  } else {
    body = std::string(bytes, ' ');
  }
  return Raw(200, std::move(body));
}

// Close and Reset replace the answer with a connection-level drop; Serve journals such requests
// with status 0.
Fault Fault::Close() {
  Fault f;
  f.replace_ = httptest::Reply::Cut();
  return f;
}

Fault Fault::Reset() {
  Fault f;
  f.replace_ = httptest::Reply::Reset();
  return f;
}

// Runs after the route, so the route's status reaches the journal while the transport is told to
// send only sent bytes of the reply.
Fault Fault::Truncated(std::size_t sent) {
  return Transform([sent](const Request&, httptest::Reply& r) {
    r.fault = httptest::Reply::Fault::kCutBody;
    r.Sent = sent;
  });
}

Fault Fault::Hold() {
  // Marks the reply to be held by the server until Release, unless another transport fault is
  // already set on it.
  return Transform([](const Request&, httptest::Reply& r) {
    if (r.fault == httptest::Reply::Fault::kNone) r.fault = httptest::Reply::Fault::kStall;
  });
}

Fault Fault::Member(std::string json_pointer, nlohmann::json value) {
  // A non-JSON body, or a pointer that nlohmann refuses to apply, leaves the reply as it was.
  return Transform([ptr = std::move(json_pointer), value = std::move(value)](const Request&, httptest::Reply& r) {
    json body = json::parse(r.Body, nullptr, false);
    if (body.is_discarded()) return;
    try {
      body[json::json_pointer(ptr)] = value;
    } catch (const json::exception&) {
      return;
    }
    r.Body = body.dump();
  });
}

Fault Fault::EachRow(std::string member, nlohmann::json value) {
  return Transform([member = std::move(member), value = std::move(value)](const Request&, httptest::Reply& r) {
    json body = json::parse(r.Body, nullptr, false);
    if (body.is_discarded()) return;
    // Rows are the top-level array or the "content" array of an object; other bodies are left
    // alone and rows that are not objects are skipped.
    json* rows = body.is_array() ? &body : (body.is_object() && body.contains("content") ? &body["content"] : nullptr);
    if (!rows || !rows->is_array()) return;
    for (auto& row : *rows) {
      if (row.is_object()) row[member] = value;
    }
    r.Body = body.dump();
  });
}

Fault Fault::Stall(PagingStall how) {
  return Transform([how](const Request& req, httptest::Reply& r) {
    json body = json::parse(r.Body, nullptr, false);
    // Only page-shaped bodies (an object with content and a page object) change, so bare arrays
    // and error bodies pass through.
    if (body.is_discarded() || !body.is_object() || !body.contains("content") || !body["page"].is_object()) return;
    json& page = body["page"];
    int64_t number = page.value("number", int64_t{0});
    switch (how) {
      // Reports page 0 whatever was asked and at least two pages, so the listing never appears to
      // move on.
      case PagingStall::kSamePage:
        page["number"] = 0;
        page["totalPages"] = std::max<int64_t>(page.value("totalPages", int64_t{0}), 2);
        break;
      // Empties the rows yet claims number + 2 pages, one beyond the page asked; page 0 gives
      // totalPages 2.
      case PagingStall::kEmptyPage:
        body["content"] = json::array();
        page["totalPages"] = number + 2;
        break;
      // Claims an unbounded listing and, when the page is empty, adds one row named after the page
      // number, e.g. "endless-999".
      case PagingStall::kEndless:
        if (body["content"].empty()) {
          body["content"].push_back({{"name", base::Sprintf("endless-%d", number)}});
        }
        page["totalPages"] = INT64_MAX;
        page["totalElements"] = INT64_MAX;
        break;
    }
    (void)req;
    r.Body = body.dump();
  });
}

// The function runs on whatever reply the route, a 404/405 or a refusal produced, still under the
// panel mutex.
Fault Fault::Transform(std::function<void(const Request&, httptest::Reply&)> fn) {
  Fault f;
  f.after_ = std::move(fn);
  return f;
}

// An empty method matches every method; the path becomes a Pattern matched against the request's
// segments.
Fault& Fault::On(std::string method, std::string path) {
  method_ = std::move(method);
  path_ = Pattern(path);
  return *this;
}

// Dispatch skips a fault at 0 and decrements a positive count on each use; a count below zero is
// never used up.
Fault& Fault::Times(int n) {
  times_ = n;
  return *this;
}

// The predicate runs under the panel mutex, so it must not call Panel methods that take that lock.
Fault& Fault::When(std::function<bool(const Request&)> pred) {
  when_ = std::move(pred);
  return *this;
}

// ---- Panel ----

Panel::Panel() {
  std::random_device rd;
  // Two draws from random_device seed the secret generator, so secrets and trace IDs differ
  // between panels.
  random_state_ = (static_cast<uint64_t>(rd()) << 32) ^ rd();
}

Panel::~Panel() { Stop(); }

void Panel::Start(Edition edition) {
  Options o;
  o.edition = edition;
  Start(o);
}

void Panel::Start(const Options& options) {
  edition_ = options.edition;
  srv_ = options.TLS ? std::make_unique<httptest::Server>(*options.TLS) : std::make_unique<httptest::Server>();
  // Requests the server does not answer itself reach Serve through this fallback.
  srv_->Fallback([this](const httptest::Recorded& rec) { return Serve(rec); });
}

void Panel::Stop() {
  if (srv_) srv_->Stop();
}

std::string Panel::BaseURL() const { return srv_ ? srv_->URL() : std::string(); }

std::string Panel::HostPort() const { return "127.0.0.1:" + std::to_string(Port()); }

int Panel::Port() const { return srv_ ? srv_->Port() : 0; }

void Panel::SetClock(std::function<base::Time()> now) {
  std::lock_guard<std::mutex> lock(mu_);
  now_ = std::move(now);
}

// Expects mu_ held, since SetClock replaces now_ under that lock; without a clock the real time is
// used.
base::Time Panel::NowLocked() const { return now_ ? now_() : base::Time::Now(); }

std::string Panel::NewSecretLocked(std::string_view prefix) {
  // Advances the generator twice and prints both states, giving the prefix followed by 32 hex
  // digits.
  random_state_ = Mix(random_state_);
  uint64_t a = random_state_;
  random_state_ = Mix(random_state_);
  return std::string(prefix) + Hex(a, 16) + Hex(random_state_, 16);
}

// Mixes the trace counter with the generator state without advancing it, giving 16 hex digits per
// error.
std::string Panel::TraceID() { return Hex(Mix(++trace_ ^ random_state_), 16); }

ErrorDoc Panel::Complete(ErrorDoc doc) {
  // A bare 503 gets code serviceUnavailable, title and detail "Service Unavailable" and a fresh
  // trace ID; fields already set are kept.
  if (doc.Code.empty()) doc.Code = CodeFor(doc.Status);
  if (doc.Title.empty()) doc.Title = ReasonPhrase(doc.Status);
  if (doc.Detail.empty()) doc.Detail = doc.Title;
  if (doc.TraceID.empty()) doc.TraceID = TraceID();
  return doc;
}

std::string Panel::ErrorBody(const ErrorDoc& doc, const std::string& path) {
  json fields = json::array();
  for (const auto& f : doc.Fields) fields.push_back({{"field", f.Field}, {"code", f.Code}, {"message", f.Message}});
  json body;
  // Cloud errors use the problem-details members plus code and traceId; OS errors use the msgId
  // envelope whose errorCode carries the trace ID. errors appears only when fields are present.
  if (edition_ == Edition::kCloud) {
    body["type"] = "about:blank";
    body["title"] = doc.Title;
    body["status"] = doc.Status;
    body["detail"] = doc.Detail;
    body["instance"] = path;
    body["code"] = doc.Code;
    body["traceId"] = doc.TraceID;
    if (!fields.empty()) body["errors"] = fields;
  } else {
    body["msgId"] = doc.Code;
    body["type"] = "ERROR";
    body["text"] = doc.Detail;
    body["errorCode"] = doc.TraceID;
    if (!fields.empty()) body["errors"] = fields;
  }
  return body.dump();
}

std::string Panel::ErrorContentType() const {
  return edition_ == Edition::kCloud ? "application/problem+json" : "application/json";
}

void Panel::AddAccount(Account account) {
  std::lock_guard<std::mutex> lock(mu_);
  if (account.Email.empty()) account.Email = account.Username + "@example.test";
  state_.Accounts.push_back(std::move(account));
}

namespace {
base::Time SampleTime(int i) { return base::Time::Date(2026, 1, 2, 3, 4, 5).Add(std::chrono::minutes(i)); }
}  // namespace

void Panel::AddRepo(Repo repo) {
  std::lock_guard<std::mutex> lock(mu_);
  // A repository without a creation time gets the sample time indexed by how many repositories
  // already exist.
  if (repo.CreatedAt.IsZero()) repo.CreatedAt = SampleTime(static_cast<int>(state_.Repos.size()));
  state_.Repos.push_back(std::move(repo));
}

void Panel::AddRepos(int count, const std::string& owner, const std::string& type, const std::string& prefix) {
  std::lock_guard<std::mutex> lock(mu_);
  state_.Repos.reserve(state_.Repos.size() + count);
  for (int i = 1; i <= count; ++i) {
    Repo r;
    r.Owner = owner;
    // Names join the prefix and a five-digit 1-based index, e.g. "-00001" after it, and DiskUsage
    // is 1024 times that index; creation times continue from the repositories already present.
    r.Name = base::Sprintf("%s-%05d", prefix, i);
    r.Type = type;
    r.Description = base::Sprintf("sample repository %d", i);
    r.DiskUsage = int64_t{1024} * i;
    r.CreatedAt = SampleTime(static_cast<int>(state_.Repos.size()));
    state_.Repos.push_back(std::move(r));
  }
}

std::string Panel::AddToken(Token token) {
  std::lock_guard<std::mutex> lock(mu_);
  if (token.Value.empty()) {
    // Session tokens get "sess_" and others the service's user token prefix; a missing ID becomes
    // "seed-N" from the serial NewID also advances.
    token.Value = NewSecretLocked(token.Kind == "session" ? "sess_" : errs::ServiceSettings().user_token_prefix);
  }
  if (token.ID.empty()) token.ID = base::Sprintf("seed-%d", ++state_.Serial);
  if (token.CreatedAt.IsZero()) token.CreatedAt = SampleTime(0);
  state_.Tokens.push_back(token);
  return token.Value;
}

std::string Panel::IssueToken(const std::string& username, std::vector<std::string> scopes, const std::string& name) {
  Token t;
  t.Username = username;
  t.Scopes = std::move(scopes);
  t.Name = name;
  return AddToken(std::move(t));
}

std::vector<Request> Panel::Requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  // Returns a copy taken under the lock, so it can be read while requests keep arriving.
  return journal_;
}

void Panel::ClearRequests() {
  std::lock_guard<std::mutex> lock(mu_);
  journal_.clear();
}

void Panel::Inject(Fault fault) {
  std::lock_guard<std::mutex> lock(mu_);
  // Faults are tried in the order injected and the first match wins, so an earlier unlimited fault
  // hides later ones for the requests it matches.
  faults_.push_back(std::move(fault));
}

void Panel::ClearFaults() {
  std::lock_guard<std::mutex> lock(mu_);
  faults_.clear();
}

void Panel::WaitHeld(std::size_t n) {
  // Blocks until n replies are held by the server; without a started server it returns at once.
  if (srv_) srv_->WaitStalled(n);
}

// True when n replies are held within wait, and also when no server exists.
bool Panel::WaitHeld(std::size_t n, std::chrono::milliseconds wait) { return !srv_ || srv_->WaitStalled(n, wait); }

void Panel::Release() {
  if (srv_) srv_->Release();
}

void Panel::AddRoute(Route route) {
  std::lock_guard<std::mutex> lock(mu_);
  // Added routes are searched before the built-in table, so they take precedence for the same
  // method and path.
  extra_.push_back(std::move(route));
}

httptest::Reply Panel::Serve(const httptest::Recorded& rec) {
  Target target = ParseTarget(rec.Target);
  Request req;
  req.Method = rec.Method;
  req.Target = rec.Target;
  req.Path = target.RawPath;
  req.Segments = target.Segments;
  req.Query = target.Query;
  req.Headers = rec.Headers;
  req.Body = rec.Body;

  // One lock covers journaling, fault choice, the handler and the write-back, so handlers run one
  // at a time.
  std::lock_guard<std::mutex> lock(mu_);
  // The entry is recorded before dispatch and updated by index afterwards with the matched route
  // and status; the index stays valid because the lock is held throughout.
  std::size_t index = journal_.size();
  journal_.push_back(req);
  httptest::Reply reply;
  // A target with a malformed escape is refused with 400 before faults or routes are consulted.
  if (!target.Valid) {
    ErrorDoc doc = Complete(ErrorDoc{400, "badRequest", "", "The request target holds a malformed escape.", "", {}});
    reply = httptest::Reply::Of(400, ErrorBody(doc, req.Path));
    reply.Headers.emplace_back("Content-Type", ErrorContentType());
  } else {
    reply = Dispatch(req);
  }
  Request& entry = journal_[index];
  entry.Route = req.Route;
  // Close and Reset are journaled with status 0, while a truncated or held reply keeps the route's
  // status.
  bool dropped = reply.fault == httptest::Reply::Fault::kCut || reply.fault == httptest::Reply::Fault::kReset;
  entry.Status = dropped ? 0 : reply.Status;
  return reply;
}

httptest::Reply Panel::Dispatch(Request& req) {
  // The first fault that matches (and has uses left) applies.
  std::optional<Fault> fault;
  for (auto& f : faults_) {
    if (f.times_ == 0) continue;
    if (!f.method_.empty() && f.method_ != req.Method) continue;
    if (f.path_ && !f.path_->Match(req.Segments, nullptr)) continue;
    if (f.when_ && !f.when_(req)) continue;
    if (f.times_ > 0) --f.times_;
    // The copy is taken after the stored fault's count is decremented.
    fault = f;
    break;
  }
  // An error document answers first, then a fixed reply; neither reaches Authorize or a route, so
  // the journal entry gets no route name.
  if (fault && fault->error_) {
    ErrorDoc doc = Complete(*fault->error_);
    httptest::Reply r = httptest::Reply::Of(doc.Status, ErrorBody(doc, req.Path));
    r.Headers.emplace_back("Content-Type", ErrorContentType());
    return r;
  }
  if (fault && fault->replace_) return *fault->replace_;

  auto serves = [&](Editions on) {
    // kBoth serves every edition; otherwise kCloud routes serve only the Cloud edition and the
    // rest only the OS edition.
    return on == Editions::kBoth || (on == Editions::kCloud) == (edition_ == Edition::kCloud);
  };
  const Route* found = nullptr;
  bool path_known = false;
  Params params;
  auto look = [&](const std::vector<Route>& table) {
    for (const auto& route : table) {
      // Once extra_ yields a match, the built-in table is not searched.
      if (found) return;
      if (!serves(route.On)) continue;
      Params p;
      if (!Pattern(route.Path).Match(req.Segments, &p)) continue;
      // A path match for any method marks the path known, so a method miss becomes 405 rather than
      // 404.
      path_known = true;
      // A HEAD request is answered as the GET route would, without the body.
      if (route.Method != req.Method && !(req.Method == "HEAD" && route.Method == "GET")) continue;
      found = &route;
      params = std::move(p);
    }
  };
  look(extra_);
  look(Routes());

  Exchange x(*this, state_, req, std::move(params));
  if (!found) {
    if (path_known) {
      x.Error(
          {405, "methodNotSupported", "", base::Sprintf("Request method '%s' is not supported.", req.Method), "", {}});
    } else {
      x.Error({404, "notFound", "", base::Sprintf("No route for %s %s.", req.Method, req.Path), "", {}});
    }
  } else {
    req.Route = found->Path;
    try {
      // Authorize writes its own error reply when it refuses, so the handler runs only on success.
      if (Authorize(*found, req, x)) found->Handle(x);
    } catch (const Refusal& r) {
      // Drops whatever the handler wrote before throwing, so the error reply carries a single
      // Content-Type.
      x.reply_ = httptest::Reply();
      x.Error(r.Doc);
    } catch (const nlohmann::json::exception& e) {
      x.reply_ = httptest::Reply();
      x.Error(
          {400, "messageNotReadable", "", base::Sprintf("The request body could not be read: %s", e.what()), "", {}});
    }
  }
  // The rewriting fault runs on every outcome, including 404, 405 and refusals.
  if (fault && fault->after_) fault->after_(req, x.reply_);
  return std::move(x.reply_);
}

// Checks in order: public routes pass; no Authorization header is 401 missingRequestHeader; an
// unknown, revoked or expired token, or one whose account is gone, is 401 unAuthorized;
// session-only routes refuse other kinds; scopes are checked only for "pat" tokens, so session
// tokens skip them. On success the caller and token are copied onto the Exchange.
bool Panel::Authorize(const Route& route, const Request& req, Exchange& x) {
  if (route.access == Access::kPublic) return true;
  if (!req.HasHeader("Authorization")) {
    x.Error({401, "missingRequestHeader", "", "Required request header 'Authorization' is missing.", "", {}});
    return false;
  }
  base::Time now = NowLocked();
  Token* token = state_.FindToken(req.Bearer());
  // A token is expired from its ExpirationDate on; one without a date never expires.
  bool expired = token && token->ExpirationDate && !now.Before(*token->ExpirationDate);
  Account* account = token ? state_.FindAccount(token->Username) : nullptr;
  if (!token || token->Revoked || expired || !account) {
    x.Error({401, "unAuthorized", "", "The access token is invalid, revoked or expired.", "", {}});
    return false;
  }
  if (route.access == Access::kSession && token->Kind != "session") {
    x.Error(
        {401, "accessNotAllowed", "", "This request needs a login session; an access token is not accepted.", "", {}});
    return false;
  }
  if (!route.Scope.empty() && token->Kind == "pat" && !ScopeCovers(token->Scopes, route.Scope)) {
    x.Error({403, "insufficientScope", "", base::Sprintf("The access token lacks the scope %s.", route.Scope), "", {}});
    return false;
  }
  // Only personal access tokens record last use, and only after every check has passed.
  if (token->Kind == "pat") token->LastUsedAt = now;
  x.caller_ = *account;
  x.token_ = *token;
  return true;
}

}  // namespace tav::panel
