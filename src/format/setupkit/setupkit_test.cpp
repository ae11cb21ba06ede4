/*
 * Table-driven gtest checks of the setupkit helpers: how RepoURL joins and escapes segments and
 * which segments it refuses, the order of NamedRepoURL's refusals and their kinds, the presence
 * and control-character checks on credentials, the characters allowed in an account name, and how
 * host, port and scheme are read from a URL. Each case checks the exact message and whether the
 * error is a usage error.
 */
#include "format/setupkit/setupkit.h"

#include <gtest/gtest.h>

#include "errs/errs.h"

namespace tav::setupkit {
namespace {

TEST(RepoURL, JoinsAndEscapes) {
  struct Case {
    std::string registry, owner, repo, want;
  };
  const Case cases[] = {
      {"https://r.example", "", "", "https://r.example/<repo_name>"},
      {"https://r.example///", "", "", "https://r.example/<repo_name>"},
      {"https://r.example/", "acme", "libs", "https://r.example/acme/libs"},
      {"http://h:8080/prefix/", "", "libs", "http://h:8080/prefix/libs"},
      // Names never add a path, a list separator, a query or a quote.
      {"https://r.example", "team a", "x,off", "https://r.example/team%20a/x%2Coff"},
      {"https://r.example", "a/b", "r'q", "https://r.example/a%2Fb/r%27q"},
      {"https://r.example", "", "r?x#y", "https://r.example/r%3Fx%23y"},
  };
  for (const auto& c : cases) {
    format::SetupRequest req{.Repo = c.repo, .RegistryURL = c.registry, .Owner = c.owner};
    auto got = RepoURL(req);
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.registry << " " << c.owner << " " << c.repo;
  }
}

// A name that would climb out of its place in the URL is refused before a
// client file names it, the placeholder's owner too.
TEST(RepoURL, RefusesANameThatLeavesItsSegment) {
  // Dot segments are refused as usage errors, including a percent-encoded ".." in the owner and an
  // owner with no repository, where the placeholder URL is built.
  struct Case {
    std::string owner, repo, err;
  };
  const Case cases[] = {
      {"", "..",
       "invalid path segment \"..\": it holds a \"..\" part, which would leave the route and which the "
       "server counts as a path traversal probe"},
      {"acme", ".", "invalid path segment \".\""},
      {"%2e%2e", "",
       "invalid path segment \"%2e%2e\": it holds a \"..\" part, which would leave the route and "
       "which the server counts as a path traversal probe"},
  };
  for (const auto& c : cases) {
    format::SetupRequest req{.Repo = c.repo, .RegistryURL = "https://r.example/", .Owner = c.owner};
    auto got = RepoURL(req);
    ASSERT_FALSE(got.ok()) << *got;
    EXPECT_EQ(got.error().Message(), c.err);
    EXPECT_TRUE(base::IsKind<errs::UsageError>(got.error()));
  }
}

TEST(NamedRepoURL, JoinsOrRefuses) {
  struct Case {
    std::string registry, owner, repo, want, err;
    bool usage;
  };
  // The "//" registry row is the only refusal that is not a usage error.
  const Case cases[] = {
      {"https://r.example//", "", "libs", "https://r.example/libs", "", false},
      {"https://r.example", "team a", "my.lib_2-x", "https://r.example/team%20a/my.lib_2-x", "", false},
      {"https://r.example", "", "", "", "missing", true},
      {"https://r.example", "", "-libs", "",
       "--repo \"-libs\" is not a repository name (letters, digits, '.', '_' and '-')", true},
      {"https://r.example", "", "a/b", "",
       "--repo \"a/b\" is not a repository name (letters, digits, '.', '_' and '-')", true},
      {"//", "", "libs", "", "the profile has no registry URL; run 'tav profile doctor'", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.registry + " " + c.owner + " " + c.repo);
    format::SetupRequest req{.Repo = c.repo, .RegistryURL = c.registry, .Owner = c.owner};
    // "missing" stands in as the missing_repo text and must come back as the whole message.
    auto got = NamedRepoURL(req, "missing");
    if (c.err.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Message(), c.err);
      EXPECT_EQ(base::IsKind<errs::UsageError>(got.error()), c.usage);
    }
  }
}

TEST(RequireWritableCredentials, MissingOrUnsafeValues) {
  struct Case {
    std::string token, username, err;
    bool usage;
  };
  // One row per check in RequireWritableCredentials' order; the internal errors for absent values
  // are not usage errors.
  const Case cases[] = {
      {"tok", "alice", "", false},
      {"", "alice", "pypi setup has no token to write (internal error)", false},
      {"tok", "", "pypi setup needs the account name of the token (internal error)", false},
      {"tok", "al\x1bice", "the account name of the token contains a control character and cannot be written safely",
       true},
      {"to\nk", "alice",
       "the token contains a control character (a line break, for example) and cannot be written safely; check "
       "TAVRIN_TOKEN",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    format::SetupRequest req{.Token = c.token, .TokenEnv = "TAVRIN_TOKEN", .Username = c.username};
    base::Error err = RequireWritableCredentials("pypi", req);
    EXPECT_EQ(err.Message(), c.err);
    EXPECT_EQ(base::IsKind<errs::UsageError>(err), c.usage);
  }
}

TEST(RequireUsername, AllowsOnlyShellSafeNames) {
  // '@' and '+' are allowed, so an email address passes.
  for (std::string ok : {"a.b_c+d-9", "alice@example.com", "A"}) {
    EXPECT_FALSE(RequireUsername("go", {.Username = ok})) << ok;
  }
  // Refused: space, colon, slash, a non-ASCII byte sequence, a quote, a dollar sign and a line
  // break.
  for (std::string bad : {"a b", "a:b", "a/b", "\xc3\xbc", "a'b", "a$b", "a\nb"}) {
    base::Error err = RequireUsername("go", {.Username = bad});
    ASSERT_TRUE(err) << bad;
    EXPECT_TRUE(base::IsKind<errs::UsageError>(err)) << bad;
    EXPECT_EQ(err.Message(),
              "the account name of the token has a character outside letters, digits and . _ @ + - and cannot be "
              "written safely into a client file or a shell command");
  }
  // An absent name is an internal error, not a usage error, because setup is expected to supply
  // it.
  base::Error empty = RequireUsername("go", {});
  EXPECT_EQ(empty.Message(), "go setup needs the account name of the token (internal error)");
  EXPECT_FALSE(base::IsKind<errs::UsageError>(empty));

  // RequireRepo refuses only an empty repository.
  EXPECT_EQ(RequireRepo("npm", {}).Message(),
            "npm setup needs --repo <repository-name>: the client file holds the URL of the repository");
  EXPECT_FALSE(RequireRepo("npm", {.Repo = "r"}));
}

TEST(HostPort, AndScheme) {
  EXPECT_EQ(HostPort("https://h:8080/x"), "h:8080");
  EXPECT_EQ(HostPort("https://h/x"), "h");
  // A control character makes the URL fail to parse, and a string without a scheme yields no host.
  EXPECT_EQ(HostPort("http://h\x01/x"), "");
  EXPECT_EQ(HostPort("h/x"), "");
  EXPECT_TRUE(IsHTTPS("HTTPS://h"));
  EXPECT_FALSE(IsHTTPS("http://h"));
}

TEST(RegistryHost, TheHostAsWrittenOrTheProfilesFix) {
  // The host keeps its case and port as written, and an IPv6 literal keeps its brackets.
  EXPECT_EQ(*RegistryHost("https://Reg.example:8443/v2/"), "Reg.example:8443");
  EXPECT_EQ(*RegistryHost("http://[::1]:5000"), "[::1]:5000");
  // No scheme, an empty string and an empty host all give the same message, quoting the URL.
  for (const std::string url : {"reg.example", "", "https:///path"}) {
    auto got = RegistryHost(url);
    ASSERT_FALSE(got.ok()) << url;
    EXPECT_EQ(got.error().Message(),
              "the registry URL \"" + url + "\" of the profile has no host; set it with --registry-url");
  }
  auto unparsed = RegistryHost("http://h\x01/x");
  ASSERT_FALSE(unparsed.ok());
  // The message's %q shows the control byte escaped.
  EXPECT_EQ(unparsed.error().Message(),
            "the registry URL \"http://h\\x01/x\" of the profile has no host; set it with --registry-url");
}

}  // namespace
}  // namespace tav::setupkit
