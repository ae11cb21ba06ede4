/*
 * Table tests for ParseRef and FormatRef. They cover what each format grammar accepts and refuses,
 * with the exact usage messages, the formatting of hand-built coordinates, and a round trip from
 * text through ParseRef and back through FormatRef.
 */
#include "api/packageref.h"

#include <gtest/gtest.h>

#include "errs/errs.h"

namespace tav::api {

// How gtest shows a coordinate.
void PrintTo(const PackageRef& r, std::ostream* os) {
  *os << "{G:" << r.Group << " S:" << r.Scope << " N:" << r.Name << " V:" << r.Version << " D:" << r.Digest << "}";
}

namespace {

// One ParseRef case gives the format, the typed text, and either the expected coordinate or the
// exact refusal message.
struct RefCase {
  std::string type, text;
  PackageRef want;
  std::string error;  // empty: parses
};

TEST(ParseRef, SplitsEachFormatsGrammar) {
  // The "MAVEN" empty-text case passes because ParseRef returns before it picks a grammar. The
  // "NPM" "lib:" case shows that a trailing ":" is refused outside Maven even though npm has no
  // ":" syntax.
  const std::vector<RefCase> cases = {
      // Any format.
      {"PYPI", "", {}, ""},
      {"MAVEN", "", {}, ""},
      {"PYPI",
       "requests@",
       {},
       R"("requests@" ends without a version; drop the trailing separator or add the version)"},
      {"NPM", "lib:", {}, R"("lib:" ends without a version; drop the trailing separator or add the version)"},
      // Maven.
      {"MAVEN", "com.acme", {.Group = "com.acme"}, ""},
      {"MAVEN", "com.acme:app", {.Group = "com.acme", .Name = "app"}, ""},
      {"MAVEN", "com.acme:app:1.0", {.Group = "com.acme", .Name = "app", .Version = "1.0"}, ""},
      {"MAVEN",
       "com.acme:app:1.0:jar",
       {},
       R"("com.acme:app:1.0:jar" has too many parts; a Maven coordinate is group[:artifact[:version]] (a classifier or packaging is not part of the panel routes))"},
      {"MAVEN",
       "com.acme::1.0",
       {},
       R"("com.acme::1.0" has an empty part; a Maven coordinate is group[:artifact[:version]])"},
      {"MAVEN",
       "com.acme:app:",
       {},
       R"("com.acme:app:" has an empty part; a Maven coordinate is group[:artifact[:version]])"},
      {"MAVEN",
       "com.acme:app@",
       {},
       R"("com.acme:app@" ends without a version; drop the trailing separator or add the version)"},
      // npm.
      {"NPM", "@acme", {.Scope = "acme"}, ""},
      {"NPM", "@acme/lib@2.0.0", {.Scope = "acme", .Name = "lib", .Version = "2.0.0"}, ""},
      {"NPM", "@acme/lib", {.Scope = "acme", .Name = "lib"}, ""},
      {"NPM", "left@pad@1.0", {.Name = "left@pad", .Version = "1.0"}, ""},
      {"NPM", "lodash", {.Name = "lodash"}, ""},
      {"NPM", "@/lib", {}, R"("@/lib" has an empty scope; use @scope/name[@version])"},
      {"NPM", "@acme/@1.0", {}, R"("@acme/@1.0" has no package name; use @scope/name[@version])"},
      // Docker.
      {"DOCKER", "app", {.Name = "app"}, ""},
      {"DOCKER", "team/app:1.2", {.Name = "team/app", .Version = "1.2"}, ""},
      {"DOCKER", "registry.example:5000/team/app", {.Name = "registry.example:5000/team/app"}, ""},
      {"DOCKER", "registry.example:5000/app:v1", {.Name = "registry.example:5000/app", .Version = "v1"}, ""},
      {"DOCKER", "app@sha256:abc", {.Name = "app", .Digest = "sha256:abc"}, ""},
      {"DOCKER", "host:5000/app@sha256:abc", {.Name = "host:5000/app", .Digest = "sha256:abc"}, ""},
      {"DOCKER",
       "app:1.0@sha256:abc",
       {},
       R"("app:1.0@sha256:abc" is not image@algorithm:hex; use image@sha256:<digest> (a tag and a digest cannot be combined))"},
      {"DOCKER",
       "app@latest",
       {},
       R"("app@latest" is not image@algorithm:hex; use image@sha256:<digest> (a tag and a digest cannot be combined))"},
      {"DOCKER",
       "@sha256:abc",
       {},
       R"("@sha256:abc" is not image@algorithm:hex; use image@sha256:<digest> (a tag and a digest cannot be combined))"},
      {"DOCKER", ":1.0", {}, R"(":1.0" has an empty image or tag; use image[:tag])"},
      // Every other format.
      {"PYPI", "requests@2.31.0", {.Name = "requests", .Version = "2.31.0"}, ""},
      {"GOLANG", "example.com/mod@v1.2.3", {.Name = "example.com/mod", .Version = "v1.2.3"}, ""},
      {"RUBY", "rails", {.Name = "rails"}, ""},
      {"CARGO", "@1.0", {}, R"("@1.0" has no name; use name@version)"},
  };
  // ASSERT inside the loop returns from the whole test, so once a case fails the cases after it
  // are not checked.
  for (const auto& c : cases) {
    auto ref = ParseRef(c.type, c.text);
    if (c.error.empty()) {
      // gtest evaluates the streamed message only when the assertion fails, so ref.error() is read
      // only when ok() is false.
      ASSERT_TRUE(ref.ok()) << c.type << " " << c.text << ": " << ref.error().Message();
      EXPECT_EQ(*ref, c.want) << c.type << " " << c.text;
    } else {
      ASSERT_FALSE(ref.ok()) << c.type << " " << c.text;
      EXPECT_EQ(ref.error().Message(), c.error);
      // Besides matching the text, each refusal must carry the usage-error kind, which
      // base::IsKind checks.
      EXPECT_TRUE(base::IsKind<errs::UsageError>(ref.error()));
    }
  }
}

// FormatRef on hand-built coordinates. The RUBY case shows that Platform is dropped and that the
// default grammar appends "@" and the version. The scope-only NPM case shows the "@acme" form.
TEST(FormatRef, WritesTheCoordinateBack) {
  struct Case {
    std::string type;
    PackageRef ref;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"MAVEN", {.Group = "com.acme"}, "com.acme"},
      {"MAVEN", {.Group = "com.acme", .Name = "app"}, "com.acme:app"},
      {"MAVEN", {.Group = "com.acme", .Name = "app", .Version = "1.0"}, "com.acme:app:1.0"},
      {"NPM", {.Scope = "acme"}, "@acme"},
      {"NPM", {.Scope = "acme", .Name = "lib", .Version = "2.0"}, "@acme/lib@2.0"},
      {"NPM", {.Name = "lodash"}, "lodash"},
      {"DOCKER", {.Name = "team/app", .Version = "1.2"}, "team/app:1.2"},
      {"DOCKER", {.Name = "app", .Digest = "sha256:abc"}, "app@sha256:abc"},
      {"DOCKER", {.Name = "app"}, "app"},
      {"RUBY", {.Name = "nokogiri", .Version = "1.16", .Platform = "x86_64-linux"}, "nokogiri@1.16"},
      {"PYPI", {.Name = "requests"}, "requests"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatRef(c.type, c.ref), c.want);
}

// The round trip requires each text to parse and then format back to exactly itself. It covers a
// registry port together with a digest, a scope-only npm ref, the default grammar through HELM,
// and an npm name that holds "@".
TEST(FormatRef, ReadsBackWhatParseRefGave) {
  const std::vector<std::pair<std::string, std::string>> texts = {
      {"MAVEN", "g:a:1"}, {"NPM", "@s/n@1"}, {"NPM", "@s"},    {"DOCKER", "h:5/i@sha256:0"},
      {"DOCKER", "i:t"},  {"HELM", "c@1"},   {"NPM", "a@b@1"},
  };
  for (const auto& [type, text] : texts) {
    auto ref = ParseRef(type, text);
    ASSERT_TRUE(ref.ok()) << text;
    EXPECT_EQ(FormatRef(type, *ref), text);
  }
}

}  // namespace
}  // namespace tav::api
