#include "auth/credential.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>

#include "base/encoding.h"
#include "base/format.h"
#include "base/strings.h"
#include "base/url.h"
#include "base/utf8.h"
#include "httpx/errors.h"
#include "json/read.h"
#include "json/write.h"

namespace tav::auth {

const base::Error& ErrCredentialDamaged =
    base::Sentinel("the stored credential is damaged; run `tav auth login` again");
const base::Error& ErrCredentialTooNew =
    base::Sentinel("the stored credential was written by a newer tav; update tav or run `tav auth login` again");
const base::Error& ErrCredentialNoToken =
    base::Sentinel("the stored credential has no token; run `tav auth login` again");

namespace {

// The latest instant an expiry may name: 9999-12-31T23:59:59Z.
constexpr int64_t kMaxExpiry = 253402300799;

// The text of a JSON string member as Go decodes it into a string field:
// null leaves the field as it is, anything but a string is an error.
bool ReadString(const json::Value& v, std::string* out) {
  if (v.IsNull()) return true;
  auto text = v.String();
  if (!text) return false;
  *out = std::move(*text);
  return true;
}

// An int member: a JSON number without fraction or exponent that fits.
bool ReadInt(const json::Value& v, int64_t* out) {
  if (v.IsNull()) return true;
  if (v.kind() != json::Kind::kNumber) return false;
  std::string_view raw = v.Raw();
  int64_t n = 0;
  auto [end, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), n);
  if (ec != std::errc() || end != raw.data() + raw.size()) return false;
  *out = n;
  return true;
}

// The "exp" claim as a number: a JSON number, or a string holding a valid
// JSON number (as Go's json.Number accepts it).
std::optional<double> NumberOf(const json::Value& v) {
  if (v.kind() == json::Kind::kNumber) return v.Float64();
  auto text = v.String();
  if (!text || text->empty()) return std::nullopt;
  auto n = json::Parse(*text);
  if (n.ok() && n->kind() == json::Kind::kNumber) return n->Float64();
  return std::nullopt;
}

}  // namespace

base::Result<std::string> EncodeCredential(const Credential& cred) {
  if (!cred.ExpiresAt.IsZero()) {
    int year = cred.ExpiresAt.UTC().year;
    if (year < 0 || year > 9999) {
      return base::Errorf("encoding the credential: %w",
                          base::Error::New("Time.MarshalJSON: year outside of range [0,9999]"));
    }
  }
  // Strings as Go's encoder writes them: invalid UTF-8 replaced, and <, >,
  // &, U+2028 and U+2029 as \u escapes (older releases and
  // docker-credential-tavrin read this very text).
  std::string out;
  json::Writer w(out, {.EscapeHTML = true});
  w.BeginObject();
  w.Key("v"), w.Int(1);
  w.Key("kind"), w.String(cred.Kind);
  w.Key("token"), w.String(cred.Token.Reveal());
  if (!cred.RefreshToken.IsEmpty()) w.Key("refreshToken"), w.String(cred.RefreshToken.Reveal());
  if (!cred.Username.empty()) w.Key("username"), w.String(cred.Username);
  if (!cred.APIOrigin.empty()) w.Key("apiOrigin"), w.String(cred.APIOrigin);
  if (!cred.ExpiresAt.IsZero()) w.Key("expiresAt"), w.Time(cred.ExpiresAt);
  w.EndObject();
  return out;
}

base::Result<Credential> DecodeCredential(std::string_view text) {
  std::string_view trimmed = base::TrimSpace(text);
  if (trimmed.empty() || trimmed[0] != '{') {
    Credential legacy;
    legacy.Kind = std::string(kKindPAT);
    legacy.Token = secret::String(std::string(trimmed));
    return legacy;
  }

  // A stored record is the program's own compact text: bytes that are not
  // UTF-8 mean it was damaged, never a token to send.
  if (!base::utf8::Valid(trimmed)) return ErrCredentialDamaged;
  auto doc = json::Parse(trimmed);
  if (!doc.ok() || doc->kind() != json::Kind::kObject) return ErrCredentialDamaged;

  // Members in the order written; a later one of the same name (in any
  // case) wins, as it does for Go's decoder.
  int64_t version = 0;
  std::string kind, token, refresh, username, origin, expires;
  bool has_expires = false;
  for (const json::Member& m : doc->Members()) {
    const std::string& name = m.Name;
    const json::Value& value = m.Value;
    bool ok = true;
    if (base::EqualFold(name, "v")) {
      ok = ReadInt(value, &version);
    } else if (base::EqualFold(name, "kind")) {
      ok = ReadString(value, &kind);
    } else if (base::EqualFold(name, "token")) {
      ok = ReadString(value, &token);
    } else if (base::EqualFold(name, "refreshToken")) {
      ok = ReadString(value, &refresh);
    } else if (base::EqualFold(name, "username")) {
      ok = ReadString(value, &username);
    } else if (base::EqualFold(name, "apiOrigin")) {
      ok = ReadString(value, &origin);
    } else if (base::EqualFold(name, "expiresAt")) {
      if (!value.IsNull()) {
        auto text = value.String();
        ok = text.has_value();
        if (ok) {
          expires = std::move(*text);
          has_expires = true;
        }
      }
    }
    if (!ok) return ErrCredentialDamaged;
  }
  base::Time expiry;
  if (has_expires) {
    auto parsed = base::ParseRFC3339(expires);
    if (!parsed.ok()) return ErrCredentialDamaged;
    expiry = *parsed;
  }
  if (version > 1) return ErrCredentialTooNew;
  if (token.empty()) return ErrCredentialNoToken;
  if (kind != kKindPAT && kind != kKindSession) {
    return base::Errorf("the stored credential has the unknown kind %q; run `tav auth login` again", kind);
  }
  Credential cred;
  cred.Kind = std::move(kind);
  cred.Token = secret::String(std::move(token));
  cred.RefreshToken = secret::String(std::move(refresh));
  cred.Username = std::move(username);
  cred.APIOrigin = std::move(origin);
  cred.ExpiresAt = expiry;
  return cred;
}

base::Time JWTExpiry(std::string_view token) {
  auto parts = base::Split(token, ".");
  if (parts.size() != 3) return {};
  std::string_view payload = parts[1];
  while (!payload.empty() && payload.back() == '=') payload.remove_suffix(1);
  auto decoded = base::DecodeRawURLBase64(payload);
  if (!decoded) return {};

  std::optional<double> exp;
  auto doc = json::Parse(*decoded);
  if (!doc.ok()) return {};
  if (doc->kind() != json::Kind::kObject && !doc->IsNull()) return {};
  for (const json::Member& m : doc->Members()) {
    if (!base::EqualFold(m.Name, "exp")) continue;
    const json::Value& value = m.Value;
    if (value.IsNull()) continue;
    bool is_string = value.kind() == json::Kind::kString;
    if (value.kind() != json::Kind::kNumber && !is_string) return {};
    exp = NumberOf(value);
    if (!exp && is_string && !value.String()->empty()) return {};
  }
  // Not a finite number (too large to read), or not after the epoch: none.
  if (!exp || !std::isfinite(*exp) || !(*exp > 0)) return {};
  // A claim beyond the year 9999 is held there, so that no arithmetic on it
  // overflows and the record can always be written.
  if (*exp >= static_cast<double>(kMaxExpiry)) return base::Time::Unix(kMaxExpiry);
  // The conversion drops the fraction (the claim is positive and in range).
  return base::Time::Unix(static_cast<int64_t>(*exp));
}

std::string OriginOf(std::string_view url) {
  auto u = base::url::Parse(url);
  if (!u.ok() || u->scheme.empty() || u->host.empty()) return "";
  return base::ToLower(u->scheme) + "://" + base::ToLower(u->host);
}

bool BoundTo(std::string_view api_url, const Credential& cred) {
  if (cred.APIOrigin.empty()) return true;
  auto origin = base::url::Parse(cred.APIOrigin);
  auto api = base::url::Parse(api_url);
  if (!origin.ok() || !api.ok()) return false;
  return httpx::SameOrigin(*origin, *api);
}

base::Result<Credential> LoadCredential(const base::Context& ctx, CredentialStore& store, const std::string& key,
                                        const RegisterFunc& reg) {
  auto text = store.Get(ctx, key);
  if (!text.ok()) {
    if (base::Is(text.error(), secrets::ErrNotFound)) return text.error();
    return base::Errorf("reading the stored credential of %q: %w", key, text.error());
  }
  auto cred = DecodeCredential(text->Reveal());
  if (!cred.ok()) return cred.error();
  if (reg) {
    if (!cred->Token.IsEmpty()) reg(cred->Token.Reveal());
    if (!cred->RefreshToken.IsEmpty()) reg(cred->RefreshToken.Reveal());
  }
  return cred;
}

base::Error SaveCredential(const base::Context& ctx, CredentialStore& store, const std::string& key,
                           const Credential& cred) {
  auto text = EncodeCredential(cred);
  if (!text.ok()) return text.error();
  return store.Set(ctx, key, secret::String(std::move(*text)));
}

}  // namespace tav::auth
