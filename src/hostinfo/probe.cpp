#include "hostinfo/probe.h"

#include "base/format.h"
#include "base/io.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/url.h"
#include "json/read.h"

namespace tav::hostinfo {

namespace {

struct Answer {
  int status = 0;
  std::string body;
};

std::optional<json::Value> ParseObject(const std::string& body) {
  auto doc = json::Parse(body);
  if (!doc.ok() || doc->kind() != json::Kind::kObject) return std::nullopt;
  return *doc;
}

// Whether the object has a member whose name matches without regard to case
// (null counts).
bool HasMember(const json::Value& obj, std::string_view name) {
  for (const json::Member& m : obj.Members()) {
    if (base::EqualFold(m.Name, name)) return true;
  }
  return false;
}

// The "field" texts of an "errors" list; false when the list does not
// decode (not a list of objects, or a "field" that is not text). Members
// match without regard to case and the last one wins.
bool ReadFields(const json::Value& errors, std::vector<std::string>& fields) {
  if (errors.kind() != json::Kind::kArray) return false;
  fields.clear();
  for (const json::Value& e : errors.Elements()) {
    std::string field;
    if (!e.IsNull()) {
      if (e.kind() != json::Kind::kObject) return false;
      for (const json::Member& m : e.Members()) {
        if (!base::EqualFold(m.Name, "field") || m.Value.IsNull()) continue;
        auto text = m.Value.String();
        if (!text) return false;
        field = std::move(*text);
      }
    }
    fields.push_back(std::move(field));
  }
  return true;
}

base::Result<Answer> Ask(const base::Context& ctx, Doer& doer, const std::string& url) {
  Request req{"POST",
              url,
              {{"Content-Type", "application/json"}, {"Accept", "application/json, application/problem+json"}},
              "{}"};
  auto resp = doer.Do(ctx, req);
  if (!resp.ok()) return base::Errorf("probe: asking the host which Tavrin product it runs: %w", resp.error());
  auto body = base::ReadPrefix(*resp->Body, kProbeReadLimit);
  resp->Body.reset();
  if (!body.ok()) return base::Errorf("probe: reading the answer: %w", body.error());
  return Answer{resp->Status, std::move(*body)};
}

// The verdict that the login answer's body gives by itself, if any.
std::optional<ProbeResult> FromLoginBody(const Answer& a) {
  auto doc = ParseObject(a.body);
  if (!doc) return std::nullopt;
  // A list of objects with a text "field"; any other shape does not decode.
  std::vector<std::string> fields;
  for (const json::Member& m : doc->Members()) {
    if (!base::EqualFold(m.Name, "errors")) continue;
    if (m.Value.IsNull()) {
      fields.clear();
    } else if (!ReadFields(m.Value, fields)) {
      return std::nullopt;
    }
  }
  for (const std::string& f : fields) {
    if (f == "username") return ProbeResult{kOS, std::string(kProbed), "the login form asks for username (OS)"};
    if (f == "usernameOrEmail") {
      return ProbeResult{kCloud, std::string(kProbed), "the login form asks for usernameOrEmail (Cloud)"};
    }
  }
  if (HasMember(*doc, "msgId") && !HasMember(*doc, "status") && !HasMember(*doc, "code")) {
    return ProbeResult{kOS, std::string(kProbed),
                       base::Sprintf("the login route answered %d in the enveloped shape (OS)", a.status)};
  }
  return std::nullopt;
}

// Whether a body is one of the panel's error documents: a JSON object with
// a member named exactly code, traceId or msgId.
bool HasMarker(const std::string& body) {
  auto doc = ParseObject(body);
  if (!doc) return false;
  json::Object o(*doc);
  return o.HasExact("code") || o.HasExact("traceId") || o.HasExact("msgId");
}

}  // namespace

base::Result<ProbeResult> Probe(const base::Context& ctx, Doer& doer, std::string_view api_url, const Product& forced) {
  if (!forced.empty()) return ProbeResult{forced, std::string(kForced), "set with --type"};

  auto u = base::url::Parse(api_url);
  if (!u.ok() || (u->scheme != "http" && u->scheme != "https") || u->host.empty() || u->user) {
    return base::Error::New("probe: the API URL must be an absolute http or https URL without credentials");
  }
  std::string_view api_base = base::TrimTrailingSlashes(api_url);

  auto login = Ask(ctx, doer, std::string(api_base) + "/api/auth/login");
  if (!login.ok()) return login.error();
  if (auto verdict = FromLoginBody(*login)) return *verdict;
  if (!HasMarker(login->body)) {
    return ProbeResult{"", std::string(kUndetermined),
                       base::Sprintf("the login route answered %d without a Tavrin error document", login->status)};
  }

  auto preflight = Ask(ctx, doer, std::string(api_base) + "/api/auth/login-preflight");
  if (!preflight.ok()) return preflight.error();
  if (HasMarker(preflight->body)) {
    switch (preflight->status) {
      case 400:
      case 401:
      case 429: return ProbeResult{kCloud, std::string(kProbed), "the login-preflight route exists (Cloud only)"};
      case 404:
      case 405: return ProbeResult{kOS, std::string(kProbed), "the login-preflight route does not exist (Cloud only)"};
      default: break;
    }
  }
  return ProbeResult{"", std::string(kUndetermined),
                     base::Sprintf("the login route answered a JSON body without telling the product, and "
                                   "login-preflight answered %d",
                                   preflight->status)};
}

}  // namespace tav::hostinfo
