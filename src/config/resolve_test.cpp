/*
 * Tests Resolve's precedence of flags, TAVRIN_* variables, the stored profile and values derived
 * from the host name, together with the owner, URL and edition checks, and the warning for plain
 * http. Each case builds a one-profile hosts map with HostsWith, flags with HostFlag, and the
 * environment with MapLookup, and passes an empty Config, so the host always comes from
 * --hostname. Error cases compare the full message, whose prefix names the source, and several
 * also check that the error maps to exit code 2.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "config/config.h"
#include "errs/errs.h"

namespace tav::config {
namespace {

// Fills Host the way loading does, so the profile looks like one read from hosts.yml.
Hosts HostsWith(const std::string& key, Profile p) {
  Hosts h;
  p.Host = key;
  h[key] = std::move(p);
  return h;
}

// Only --hostname is set, so SelectHost picks this host whatever the config says.
Flags HostFlag(const std::string& host) {
  Flags f;
  f.Hostname = host;
  return f;
}

TEST(Resolve, EditionPrecedenceAndNameGuess) {
  Profile stored;
  stored.Product = "os";
  const Hosts hosts = HostsWith("registry.example", stored);

  Flags flags = HostFlag("registry.example");
  // The flag " Cloud " beats TAVRIN_TYPE "os" and the stored "os", and is trimmed and lowered to
  // "cloud". Both URLs are given because a cloud edition on this host cannot derive them.
  flags.Type = " Cloud ";
  flags.APIURL = "https://api.registry.example";
  flags.RegistryURL = "https://cr.registry.example";
  auto r = Resolve(MapLookup({{"TAVRIN_TYPE", "os"}}), {}, hosts, flags);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->Product, "cloud");
  EXPECT_FALSE(r->ProductFromName);

  // Without a flag the variable beats the stored product.
  r = Resolve(
      MapLookup({{"TAVRIN_TYPE", "cloud"}, {"TAVRIN_API_URL", "https://a"}, {"TAVRIN_REGISTRY_URL", "https://r"}}), {},
      hosts, HostFlag("registry.example"));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->Product, "cloud");

  // The stored product alone counts as named, so ProductFromName stays false.
  r = Resolve(MapLookup({}), {}, hosts, HostFlag("registry.example"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Product, "os");
  EXPECT_FALSE(r->ProductFromName);

  // With no profile, the host name decides: registry.example is os.
  r = Resolve(MapLookup({}), {}, {}, HostFlag("registry.example"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Product, "os");
  EXPECT_TRUE(r->ProductFromName);

  // A host given as a URL with scheme and capitals is reduced to the lowercase key
  // "api.tavrin.cloud". The cloud URLs derived from it are the api. and registry. hosts, with the
  // bare domain for the web.
  r = Resolve(MapLookup({}), {}, {}, HostFlag("https://API.tavrin.cloud"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Product, "cloud");
  EXPECT_TRUE(r->ProductFromName);
  EXPECT_EQ(r->Hostname, "api.tavrin.cloud");
  EXPECT_EQ(r->APIURL, "https://api.tavrin.cloud");
  EXPECT_EQ(r->RegistryURL, "https://registry.tavrin.cloud");
  EXPECT_EQ(r->WebURL, "https://tavrin.cloud");

  // An unknown edition is refused with the label of the source that named it.
  auto bad = Resolve(MapLookup({{"TAVRIN_TYPE", "foo"}}), {}, hosts, HostFlag("registry.example"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "TAVRIN_TYPE: unknown product \"foo\": use os or cloud");
  // A bad stored product is reported against hosts.yml.
  stored.Product = "server";
  bad = Resolve(MapLookup({}), {}, HostsWith("registry.example", stored), HostFlag("registry.example"));
  EXPECT_EQ(bad.error().Message(), "product in hosts.yml: unknown product \"server\": use os or cloud");
}

TEST(Resolve, URLPrecedenceChecksAndDerivation) {
  Profile stored;
  stored.APIURL = "https://stored-api.example/";
  stored.RegistryURL = "https://stored-registry.example";
  const Hosts hosts = HostsWith("registry.example:8443", stored);

  // Each URL is resolved on its own. The API URL comes from the variable since no flag is set, the
  // registry URL from the flag over the variable, and the web URL is derived as https of the host
  // with its port.
  Flags flags = HostFlag("registry.example:8443");
  flags.RegistryURL = "https://flag-registry.example";
  auto r = Resolve(MapLookup({{"TAVRIN_API_URL", "https://env-api.example"},
                              {"TAVRIN_REGISTRY_URL", "https://env-registry.example"}}),
                   {}, hosts, flags);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->APIURL, "https://env-api.example");
  EXPECT_EQ(r->RegistryURL, "https://flag-registry.example");
  EXPECT_EQ(r->WebURL, "https://registry.example:8443");  // derived

  // A stored URL is used verbatim, trailing slash included.
  r = Resolve(MapLookup({}), {}, hosts, HostFlag("registry.example:8443"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->APIURL, "https://stored-api.example/");  // used as given

  struct Bad {
    std::map<std::string, std::string> env;
    Flags flags;
    Profile stored;
    std::string message;
  };
  Flags ftp = HostFlag("registry.example");
  ftp.APIURL = "ftp://registry.example";
  Profile bad_web;
  bad_web.WebURL = "registry.example/web";
  // Each case names its source: a bad scheme from a flag, credentials from a variable, and a
  // relative web URL from hosts.yml. The last case is a cloud edition that cannot derive its URLs.
  const Bad cases[] = {
      {{}, ftp, {}, "--api-url: must be an absolute http or https URL"},
      {{{"TAVRIN_REGISTRY_URL", "https://bob:pw@registry.example"}},
       HostFlag("registry.example"),
       {},
       "TAVRIN_REGISTRY_URL: must not contain credentials"},
      {{}, HostFlag("registry.example"), bad_web, "web_url in hosts.yml: must be an absolute http or https URL"},
      {{{"TAVRIN_TYPE", "cloud"}},
       HostFlag("registry.example"),
       {},
       "cannot derive the API and registry URLs of registry.example as a cloud host; set api_url and registry_url "
       "in hosts.yml or TAVRIN_API_URL and TAVRIN_REGISTRY_URL"},
  };
  for (const auto& c : cases) {
    auto got = Resolve(MapLookup(c.env), {}, HostsWith("registry.example", c.stored), c.flags);
    ASSERT_FALSE(got.ok()) << c.message;
    EXPECT_EQ(got.error().Message(), c.message);
  }

  // A cloud custom domain with both URLs and no web URL is fine.
  r = Resolve(MapLookup({{"TAVRIN_TYPE", "cloud"},
                         {"TAVRIN_API_URL", "https://api.custom.example"},
                         {"TAVRIN_REGISTRY_URL", "https://custom.example"}}),
              {}, {}, HostFlag("custom.example"));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->WebURL, "");
}

TEST(Resolve, OwnerStates) {
  const std::string host = "tavrin.cloud";
  // Each row gives the stored owner and user, TAVRIN_OWNER, --owner, and the stored type, then the
  // expected Owner, OwnerFromLogin and PanelOwner. An empty type stores none, and the name
  // tavrin.cloud then resolves as cloud, as "login user fills the gap" expects.
  struct Case {
    std::string name;
    std::optional<std::string> stored_owner;
    std::string stored_user;
    std::optional<std::string> env_owner;
    std::optional<std::string> flag_owner;
    std::string type;
    std::optional<std::string> owner;
    bool from_login;
    std::optional<std::string> panel_owner;
  };
  const Case cases[] = {
      {"nothing anywhere", std::nullopt, "", std::nullopt, std::nullopt, "", std::nullopt, false, std::nullopt},
      {"stored owner", "acme", "alice", std::nullopt, std::nullopt, "", "acme", false, "acme"},
      {"login user fills the gap", std::nullopt, "alice", std::nullopt, std::nullopt, "", "alice", true, "alice"},
      {"login user ignored on os", std::nullopt, "alice", std::nullopt, std::nullopt, "os", std::nullopt, false,
       std::nullopt},
      {"invalid login user ignored", std::nullopt, "al ice", std::nullopt, std::nullopt, "", std::nullopt, false,
       std::nullopt},
      {"empty variable overrides and pins", "acme", "alice", "", std::nullopt, "", "", false, "alice"},
      {"empty flag over variable", std::nullopt, "", "acme", "", "", "", false, ""},
      {"flag over variable", "stored", "", "acme", "beta", "", "beta", false, "beta"},
      {"stored empty owner with login user", "", "alice", std::nullopt, std::nullopt, "", "", false, "alice"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Profile p;
    p.Owner = c.stored_owner;
    p.User = c.stored_user;
    // The URLs are stored with the type so that no case depends on what derivation yields for that
    // edition.
    if (!c.type.empty()) {
      p.Product = c.type;
      p.APIURL = "https://api.tavrin.cloud";
      p.RegistryURL = "https://registry.tavrin.cloud";
    }
    std::map<std::string, std::string> env;
    // Only a case with an env_owner sets the variable, so the other rows test it unset rather than
    // empty.
    if (c.env_owner) env["TAVRIN_OWNER"] = *c.env_owner;
    Flags flags = HostFlag(host);
    flags.Owner = c.flag_owner;
    auto r = Resolve(MapLookup(env), {}, HostsWith(host, p), flags);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(r->Owner, c.owner);
    EXPECT_EQ(r->OwnerFromLogin, c.from_login);
    EXPECT_EQ(r->PanelOwner(), c.panel_owner);
  }

  // Invalid owners from each source: hosts.yml, the variable with a tab, and the flag "..".
  Profile p;
  p.Owner = "a/b";
  auto bad = Resolve(MapLookup({}), {}, HostsWith(host, p), HostFlag(host));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "owner in hosts.yml: must be a single path segment: no /, \\, ?, #, %, @ or colon");
  bad = Resolve(MapLookup({{"TAVRIN_OWNER", "tab\there"}}), {}, {}, HostFlag(host));
  EXPECT_EQ(bad.error().Message(), "TAVRIN_OWNER: must not contain spaces or control characters");
  Flags flags = HostFlag(host);
  flags.Owner = "..";
  bad = Resolve(MapLookup({}), {}, {}, flags);
  EXPECT_EQ(bad.error().Message(), "--owner: must be a single path segment: no /, \\, ?, #, %, @ or colon");
  // Wrong input found before anything is sent: a usage error (exit 2).
  EXPECT_EQ(errs::ExitCode(bad.error()), 2);
  // A bad URL and an unknown edition are also usage errors.
  flags = HostFlag(host);
  flags.APIURL = "ftp://x";
  EXPECT_EQ(errs::ExitCode(Resolve(MapLookup({}), {}, {}, flags).error()), 2);
  flags = HostFlag(host);
  flags.Type = "saas";
  EXPECT_EQ(errs::ExitCode(Resolve(MapLookup({}), {}, {}, flags).error()), 2);
}

// Every address is one of these URLs with a route appended: behind a query
// or a fragment the route would land inside them and the request go to the
// root instead. The refusal names the source to fix, as its siblings do,
// and is a usage error; a derived URL never carries one.
TEST(Resolve, AURLWithAQueryOrAFragmentIsRefusedFromEverySource) {
  struct Case {
    std::map<std::string, std::string> env;
    Flags flags;
    Profile stored;
    std::string label;
  };
  // Builds flags for registry.example with one URL field, chosen by pointer to member, set.
  auto flag = [](std::string Flags::*field, const std::string& value) {
    Flags f = HostFlag("registry.example");
    f.*field = value;
    return f;
  };
  // Builds a profile with one URL field set the same way.
  auto stored = [](std::string Profile::*field, const std::string& value) {
    Profile p;
    p.*field = value;
    return p;
  };
  const Flags host = HostFlag("registry.example");
  // Every API and registry source refuses a "?" or "#", even one with nothing after it ("api?",
  // "/#").
  const Case cases[] = {
      {{}, flag(&Flags::APIURL, "http://127.0.0.1:8080/?x=1"), {}, "--api-url"},
      {{{"TAVRIN_API_URL", "https://api.example/api?"}}, host, {}, "TAVRIN_API_URL"},
      {{}, host, stored(&Profile::APIURL, "https://api.example/#top"), "api_url in hosts.yml"},
      {{}, flag(&Flags::RegistryURL, "https://registry.example/#"), {}, "--registry-url"},
      {{{"TAVRIN_REGISTRY_URL", "https://registry.example/maven?x=1"}}, host, {}, "TAVRIN_REGISTRY_URL"},
      {{}, host, stored(&Profile::RegistryURL, "https://registry.example/?x=1#y"), "registry_url in hosts.yml"},
  };
  for (const auto& c : cases) {
    auto got = Resolve(MapLookup(c.env), {}, HostsWith("registry.example", c.stored), c.flags);
    ASSERT_FALSE(got.ok()) << c.label;
    EXPECT_EQ(got.error().Message(), c.label + ": must not contain a query or a fragment");
    EXPECT_EQ(errs::ExitCode(got.error()), 2) << c.label;
  }
  // The flag wins over a stored URL with a query, which is then not looked at.
  auto r = Resolve(MapLookup({}), {}, HostsWith("registry.example", stored(&Profile::APIURL, "https://a.example/?x")),
                   flag(&Flags::APIURL, "https://api.example/api"));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->APIURL, "https://api.example/api");
}

// The web URL is no base of routes: the sign-in page drops its fragment and
// replaces its query, so the address a browser shows for the panel is taken
// as it is, from every source; the other refusals still apply to it.
TEST(Resolve, AWebURLKeepsItsQueryAndFragmentFromEverySource) {
  const Flags host = HostFlag("registry.example");
  // A fragment, a query, and an empty query are each kept unchanged from the flag, the variable
  // and hosts.yml.
  for (const std::string url : {"https://web.example/#/", "https://web.example/ui?lang=en", "https://web.example?"}) {
    SCOPED_TRACE(url);
    Flags flag = host;
    flag.WebURL = url;
    Profile stored;
    stored.WebURL = url;
    // The flag and the variable paths share one loop; the stored path below needs a hosts map
    // instead.
    const std::pair<std::map<std::string, std::string>, Flags> plain[] = {{{}, flag},
                                                                          {{{"TAVRIN_WEB_URL", url}}, host}};
    for (const auto& [env, flags] : plain) {
      auto r = Resolve(MapLookup(env), {}, {}, flags);
      ASSERT_TRUE(r.ok()) << r.error().Message();
      EXPECT_EQ(r->WebURL, url);
    }
    auto r = Resolve(MapLookup({}), {}, HostsWith("registry.example", stored), host);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(r->WebURL, url);
  }
  // Credentials are still refused on the web URL.
  Flags creds = host;
  creds.WebURL = "https://u:p@web.example/#/";
  auto r = Resolve(MapLookup({}), {}, {}, creds);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "--web-url: must not contain credentials");
}

// With no --hostname, variable or current_host, the error is ErrNoHost itself, not a wrapped copy.
TEST(Resolve, NoHostIsErrNoHostItself) {
  auto r = Resolve(MapLookup({}), {}, {}, {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), ErrNoHost);
}

TEST(ValidateOwner, SegmentsOnly) {
  // "..." and "a.." pass since only exact dot segments are refused; "a%2Fb" fails on the "%"
  // alone.
  for (const char* ok : {"", "acme", "a.b-c_d", "ünïcødé", "...", "a.."}) EXPECT_FALSE(ValidateOwner(ok)) << ok;
  const std::string kSegment = "must be a single path segment: no /, \\, ?, #, %, @ or colon";
  const std::string kSpace = "must not contain spaces or control characters";
  const std::pair<std::string, std::string> bad[] = {
      {".", kSegment},   {"..", kSegment},    {"a/b", kSegment}, {"a\\b", kSegment}, {"a?b", kSegment},
      {"a#b", kSegment}, {"a%2Fb", kSegment}, {"a@b", kSegment}, {"a:b", kSegment},  {"a b", kSpace},
      {"a\x7f", kSpace}, {"\x01x", kSpace},   {"a\nb", kSpace},
  };
  for (const auto& [owner, message] : bad) {
    base::Error err = ValidateOwner(owner);
    ASSERT_TRUE(err) << owner;
    EXPECT_EQ(err.Message(), message) << owner;
  }
}

TEST(ValidateURL, AbsoluteHTTPWithoutCredentials) {
  for (const char* ok : {"https://a.example", "HTTP://a.example:8080/api/", "http://127.0.0.1", "https://a.example/#/",
                         "https://a.example/?lang=en"}) {
    EXPECT_FALSE(ValidateURL(ok)) << ok;
  }
  for (const char* bad : {"", "a.example", "ftp://a.example", "https://", "/api", "https://a b"}) {
    base::Error err = ValidateURL(bad);
    ASSERT_TRUE(err) << bad;
    EXPECT_EQ(err.Message(), "must be an absolute http or https URL") << bad;
  }
  EXPECT_EQ(ValidateURL("https://user@a.example").Message(), "must not contain credentials");
  EXPECT_EQ(ValidateURL("https://user@a.example/#/").Message(), "must not contain credentials");
}

TEST(ValidateBaseURL, AlsoWithoutAQueryOrAFragment) {
  for (const char* ok : {"https://a.example", "HTTP://a.example:8080/api/", "http://127.0.0.1"}) {
    EXPECT_FALSE(ValidateBaseURL(ok)) << ok;
  }
  EXPECT_EQ(ValidateBaseURL("ftp://a.example").Message(), "must be an absolute http or https URL");
  // The first refusal that applies: credentials before a query.
  EXPECT_EQ(ValidateBaseURL("https://user@a.example/?x=1").Message(), "must not contain credentials");
  // A "?" or "#" anywhere is refused, including after a path and in a query that itself contains
  // "/".
  for (const char* bad : {"https://a.example/?x=1", "https://a.example?", "https://a.example/#",
                          "https://a.example/#top", "http://127.0.0.1:5000/v2?x#y", "https://a.example/p?q=/x"}) {
    base::Error err = ValidateBaseURL(bad);
    ASSERT_TRUE(err) << bad;
    EXPECT_EQ(err.Message(), "must not contain a query or a fragment") << bad;
  }
}

TEST(ClearTextWarning, NamesOnlyPlainHTTPToOtherHosts) {
  Flags flags = HostFlag("registry.example");
  flags.APIURL = "http://localhost:8080";
  flags.RegistryURL = "http://10.0.0.5:9090";
  flags.WebURL = "https://registry.example";
  auto r = Resolve(MapLookup({}), {}, {}, flags);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->ClearTextWarning(),
            "warning: registry_url of registry.example use plain http, so credentials and requests are sent in clear "
            "text; switch to https://");

  // A host given as an http URL makes all three derived URLs http, named in the order api,
  // registry, web.
  r = Resolve(MapLookup({}), {}, {}, HostFlag("http://registry.example"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->ClearTextWarning(),
            "warning: api_url, registry_url, web_url of registry.example use plain http, so credentials and requests "
            "are sent in clear text; switch to https://");

  r = Resolve(MapLookup({}), {}, {}, HostFlag("http://127.0.0.1"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->ClearTextWarning(), "");
}

}  // namespace
}  // namespace tav::config
