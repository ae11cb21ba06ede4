// Server facts, sign-in, sessions and identity.
#include "base/format.h"
#include "base/strings.h"
#include "panel/handlers.h"

namespace tav::panel {

namespace {

// Base64 with the URL-safe alphabet ('-' and '_') and no '=' padding: each full 3 bytes become 4
// characters, a trailing single byte becomes 2 and two trailing bytes become 3. For example, "ab"
// gives "YWI".
std::string Base64URL(std::string_view in) {
  static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::size_t i = 0;
  // The condition i + 2 < size keeps the loop to complete 3-byte groups, leaving 0, 1 or 2 bytes
  // for the branches below.
  for (; i + 2 < in.size(); i += 3) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (i + 1 == in.size()) {
    uint32_t v = uint8_t(in[i]) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
  } else if (i + 2 == in.size()) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

// The sign-in answer: Cloud's loginInfo; on Tavrin OS the tokens inside a
// success envelope (or bare, when the panel is set so).
void AnswerSession(Exchange& x, const Account& account, const Token& session) {
  // Only the x.Cloud() answer includes the email, and it is a flat object rather than an envelope.
  if (x.Cloud()) {
    x.JSON(200, {{"email", account.Email},
                 {"username", account.Username},
                 {"token", session.Value},
                 {"refreshToken", session.RefreshToken}});
    return;
  }
  json tokens = {{"username", account.Username}, {"token", session.Value}, {"refreshToken", session.RefreshToken}};
  if (x.Data().BareSignIn) {
    x.JSON(200, tokens);
    return;
  }
  x.JSON(
      200,
      {{"msgId", "loginSuccess"}, {"type", "INFO"}, {"text", "Signed in."}, {"errorCode", nullptr}, {"data", tokens}});
}

// The success of an answer nobody reads: 204 on Cloud, an INFO envelope on Tavrin OS.
void AnswerDone(Exchange& x, const std::string& msg_id, const std::string& text) {
  if (x.Cloud()) {
    x.NoContent();
    return;
  }
  x.JSON(200, {{"msgId", msg_id}, {"type", "INFO"}, {"text", text}, {"errorCode", nullptr}});
}

// An empty refresh value never matches, and revoked sessions are skipped, so each refresh token
// finds its session only until that session is revoked.
Token* SessionByRefresh(State& s, const std::string& refresh) {
  if (refresh.empty()) return nullptr;
  for (auto& t : s.Tokens) {
    if (t.Kind == "session" && !t.Revoked && t.RefreshToken == refresh) return &t;
  }
  return nullptr;
}

}  // namespace

// The Refusal carries one field error and is thrown by its callers.
Refusal Invalid(const std::string& field, const std::string& code, const std::string& message) {
  return Refuse(400, "validationError", "Invalid request content.", {{field, code, message}});
}

json TimeJSON(const base::Time& t) { return base::FormatRFC3339Nano(t); }

// An empty optional becomes JSON null.
json TimeJSON(const std::optional<base::Time>& t) {
  if (!t) return nullptr;
  return TimeJSON(*t);
}

// An absent member and an explicit null both read as nullopt, and any other non-string type is
// refused with 400 TypeMismatch naming the field. BoolMember and IntMember follow the same rule.
std::optional<std::string> StringMember(const nlohmann::json& body, const std::string& name) {
  auto it = body.find(name);
  if (it == body.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) throw Invalid(name, "TypeMismatch", "must be a string");
  return it->get<std::string>();
}

std::optional<bool> BoolMember(const nlohmann::json& body, const std::string& name) {
  auto it = body.find(name);
  if (it == body.end() || it->is_null()) return std::nullopt;
  if (!it->is_boolean()) throw Invalid(name, "TypeMismatch", "must be a boolean");
  return it->get<bool>();
}

std::optional<int64_t> IntMember(const nlohmann::json& body, const std::string& name) {
  auto it = body.find(name);
  if (it == body.end() || it->is_null()) return std::nullopt;
  if (!it->is_number_integer()) throw Invalid(name, "TypeMismatch", "must be an integer");
  return it->get<int64_t>();
}

std::optional<base::Time> TimeMember(const nlohmann::json& body, const std::string& name) {
  auto text = StringMember(body, name);
  if (!text) return std::nullopt;
  // Because StringMember comes first, a non-string gives "must be a string" and a malformed string
  // gives "must be an RFC 3339 time".
  auto t = base::ParseRFC3339(*text);
  if (!t.ok()) throw Invalid(name, "TypeMismatch", "must be an RFC 3339 time");
  return *t;
}

// The ID comes from the shared Serial counter (for example "session-7") and the expiry is now plus
// SessionSeconds. The value has three JWT-style dot-separated parts, but the third is the encoded
// NewSecretLocked("") value rather than anything computed from the first two. The token is
// appended to state.Tokens and a copy is returned.
Token MakeSession(State& state, Panel& panel, const std::string& username, const base::Time& now) {
  Token t;
  t.Kind = "session";
  t.Username = username;
  t.ID = base::Sprintf("session-%d", ++state.Serial);
  t.CreatedAt = now;
  t.ExpirationDate = now.Add(std::chrono::seconds(state.SessionSeconds));
  json claims = {
      {"sub", username}, {"iat", now.UnixSeconds()}, {"exp", t.ExpirationDate->UnixSeconds()}, {"jti", t.ID}};
  t.Value = Base64URL(R"({"alg":"HS256","typ":"JWT"})") + "." + Base64URL(claims.dump()) + "." +
            Base64URL(panel.NewSecretLocked(""));
  t.RefreshToken = panel.NewSecretLocked("rt_");
  state.Tokens.push_back(t);
  return t;
}

// Makes a session for any username under mu_, with no account or password check.
Session Panel::SignIn(const std::string& username) {
  std::lock_guard<std::mutex> lock(mu_);
  Token t = MakeSession(state_, *this, username, NowLocked());
  return {t.Value, t.RefreshToken};
}

namespace handlers {

void Info(Exchange& x) {
  // With no Release set, the route answers as if it did not exist.
  if (x.Data().Release.empty()) {
    throw Refuse(404, "notFound", "No route for GET /api/info.");
  }
  x.JSON(200, {{"build", {{"release", x.Data().Release}, {"commit", x.Data().Commit}}}});
}

void Login(Exchange& x) {
  nlohmann::json body = x.BodyObject();
  // On Cloud the field is usernameOrEmail and emails also match, ignoring case; otherwise only an
  // exact username matches.
  std::string user_field = x.Cloud() ? "usernameOrEmail" : "username";
  std::string user = StringMember(body, user_field).value_or("");
  std::string password = StringMember(body, "password").value_or("");
  std::vector<FieldError> missing;
  // Both blank fields are reported together. A user of only spaces counts as blank, but a password
  // of spaces does not.
  if (base::TrimSpace(user).empty()) missing.push_back({user_field, "NotBlank", "must not be blank"});
  if (password.empty()) missing.push_back({"password", "NotBlank", "must not be blank"});
  if (!missing.empty()) throw Refuse(400, "validationError", "Invalid request content.", missing);

  const Account* account = nullptr;
  for (const auto& a : x.Data().Accounts) {
    // There is no break, so when several accounts match the last one wins.
    if (a.Username == user || (x.Cloud() && !a.Email.empty() && base::EqualFold(a.Email, user))) account = &a;
  }
  // An unknown user and a wrong password get the same 401.
  if (!account || account->Password != password) throw Refuse(401, "badCredentials", "Bad credentials.");
  // A Cloud account with a second factor is refused even when the password is right.
  if (x.Cloud() && account->SecondFactor) {
    throw Refuse(403, "invalidAuthFactor", "This account signs in with a second factor.");
  }
  Account who = *account;
  Token session = MakeSession(x.Data(), x.Owner(), who.Username, x.Now());
  AnswerSession(x, who, session);
}

void LoginPreflight(Exchange& x) {
  nlohmann::json body = x.BodyObject();
  if (base::TrimSpace(StringMember(body, "usernameOrEmail").value_or("")).empty()) {
    throw Invalid("usernameOrEmail", "NotBlank", "must not be blank");
  }
  x.NoContent();
}

void Refresh(Exchange& x) {
  nlohmann::json body = x.BodyObject();
  std::string refresh = StringMember(body, "refreshToken").value_or("");
  if (refresh.empty()) {
    throw Invalid("refreshToken", "NotBlank", "must not be blank");
  }
  Token* old = SessionByRefresh(x.Data(), refresh);
  const Account* account = old ? x.Data().FindAccount(old->Username) : nullptr;
  if (!old || !account) throw Refuse(401, "unAuthorized", "The refresh token is invalid or has been used.");
  // The old session is revoked before the new one is made, so a second use of the same refresh
  // token gets 401. A token whose account no longer exists also gets 401.
  old->Revoked = true;
  Account who = *account;
  Token session = MakeSession(x.Data(), x.Owner(), who.Username, x.Now());
  AnswerSession(x, who, session);
}

void Logout(Exchange& x) {
  nlohmann::json body = x.BodyObject();
  // Logout always answers success; only a live session matching the refresh token is revoked, and
  // a missing or unknown token changes nothing.
  if (Token* session = SessionByRefresh(x.Data(), StringMember(body, "refreshToken").value_or(""))) {
    session->Revoked = true;
  }
  AnswerDone(x, "logoutSuccess", "Signed out.");
}

void Profile(Exchange& x) {
  const Account& a = *x.Caller();
  x.JSON(200, {{"username", a.Username}, {"email", a.Email}});
}

void CurrentAccessToken(Exchange& x) {
  const Account& a = *x.Caller();
  const Token& t = *x.CallerToken();
  json answer = {
      {"username", a.Username}, {"name", t.Name}, {"scopes", t.Scopes}, {"expirationDate", TimeJSON(t.ExpirationDate)}};
  // highImpact appears only when the token has that value set.
  if (t.HighImpact) answer["highImpact"] = *t.HighImpact;
  x.JSON(200, answer);
}

}  // namespace handlers

}  // namespace tav::panel
