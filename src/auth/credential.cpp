#include "auth/credential.h"

#include <cmath>
#include <cstdint>
#include <optional>

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/strings.h"
#include "base/url.h"
#include "httpx/errors.h"

namespace tav::auth {

const base::Error& ErrCredentialDamaged =
    base::Sentinel("the stored credential is damaged; run `tav auth login` again");
const base::Error& ErrCredentialTooNew =
    base::Sentinel("the stored credential was written by a newer tav; update tav or run `tav auth login` again");
const base::Error& ErrCredentialNoToken =
    base::Sentinel("the stored credential has no token; run `tav auth login` again");

namespace {

using OrderedJSON = nlohmann::ordered_json;

// The latest instant an expiry may name: 9999-12-31T23:59:59Z.
constexpr int64_t kMaxExpiry = 253402300799;

// A JSON string as Go's encoder writes it: invalid UTF-8 replaced, and <, >,
// &, U+2028 and U+2029 as \u escapes.
std::string QuoteJSON(const std::string& s) {
  std::string dumped = nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::string out;
  out.reserve(dumped.size());
  for (std::size_t i = 0; i < dumped.size(); ++i) {
    char c = dumped[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xe2' && i + 2 < dumped.size() && dumped[i + 1] == '\x80' &&
               (dumped[i + 2] == '\xa8' || dumped[i + 2] == '\xa9')) {
      out += dumped[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// URL-safe base64 without padding, as Go's RawURLEncoding reads it (line
// breaks are skipped, the unused low bits of the last character are not
// checked).
std::optional<std::string> DecodeRawURLBase64(std::string_view in) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
  };
  std::string out;
  uint32_t acc = 0;
  int bits = 0, count = 0;
  for (char c : in) {
    if (c == '\r' || c == '\n') continue;
    int v = value(c);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    ++count;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  if (count % 4 == 1) return std::nullopt;
  return out;
}

// The text of a JSON string member as Go decodes it into a string field:
// null leaves the field as it is, anything but a string is an error.
bool ReadString(const OrderedJSON& v, std::string* out) {
  if (v.is_null()) return true;
  if (!v.is_string()) return false;
  *out = v.get<std::string>();
  return true;
}

// An int member: a JSON number without fraction or exponent that fits.
bool ReadInt(const OrderedJSON& v, int64_t* out) {
  if (v.is_null()) return true;
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    *out = v.get<int64_t>();
    return true;
  }
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(INT64_MAX)) return false;
    *out = static_cast<int64_t>(u);
    return true;
  }
  return false;
}

// The "exp" claim as a number: a JSON number, or a string holding a valid
// JSON number (as Go's json.Number accepts it).
std::optional<double> NumberOf(const OrderedJSON& v) {
  if (v.is_number()) return v.get<double>();
  if (!v.is_string()) return std::nullopt;
  std::string text = v.get<std::string>();
  if (text.empty()) return std::nullopt;
  try {
    OrderedJSON n = OrderedJSON::parse(text);
    if (n.is_number()) return n.get<double>();
  } catch (const nlohmann::json::exception&) {
  }
  return std::nullopt;
}

}  // namespace

base::Result<std::string> EncodeCredential(const Credential& cred) {
  try {
    std::string out = "{\"v\":1,\"kind\":" + QuoteJSON(cred.Kind) + ",\"token\":" + QuoteJSON(cred.Token.Reveal());
    if (!cred.RefreshToken.IsEmpty()) out += ",\"refreshToken\":" + QuoteJSON(cred.RefreshToken.Reveal());
    if (!cred.Username.empty()) out += ",\"username\":" + QuoteJSON(cred.Username);
    if (!cred.APIOrigin.empty()) out += ",\"apiOrigin\":" + QuoteJSON(cred.APIOrigin);
    if (!cred.ExpiresAt.IsZero()) {
      int year = cred.ExpiresAt.UTC().year;
      if (year < 0 || year > 9999) {
        return base::Errorf("encoding the credential: %w",
                            base::Error::New("Time.MarshalJSON: year outside of range [0,9999]"));
      }
      out += ",\"expiresAt\":" + QuoteJSON(base::FormatRFC3339Nano(cred.ExpiresAt));
    }
    out += "}";
    return out;
  } catch (const nlohmann::json::exception& e) {
    return base::Errorf("encoding the credential: %w", base::Error::New(e.what()));
  }
}

base::Result<Credential> DecodeCredential(std::string_view text) {
  std::string_view trimmed = base::TrimSpace(text);
  if (trimmed.empty() || trimmed[0] != '{') {
    Credential legacy;
    legacy.Kind = std::string(kKindPAT);
    legacy.Token = secret::String(std::string(trimmed));
    return legacy;
  }

  OrderedJSON doc;
  try {
    doc = OrderedJSON::parse(trimmed);
  } catch (const nlohmann::json::exception&) {
    return ErrCredentialDamaged;
  }
  if (!doc.is_object()) return ErrCredentialDamaged;

  // Members in the order written; a later one of the same name (in any
  // case) wins, as it does for Go's decoder.
  int64_t version = 0;
  std::string kind, token, refresh, username, origin, expires;
  bool has_expires = false;
  for (const auto& [name, value] : doc.items()) {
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
      if (!value.is_null()) {
        ok = value.is_string();
        if (ok) {
          expires = value.get<std::string>();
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
  auto decoded = DecodeRawURLBase64(payload);
  if (!decoded) return {};

  std::optional<double> exp;
  try {
    OrderedJSON doc = OrderedJSON::parse(*decoded);
    if (!doc.is_object() && !doc.is_null()) return {};
    if (doc.is_object()) {
      for (const auto& [name, value] : doc.items()) {
        if (!base::EqualFold(name, "exp")) continue;
        if (value.is_null()) continue;
        if (!value.is_number() && !value.is_string()) return {};
        exp = NumberOf(value);
        if (!exp && value.is_string() && !value.get<std::string>().empty()) return {};
      }
    }
  } catch (const nlohmann::json::exception&) {
    return {};
  }
  // Not a finite number (too large to read), or not after the epoch: none.
  if (!exp || !std::isfinite(*exp) || !(*exp > 0)) return {};
  // A claim beyond the year 9999 is held there, so that no arithmetic on it
  // overflows and the record can always be written.
  if (*exp >= static_cast<double>(kMaxExpiry)) return base::Time::Unix(kMaxExpiry);
  return base::Time::Unix(static_cast<int64_t>(std::trunc(*exp)));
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
