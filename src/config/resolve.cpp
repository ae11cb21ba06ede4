/*
 * Turns one invocation's host, flags, TAVRIN_* variables and stored profile into a single Resolved
 * profile, and holds the checks for URLs and owners the user gives. Resolve first asks SelectHost
 * for the host, then picks the edition, then each of the three URLs, then the owner. Each later
 * step reads what the earlier ones chose: derived URLs depend on the edition, and the login-user
 * fallback on it being cloud. Errors on a given value are built with errs::Usagef and prefixed
 * with the label of the source that supplied it, so the message says what to fix.
 */
#include "base/format.h"
#include "base/strings.h"
#include "base/url.h"
#include "base/utf8.h"
#include "config/config.h"
#include "errs/errs.h"

namespace tav::config {

namespace {

// The first non-empty of the sources, with its label; nothing when all are
// empty.
struct Source {
  std::string value;
  std::string label;
};

// The order of the list is the precedence: flag {"", "--type"}, then variable {"os",
// "TAVRIN_TYPE"} yields {"os", "TAVRIN_TYPE"}. An empty value counts as unset, so an empty flag
// cannot override a lower source.
std::optional<Source> FirstSet(std::initializer_list<Source> sources) {
  for (const Source& s : sources) {
    if (!s.value.empty()) return s;
  }
  return std::nullopt;
}

// Unset and set-to-empty both come back as "", which FirstSet treats alike; the owner step calls
// lookup directly because there an empty variable is meaningful.
std::string Env(const Lookup& lookup, const std::string& name) { return lookup(name).value_or(""); }

}  // namespace

base::Error ValidateURL(std::string_view text) {
  auto u = base::url::Parse(text);
  if (!u.ok() || u->host.empty() || (u->scheme != "http" && u->scheme != "https")) {
    return base::Error::New("must be an absolute http or https URL");
  }
  if (u->user) return base::Error::New("must not contain credentials");
  return {};
}

base::Error ValidateBaseURL(std::string_view text) {
  if (base::Error err = ValidateURL(text)) return err;
  // Addresses are built on these URLs by appending a path: behind a query
  // or a fragment it would land inside them, and the request go elsewhere.
  // Past the parse, any "?" or "#" starts one (an empty one too).
  if (text.find_first_of("?#") != std::string_view::npos) {
    return base::Error::New("must not contain a query or a fragment");
  }
  return {};
}

// Empty passes because an empty owner means "no owner segment". Only the exact texts "." and ".."
// are refused as dot segments; "..." and "a.." pass.
base::Error ValidateOwner(std::string_view owner) {
  if (owner.empty()) return {};
  if (owner == "." || owner == ".." || owner.find_first_of("/\\?#%@:") != std::string_view::npos) {
    return base::Error::New("must be a single path segment: no /, \\, ?, #, %, @ or colon");
  }
  // Walks by UTF-8 rune, so non-ASCII letters pass; rune <= 32 covers space and the C0 controls,
  // 127 is DEL.
  for (std::string_view s = owner; !s.empty();) {
    auto d = base::utf8::DecodeRune(s);
    if (d.rune <= 32 || d.rune == 127) return base::Error::New("must not contain spaces or control characters");
    s.remove_prefix(d.size);
  }
  return {};
}

base::Result<Resolved> Resolve(const Lookup& lookup, const Config& config, const Hosts& hosts, const Flags& flags) {
  // SelectHost's error is returned unchanged, so callers can compare it with ErrNoHost.
  auto target = SelectHost(lookup, config, flags);
  if (!target.ok()) return target.error();

  Resolved r;
  r.Hostname = target->Host();
  auto found = hosts.find(r.Hostname);
  static const Profile& kNoProfile = *new Profile;  // never destroyed: background tasks may resolve at exit
  const Profile& profile = found != hosts.end() ? found->second : kNoProfile;

  // Edition.
  if (auto named = FirstSet({{flags.Type, "--type"},
                             {Env(lookup, "TAVRIN_TYPE"), "TAVRIN_TYPE"},
                             {profile.Product, "product in hosts.yml"}})) {
    // The label only prefixes the error, e.g. "TAVRIN_TYPE: unknown product ...".
    auto product = hostinfo::ParseProduct(named->value);
    if (!product.ok()) return errs::Usagef("%s: %w", named->label, product.error());
    r.Product = *product;
  }
  // ParseProduct accepts a blank text: then the name tells, as when unset.
  if (r.Product.empty()) {
    // From the tests, "registry.example" classifies as os and "api.tavrin.cloud" as cloud.
    r.Product = hostinfo::Classify(target->Hostname);
    r.ProductFromName = true;
  }

  // Base URLs.
  const hostinfo::URLs derived = hostinfo::Derive(*target, r.Product);
  // One row per URL; the references stay bound to flags, profile and derived, all of which outlive
  // the loop.
  struct URLSpec {
    std::string* out;
    const std::string& flag;
    const char* flag_label;
    const char* env;
    const std::string& stored;
    const char* key;
    const std::string& fallback;
    base::Error (*check)(std::string_view);
  };
  const URLSpec specs[] = {
      {&r.APIURL, flags.APIURL, "--api-url", "TAVRIN_API_URL", profile.APIURL, "api_url", derived.APIURL,
       ValidateBaseURL},
      {&r.RegistryURL, flags.RegistryURL, "--registry-url", "TAVRIN_REGISTRY_URL", profile.RegistryURL, "registry_url",
       derived.RegistryURL, ValidateBaseURL},
      // The sign-in page drops the web URL's fragment and replaces its
      // query, so a panel's address as a browser shows it ("/#/") is kept.
      {&r.WebURL, flags.WebURL, "--web-url", "TAVRIN_WEB_URL", profile.WebURL, "web_url", derived.WebURL, ValidateURL},
  };
  // The derived fallback is taken unchecked; only a value from a flag, variable or hosts.yml goes
  // through s.check.
  for (const URLSpec& s : specs) {
    auto given = FirstSet(
        {{s.flag, s.flag_label}, {Env(lookup, s.env), s.env}, {s.stored, std::string(s.key) + " in hosts.yml"}});
    if (!given) {
      *s.out = s.fallback;
      continue;
    }
    // Only the winning source is validated, so a bad stored URL behind a flag is never looked at.
    if (base::Error err = s.check(given->value)) return errs::Usagef("%s: %w", given->label, err);
    *s.out = given->value;
  }
  // Derive can leave these empty, e.g. a cloud edition on a custom domain; the web URL may stay
  // empty without error.
  if (r.APIURL.empty() || r.RegistryURL.empty()) {
    return base::Errorf(
        "cannot derive the API and registry URLs of %s as a %s host; set api_url and registry_url in hosts.yml or "
        "%s and %s",
        r.Hostname, r.Product, "TAVRIN_API_URL", "TAVRIN_REGISTRY_URL");
  }
  // Owner: the later source wins.
  std::string owner_label;
  // Unlike the URLs, the owner is optional, so an empty value from a later source still overrides
  // and pins "no owner": stored "acme" with TAVRIN_OWNER="" gives Owner "".
  if (profile.Owner) {
    r.Owner = profile.Owner;
    owner_label = "owner in hosts.yml";
  }
  if (auto env = lookup("TAVRIN_OWNER")) {
    r.Owner = *env;
    owner_label = "TAVRIN_OWNER";
  }
  if (flags.Owner) {
    r.Owner = flags.Owner;
    owner_label = "--owner";
  }
  // The login user is kept only on a cloud profile and only when it would pass as an owner; "al
  // ice" is dropped silently.
  if (r.IsCloud() && !profile.User.empty() && !ValidateOwner(profile.User)) r.login_user_ = profile.User;
  // Fills the owner only when no source set one; a pinned empty owner is left empty here and
  // handled by PanelOwner.
  if (!r.Owner && !r.login_user_.empty()) {
    r.Owner = r.login_user_;
    r.OwnerFromLogin = true;
    owner_label = "user in hosts.yml (the account of the last login)";
  }
  // Checked once, after the last override, so the error names the source that won.
  if (r.Owner) {
    if (base::Error err = ValidateOwner(*r.Owner)) return errs::Usagef("%s: %w", owner_label, err);
  }
  return r;
}

// Owner "" with login "alice" gives "alice"; an absent Owner stays absent.
std::optional<std::string> Resolved::PanelOwner() const {
  if (Owner && Owner->empty() && !login_user_.empty()) return login_user_;
  return Owner;
}

// A URL that fails to parse, is not http, or goes to a loopback host is left out; the names keep
// the fixed order api_url, registry_url, web_url.
std::string Resolved::ClearTextWarning() const {
  std::vector<std::string> names;
  const std::pair<const char*, const std::string*> urls[] = {
      {"api_url", &APIURL}, {"registry_url", &RegistryURL}, {"web_url", &WebURL}};
  for (const auto& [name, value] : urls) {
    auto u = base::url::Parse(*value);
    if (u.ok() && u->scheme == "http" && !hostinfo::IsLoopback(u->Hostname())) names.emplace_back(name);
  }
  if (names.empty()) return "";
  return base::Sprintf(
      "warning: %s of %s use plain http, so credentials and requests are sent in clear text; switch to https://",
      base::Join(names, ", "), Hostname);
}

}  // namespace tav::config
