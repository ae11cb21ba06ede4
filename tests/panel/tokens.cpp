// Deploy tokens of a repository and personal access tokens of the caller.
#include <algorithm>

#include "base/format.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "errs/errs.h"
#include "panel/handlers.h"

namespace tav::panel {

namespace {

// These are the only scopes a personal access token may request; any other string fails
// validation.
const std::vector<std::string> kKnownScopes = {"repo:read", "repo:write", "repo:manage", "scan:read"};
// This is the lifetime, 365 days, given to a new token without an expiry and to a rotated token
// whose expiry is missing or reached.
constexpr auto kYear = std::chrono::hours(24 * 365);

// The listing row leaves out Value, so the secret appears only in the create and rotate answers.
json DeployTokenRow(const DeployToken& t) {
  return {{"username", t.Username},
          {"id", t.ID},
          {"name", t.Name},
          {"createdAt", TimeJSON(t.CreatedAt)},
          {"expirationDate", TimeJSON(t.ExpirationDate)},
          {"readOnly", t.ReadOnly}};
}

std::vector<std::string> DeployTokenPath(const Exchange& x, const Repo& r, const std::string& id) {
  std::vector<std::string> p = {"api", "repos"};
  if (x.edition() == Edition::kCloud) p.push_back(r.Owner);
  p.push_back(r.Name);
  p.push_back("deploy-tokens");
  p.push_back(id);
  return p;
}

// Lookup is by id within the given repository only.
DeployToken& FindDeployToken(Repo& r, const std::string& id) {
  for (auto& t : r.DeployTokens) {
    if (t.ID == id) return t;
  }
  throw Refuse(404, "deployTokenNotFound", base::Sprintf("Deploy token '%s' not found.", id));
}

// Unlike AccessTokenCreated, this row carries lastUsedAt and never the secret value.
json AccessTokenRow(const Token& t) {
  return {{"id", t.ID},
          {"name", t.Name},
          {"scopes", t.Scopes},
          {"expirationDate", TimeJSON(t.ExpirationDate)},
          {"lastUsedAt", TimeJSON(t.LastUsedAt)},
          {"createdAt", TimeJSON(t.CreatedAt)}};
}

json AccessTokenCreated(const Token& t) {
  return {{"id", t.ID},
          {"name", t.Name},
          {"scopes", t.Scopes},
          {"expirationDate", TimeJSON(t.ExpirationDate)},
          {"createdAt", TimeJSON(t.CreatedAt)},
          {"token", t.Value}};
}

// The caller's own live personal access token with that id.
Token& OwnAccessToken(Exchange& x, const std::string& id) {
  // A token that exists but is of another kind, is revoked, or belongs to another user gets the
  // same 404 as a missing id.
  Token* t = x.Data().FindTokenByID(id);
  if (!t || t->Kind != "pat" || t->Revoked || t->Username != x.Caller()->Username) {
    throw Refuse(404, "accessTokenNotFound", base::Sprintf("Access token '%s' not found.", id));
  }
  return *t;
}

// The prefix is read from the service settings on every call.
std::string PATPrefix() { return errs::ServiceSettings().user_token_prefix; }

}  // namespace

namespace handlers {

void ListDeployTokens(Exchange& x) {
  Repo& r = RouteRepo(x);
  // Every deploy-token handler checks Manages before reading or changing the repository's tokens.
  if (!Manages(*x.Caller(), r)) throw Refuse(403, "accessDenied", "You may not manage this repository.");
  std::vector<json> rows;
  for (const auto& t : r.DeployTokens) rows.push_back(DeployTokenRow(t));
  x.Page(rows.size(), [&](std::size_t i) { return rows[i]; });
}

void CreateDeployToken(Exchange& x) {
  Repo& r = RouteRepo(x);
  if (!Manages(*x.Caller(), r)) throw Refuse(403, "accessDenied", "You may not manage this repository.");
  nlohmann::json body = x.BodyObject();
  std::string name = StringMember(body, "name").value_or("");
  // A name made only of whitespace is refused, but a valid name is stored untrimmed.
  if (base::TrimSpace(name).empty()) {
    throw Invalid("name", "NotBlank", "must not be blank");
  }
  DeployToken t;
  t.ID = x.NewID();
  t.Name = name;
  t.Username = StringMember(body, "username").value_or("");
  // Without a username, one is made from "deploy-" and the first 8 characters of the new id;
  // substr gives fewer if the id is shorter.
  if (t.Username.empty()) t.Username = "deploy-" + t.ID.substr(0, 8);
  t.ReadOnly = BoolMember(body, "readOnly").value_or(false);
  t.ExpirationDate = TimeMember(body, "expirationDate");
  t.CreatedAt = x.Now();
  // The secret is returned only in this 201 body and in RotateDeployToken's answer.
  t.Value = x.NewSecret("tvd_");
  r.DeployTokens.push_back(t);
  x.Location(DeployTokenPath(x, r, t.ID));
  x.JSON(201, {{"username", t.Username}, {"token", t.Value}});
}

void RotateDeployToken(Exchange& x) {
  Repo& r = RouteRepo(x);
  if (!Manages(*x.Caller(), r)) throw Refuse(403, "accessDenied", "You may not manage this repository.");
  DeployToken& t = FindDeployToken(r, x.Param("id"));
  // Rotation keeps id, name, username and expiry and overwrites only the secret.
  t.Value = x.NewSecret("tvd_");
  x.Location(DeployTokenPath(x, r, t.ID));
  x.JSON(200, json(t.Value));
}

void DeleteDeployToken(Exchange& x) {
  Repo& r = RouteRepo(x);
  if (!Manages(*x.Caller(), r)) throw Refuse(403, "accessDenied", "You may not manage this repository.");
  DeployToken& t = FindDeployToken(r, x.Param("id"));
  // Matches by address, not by id, so exactly the element FindDeployToken returned is erased.
  r.DeployTokens.erase(
      std::find_if(r.DeployTokens.begin(), r.DeployTokens.end(), [&](const DeployToken& e) { return &e == &t; }));
  x.NoContent();
}

void ListAccessTokens(Exchange& x) {
  std::vector<json> rows;
  // Revoked tokens, including those replaced by rotation, are left out.
  for (const auto& t : x.Data().Tokens) {
    if (t.Kind == "pat" && !t.Revoked && t.Username == x.Caller()->Username) rows.push_back(AccessTokenRow(t));
  }
  x.Page(rows.size(), [&](std::size_t i) { return rows[i]; });
}

void CreateAccessToken(Exchange& x) {
  nlohmann::json body = x.BodyObject();
  std::string name = StringMember(body, "name").value_or("");
  std::vector<FieldError> bad;
  std::size_t runes = base::utf8::RuneCount(name);
  // Length is counted in code points, not bytes, so 80 non-ASCII characters pass. A blank name
  // fails with the same Size error.
  if (base::TrimSpace(name).empty() || runes > 80) bad.push_back({"name", "Size", "must be 1 to 80 characters"});
  std::vector<std::string> scopes;
  auto it = body.find("scopes");
  // A missing, non-array or empty scopes member fails. Otherwise the first non-string or unknown
  // entry adds one error and stops the loop. Duplicate scopes are accepted.
  if (it == body.end() || !it->is_array() || it->empty()) {
    bad.push_back({"scopes", "NotEmpty", "must not be empty"});
  } else {
    for (const auto& s : *it) {
      if (!s.is_string() ||
          std::find(kKnownScopes.begin(), kKnownScopes.end(), s.get<std::string>()) == kKnownScopes.end()) {
        bad.push_back({"scopes", "InvalidValue", "holds an unknown scope"});
        break;
      }
      scopes.push_back(s.get<std::string>());
    }
  }
  std::optional<base::Time> expiry = TimeMember(body, "expirationDate");
  base::Time now = x.Now();
  // An expiry equal to now counts as not in the future.
  if (expiry && !now.Before(*expiry)) bad.push_back({"expirationDate", "Future", "must be in the future"});
  // All field errors are collected first and reported together in one 400.
  if (!bad.empty()) throw Refuse(400, "validationError", "Invalid request content.", bad);

  const Token& caller = *x.CallerToken();
  // A caller authenticated by a personal access token may only grant scopes that token holds.
  // Other kinds of caller are not limited here.
  if (caller.Kind == "pat") {
    for (const auto& s : scopes) {
      if (std::find(caller.Scopes.begin(), caller.Scopes.end(), s) == caller.Scopes.end()) {
        throw Refuse(403, "insufficientScope", base::Sprintf("The access token lacks the scope %s.", s));
      }
    }
  }
  // Names must be unique among the caller's live tokens, so a revoked token's name may be reused.
  for (const auto& t : x.Data().Tokens) {
    if (t.Kind == "pat" && !t.Revoked && t.Username == caller.Username && t.Name == name) {
      throw Refuse(409, "accessTokenNameInUse", base::Sprintf("An access token named '%s' already exists.", name));
    }
  }
  Token t;
  t.ID = x.NewID();
  t.Value = x.NewSecret(PATPrefix());
  t.Username = caller.Username;
  t.Name = name;
  t.Scopes = scopes;
  t.CreatedAt = now;
  t.ExpirationDate = expiry ? *expiry : now.Add(kYear);
  x.Data().Tokens.push_back(t);
  x.Location({"api", "profile", "access-tokens", t.ID});
  x.JSON(201, AccessTokenCreated(t));
}

void RotateAccessToken(Exchange& x) {
  Token& old = OwnAccessToken(x, x.Param("id"));
  base::Time now = x.Now();
  // The copy keeps name, scopes and username. The original is marked revoked, so it leaves
  // listings and OwnAccessToken no longer finds it.
  Token t = old;
  old.Revoked = true;
  t.ID = x.NewID();
  t.Value = x.NewSecret(PATPrefix());
  t.CreatedAt = now;
  t.LastUsedAt.reset();
  // An expiry that is missing or already reached becomes a year from now. A future expiry is kept,
  // so a token due next month still expires then.
  if (!t.ExpirationDate || !now.Before(*t.ExpirationDate)) t.ExpirationDate = now.Add(kYear);
  x.Data().Tokens.push_back(t);
  x.JSON(200, AccessTokenCreated(t));
}

void RevokeAccessToken(Exchange& x) {
  // Revoking only marks the token; it stays in Data().Tokens.
  OwnAccessToken(x, x.Param("id")).Revoked = true;
  x.NoContent();
}

}  // namespace handlers

}  // namespace tav::panel
