#include "hostinfo/probe.h"

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/strings.h"
#include "base/url.h"

namespace tav::hostinfo {

namespace {

using json = nlohmann::json;

struct Answer {
  int status = 0;
  std::string body;
};

// A member of a JSON object as a lenient decoder finds it: the exact name
// first, else the first name equal without regard to case.
const json* Member(const json& obj, std::string_view name) {
  auto exact = obj.find(std::string(name));
  if (exact != obj.end()) return &*exact;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (base::EqualFold(it.key(), name)) return &*it;
  }
  return nullptr;
}

std::optional<json> ParseObject(const std::string& body) {
  json doc = json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  return doc;
}

base::Result<Answer> Ask(const base::Context& ctx, Doer& doer, const std::string& url) {
  Request req{"POST",
              url,
              {{"Content-Type", "application/json"}, {"Accept", "application/json, application/problem+json"}},
              "{}"};
  auto resp = doer.Do(ctx, req);
  if (!resp.ok()) return base::Errorf("probe: asking the host which Tavrin product it runs: %w", resp.error());
  auto body = ReadPrefix(*resp->Body, kProbeReadLimit);
  resp->Body.reset();
  if (!body.ok()) return base::Errorf("probe: reading the answer: %w", body.error());
  return Answer{resp->Status, std::move(*body)};
}

// The verdict that the login answer's body gives by itself, if any.
std::optional<ProbeResult> FromLoginBody(const Answer& a) {
  auto doc = ParseObject(a.body);
  if (!doc) return std::nullopt;
  const json* errors = Member(*doc, "errors");
  std::vector<std::string> fields;
  if (errors && !errors->is_null()) {
    // A list of objects with a text "field"; any other shape does not decode.
    if (!errors->is_array()) return std::nullopt;
    for (const json& e : *errors) {
      if (e.is_null()) {
        fields.emplace_back();
        continue;
      }
      if (!e.is_object()) return std::nullopt;
      const json* f = Member(e, "field");
      if (f && !f->is_null() && !f->is_string()) return std::nullopt;
      fields.push_back(f && f->is_string() ? f->get<std::string>() : std::string());
    }
  }
  for (const std::string& f : fields) {
    if (f == "username") return ProbeResult{kOS, std::string(kProbed), "the login form asks for username (OS)"};
    if (f == "usernameOrEmail") {
      return ProbeResult{kCloud, std::string(kProbed), "the login form asks for usernameOrEmail (Cloud)"};
    }
  }
  if (Member(*doc, "msgId") && !Member(*doc, "status") && !Member(*doc, "code")) {
    return ProbeResult{kOS, std::string(kProbed),
                       base::Sprintf("the login route answered %d in the enveloped shape (OS)", a.status)};
  }
  return std::nullopt;
}

// Whether a body is one of the panel's error documents: a JSON object with
// a member named exactly code, traceId or msgId.
bool HasMarker(const std::string& body) {
  auto doc = ParseObject(body);
  return doc && (doc->contains("code") || doc->contains("traceId") || doc->contains("msgId"));
}

}  // namespace

base::Result<ProbeResult> Probe(const base::Context& ctx, Doer& doer, std::string_view api_url, const Product& forced) {
  if (!forced.empty()) return ProbeResult{forced, std::string(kForced), "set with --type"};

  auto u = base::url::Parse(api_url);
  if (!u.ok() || (u->scheme != "http" && u->scheme != "https") || u->host.empty() || u->user) {
    return base::Error::New("probe: the API URL must be an absolute http or https URL without credentials");
  }
  std::string_view base = api_url;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);

  auto login = Ask(ctx, doer, std::string(base) + "/api/auth/login");
  if (!login.ok()) return login.error();
  if (auto verdict = FromLoginBody(*login)) return *verdict;
  if (!HasMarker(login->body)) {
    return ProbeResult{"", std::string(kUndetermined),
                       base::Sprintf("the login route answered %d without a Tavrin error document", login->status)};
  }

  auto preflight = Ask(ctx, doer, std::string(base) + "/api/auth/login-preflight");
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
