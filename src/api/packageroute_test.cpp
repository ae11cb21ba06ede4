/*
 * Tests the route mapping, path building and answer decoding of the package API. One table drives
 * PackageRouteFor through each format family and mode, comparing either a one-line description of
 * the route or the exact refusal message. Further tests check Path with and without an owner and
 * with names that must be escaped or are refused, and run both decoders on objects, manifest text,
 * tag lists and malformed bodies.
 */
#include "api/packageroute.h"

#include <gtest/gtest.h>

#include "base/strings.h"
#include "errs/errs.h"

namespace tav::api {
namespace {

using M = RouteMode;

// One routing case. want holds either the Describe text of the route or the refusal message, so a
// single string comparison covers success and failure.
struct RouteCase {
  std::string type;
  M mode;
  PackageRef ref;
  // "<Kind>/<Plural>|<Rest joined by />|<query>|<flags>", or the error.
  std::string want;
};

std::string Describe(const PackageRoute& r) {
  // Flags read "paged", "paged+search" or nothing. "+search" alone cannot occur, because
  // PackageRouteFor drops Searchable outside list mode.
  std::string flags = std::string(r.Paged ? "paged" : "") + (r.Searchable ? "+search" : "");
  // Query.Encode escapes values, so a "/" inside a query value shows as %2F.
  return r.Kind + "/" + r.Plural + "|" + base::Join(r.Rest, "/") + "|" + r.Query.Encode() + "|" + flags;
}

TEST(PackageRouteFor, ChoosesTheFamilyRouteOrRefuses) {
  // The global checks come first: a platform outside Ruby, an unknown format, and a known format
  // spelled in lower case.
  const std::vector<RouteCase> cases = {
      // Global checks.
      {"PYPI", M::kShow, {.Name = "x", .Platform = "java"}, "--platform only applies to Ruby gems"},
      {"APT", M::kList, {}, R"(unknown repository format "APT")"},
      {"npm", M::kList, {}, R"(unknown repository format "npm")"},
      // Helm, PyPI, Ruby, Cargo, NuGet.
      {"HELM", M::kList, {}, "helm/charts|||paged+search"},
      {"HELM", M::kList, {.Name = "web"}, "helm/charts|web/versions||paged+search"},
      {"HELM",
       M::kList,
       {.Name = "web", .Version = "1.0"},
       "list the versions of a chart without a version; use `show` for one version"},
      {"CARGO", M::kList, {.Version = "1.0"}, "a version needs a crate name"},
      {"HELM", M::kTags, {.Name = "web"}, "helm/charts|web/tags||"},
      {"HELM", M::kTags, {}, "a chart name is required for this command"},
      {"PYPI", M::kTags, {.Name = "requests"}, "the panel has no tag list for this format"},
      {"PYPI", M::kShow, {.Name = "requests"}, "pypi/packages|requests||"},
      {"NUGET", M::kDelete, {.Name = "Lib", .Version = "1.0"}, "nuget/packages|Lib/versions/1.0||"},
      {"RUBY", M::kShow, {}, "a gem name is required for this command"},
      {"RUBY",
       M::kShow,
       {.Name = "nokogiri", .Version = "1.16", .Platform = "x86_64-linux"},
       "ruby/gems|nokogiri/versions/1.16|platform=x86_64-linux|"},
      {"RUBY", M::kDelete, {.Name = "nokogiri", .Platform = "java"}, "--platform needs a gem version"},
      {"CARGO", M::kShow, {.Name = "serde", .Digest = "sha256:0"}, "only Docker has a digest coordinate"},
      {"HELM", M::kShow, {.Group = "g", .Name = "web"}, "a chart is addressed by its name and version only"},
      {"PYPI", M::kShow, {.Scope = "s", .Name = "x"}, "a package is addressed by its name and version only"},
      // Maven.
      {"MAVEN", M::kList, {}, "mvn/artifacts|||paged+search"},
      {"MAVEN", M::kList, {.Group = "com.acme"}, "mvn/artifacts|com.acme||paged+search"},
      {"MAVEN", M::kList, {.Group = "com.acme", .Name = "app"}, "mvn/artifacts|com.acme/app/versions||paged+search"},
      {"MAVEN",
       M::kList,
       {.Group = "com.acme", .Name = "app", .Version = "1"},
       "list the versions of an artifact without a version; use `show` for one version"},
      {"MAVEN", M::kShow, {.Group = "com.acme"}, "mvn/groups|com.acme||"},
      {"MAVEN", M::kDelete, {.Group = "com.acme"}, "mvn/artifacts|com.acme||"},
      {"MAVEN",
       M::kShow,
       {.Group = "com.acme", .Name = "app", .Version = "1"},
       "mvn/artifacts|com.acme/app/versions/1||"},
      {"MAVEN", M::kShow, {}, "a Maven group is required for this command"},
      {"MAVEN", M::kTags, {.Group = "g"}, "the panel has no tag list for Maven"},
      {"MAVEN", M::kShow, {.Name = "app"}, "a Maven artifact needs its group: group:artifact[:version]"},
      {"MAVEN", M::kShow, {.Group = "g", .Version = "1"}, "a Maven version needs its artifact: group:artifact:version"},
      {"MAVEN", M::kList, {.Scope = "s"}, "a Maven artifact is addressed as group[:artifact[:version]]"},
      // npm.
      {"NPM", M::kList, {}, "npm/packages|||paged"},
      {"NPM", M::kList, {.Scope = "acme"}, "npm/scopes|acme/packages||paged+search"},
      {"NPM", M::kList, {.Name = "lodash"}, "npm/packages|lodash/versions||paged+search"},
      {"NPM", M::kList, {.Scope = "acme", .Name = "lib"}, "npm/scopes|acme/packages/lib/versions||paged+search"},
      {"NPM", M::kTags, {.Scope = "acme", .Name = "lib"}, "npm/scopes|acme/packages/lib/tags||"},
      {"NPM", M::kShow, {.Name = "lodash", .Version = "4.17.21"}, "npm/packages|lodash/versions/4.17.21||"},
      {"NPM", M::kDelete, {.Name = "lodash"}, "npm/packages|lodash||"},
      {"NPM",
       M::kList,
       {.Name = "lodash", .Version = "1"},
       "list the versions of a package without a version; use `show` for one version"},
      {"NPM", M::kShow, {.Scope = "acme"}, "an npm package name is required for this command"},
      {"NPM", M::kList, {.Version = "1"}, "a version needs a package name"},
      {"NPM", M::kShow, {.Name = "x", .Digest = "sha256:0"}, "an npm package is addressed as [@scope/]name[@version]"},
      // Docker.
      {"DOCKER", M::kList, {}, "docker/images|||paged+search"},
      {"DOCKER", M::kList, {.Name = "app"}, "docker/images|app/tags||paged+search"},
      {"DOCKER", M::kList, {.Name = "app", .Version = "1.0"}, "docker/images|app/tags/1.0/manifests||paged+search"},
      {"DOCKER", M::kList, {.Name = "team/app"}, "docker/images|-/tags|image=team%2Fapp|paged+search"},
      {"DOCKER",
       M::kShow,
       {.Name = "team/app", .Digest = "sha256:0"},
       "docker/images|-/manifests/sha256:0|image=team%2Fapp|"},
      {"DOCKER", M::kShow, {.Name = "app", .Version = "1.0"}, "docker/images|app/tags/1.0||"},
      {"DOCKER", M::kDelete, {.Name = "app"}, "docker/images|app||"},
      {"DOCKER",
       M::kDelete,
       {.Name = "app", .Digest = "sha256:0"},
       "the panel deletes a Docker image or a tag, not a digest; use image or image:tag"},
      {"DOCKER",
       M::kList,
       {.Name = "app", .Digest = "sha256:0"},
       "list the tags of an image (image) or the manifests of a tag (image:tag)"},
      {"DOCKER", M::kShow, {.Name = "app", .Version = "1", .Digest = "sha256:0"}, "pass a tag or a digest, not both"},
      {"DOCKER", M::kTags, {.Name = "app"}, "Docker tags are a paged list: use `tav package list <image>`"},
      {"DOCKER", M::kShow, {}, "a Docker image name is required for this command"},
      {"DOCKER", M::kList, {.Version = "1"}, "a Docker image name is required for this command"},
      {"DOCKER", M::kShow, {.Group = "g", .Name = "a"}, "a Docker image is addressed as image[:tag] or image@digest"},
      // Go.
      {"GOLANG", M::kList, {}, "go/modules|||paged+search"},
      {"GOLANG", M::kList, {.Name = "example.com/m"}, "go/modules|versions|modulePath=example.com%2Fm|paged+search"},
      {"GOLANG", M::kShow, {.Name = "m"}, "go/modules|info|modulePath=m|"},
      {"GOLANG", M::kDelete, {.Name = "m", .Version = "1.2.0"}, "go/modules|versions|modulePath=m&version=1.2.0|"},
      {"GOLANG", M::kDelete, {.Name = "m"}, "go/modules||modulePath=m|"},
      {"GOLANG",
       M::kList,
       {.Name = "m", .Version = "1"},
       "list the versions of a module without a version; use `delete` for one version"},
      {"GOLANG",
       M::kShow,
       {.Name = "m", .Version = "1"},
       "the panel has no detail for one Go version; use `tav package list <module>` to see the versions"},
      {"GOLANG", M::kTags, {.Name = "m"}, "the panel has no tag list for Go"},
      {"GOLANG", M::kDelete, {}, "a Go module path is required for this command"},
      {"GOLANG", M::kList, {.Version = "1"}, "a Go module path is required for this command"},
      {"GOLANG", M::kShow, {.Scope = "s", .Name = "m"}, "a Go module is addressed as module/path[@version]"},
  };
  // EXPECT is used here, unlike the ParseRef loop, so every case runs even after one fails. The
  // mode is printed as its RouteMode number.
  for (const auto& c : cases) {
    auto route = PackageRouteFor(c.type, c.mode, c.ref);
    std::string got = route.ok() ? Describe(*route) : route.error().Message();
    EXPECT_EQ(got, c.want) << c.type << " mode " << static_cast<int>(c.mode);
    if (!route.ok()) {
      // Every refusal must also carry the usage-error kind.
      EXPECT_TRUE(base::IsKind<errs::UsageError>(route.error()));
    }
  }
}

// An empty owner drops that segment entirely rather than leaving an empty one, and a space in a
// name is percent-escaped.
TEST(PackageJoinPath, JoinsWithOrWithoutTheOwner) {
  auto route = PackageRouteFor("HELM", M::kTags, {.Name = "web chart"});
  ASSERT_TRUE(route.ok());
  EXPECT_EQ(route->Path("acme", "charts").value_or("?"), "/api/helm/charts/acme/charts/web%20chart/tags");
  EXPECT_EQ(route->Path("", "charts").value_or("?"), "/api/helm/charts/charts/web%20chart/tags");

  // A slash inside an npm name stays within one segment as %2F instead of adding a path level.
  auto npm = PackageRouteFor("NPM", M::kShow, {.Name = "a/b"});
  ASSERT_TRUE(npm.ok());
  EXPECT_EQ(npm->Path("", "js").value_or("?"), "/api/npm/packages/js/a%2Fb");

  // PackageRouteFor accepts ".." as a name; only Path refuses it, with a usage error.
  auto bad = PackageRouteFor("PYPI", M::kShow, {.Name = ".."});
  ASSERT_TRUE(bad.ok());
  auto path = bad->Path("", "py");
  ASSERT_FALSE(path.ok());
  EXPECT_TRUE(base::IsKind<errs::UsageError>(path.error()));
}

TEST(DecodePackageItem, ReadsAnObjectOrAManifestText) {
  // The number is larger than any 64-bit integer yet keeps its exact text, and the nested object
  // keeps its spacing as sent. This shows that member values are held as raw JSON rather than
  // converted.
  auto item = DecodePackageItem(R"( {"name":"lib","downloads":18446744073709551616,"meta":{"a": [1, 2]}} )");
  ASSERT_TRUE(item.ok()) << item.error().Message();
  EXPECT_EQ(item->at("downloads").Text, "18446744073709551616");
  EXPECT_EQ(item->at("meta").Text, R"({"a": [1, 2]})");

  // A JSON string body becomes a single "manifest" member whose text is the string still quoted
  // and escaped.
  auto manifest = DecodePackageItem(R"("{\"schemaVersion\":2}")");
  ASSERT_TRUE(manifest.ok());
  ASSERT_EQ(manifest->size(), 1u);
  EXPECT_EQ(manifest->at("manifest").Text, R"("{\"schemaVersion\":2}")");

  // A top-level array is refused without parsing, and the message quotes only the first 20
  // characters of the body.
  auto list = DecodePackageItem(R"([{"name":"a"},{"name":"b"},{"name":"c"}])");
  ASSERT_FALSE(list.ok());
  EXPECT_EQ(list.error().Message(),
            R"(decoding the answer: expected a JSON object or string, got "[{\"name\":\"a\"},{\"name")");

  // A truncated object does reach the parser, and the parser's message is wrapped after the
  // "decoding the answer" prefix.
  auto broken = DecodePackageItem(R"({"name":)");
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().Message(), "decoding the answer: unexpected end of JSON input");
}

TEST(DecodePackageTags, ReadsStringsAndObjects) {
  // Strings become tag members that hold quoted JSON text, while the object element keeps its own
  // members, here version.
  auto tags = DecodePackageTags(R"(["latest","next",{"tag":"beta","version":"2.0"}])");
  ASSERT_TRUE(tags.ok()) << tags.error().Message();
  ASSERT_EQ(tags->size(), 3u);
  EXPECT_EQ((*tags)[0].at("tag").Text, R"("latest")");
  EXPECT_EQ((*tags)[1].at("tag").Text, R"("next")");
  EXPECT_EQ((*tags)[2].at("version").Text, R"("2.0")");

  // Empty text and null with spaces around it both give an empty list, because the body is trimmed
  // first.
  for (std::string empty : {"", " null "}) {
    auto none = DecodePackageTags(empty);
    ASSERT_TRUE(none.ok());
    EXPECT_TRUE(none->empty());
  }
  // One number element fails the whole list with the object decoder's message.
  auto number = DecodePackageTags("[1]");
  ASSERT_FALSE(number.ok());
  EXPECT_EQ(number.error().Message(),
            "decoding a tag list: json: cannot unmarshal number into a value of type api.RawMap");
  // A top-level object is refused by its kind before any element is read.
  auto object = DecodePackageTags(R"({"latest":"1.0"})");
  ASSERT_FALSE(object.ok());
  EXPECT_EQ(object.error().Message(), "decoding a tag list: json: cannot unmarshal object into a list");
}

}  // namespace
}  // namespace tav::api
