/*
 * Maps a repository format, an operation and a parsed coordinate to the panel route that serves
 * them, and decodes the panel's package answers. PackageRouteFor first applies the checks that
 * hold for every format, then looks the format up with RepoTypeOf to seed Kind and Plural. One
 * per-format mapper then fills Rest, Query and Searchable, or refuses with a usage error, and
 * PackageRouteFor sets Paged and trims Searchable last. Path assembles and escapes the request
 * path for one repository. DecodePackageItem and DecodePackageTags turn response bodies into
 * PackageItem maps whose values stay raw JSON text.
 */
#include "api/packageroute.h"

#include "api/repotypes.h"
#include "api/segments.h"
#include "base/format.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "errs/errs.h"
#include "json/write.h"

namespace tav::api {
namespace {

using Mode = RouteMode;

// Helm, PyPI, Ruby, Cargo and NuGet: packages addressed by name and version.
base::Error PlainRoute(std::string_view repo_type, std::string_view noun, Mode mode, const PackageRef& ref,
                       PackageRoute& route) {
  // Parts from other grammars are refused before the mode is looked at, so a Cargo ref with a
  // digest or a Helm ref with a group never reaches the switch.
  if (!ref.Digest.empty()) return errs::Usagef("only Docker has a digest coordinate");
  if (!ref.Group.empty() || !ref.Scope.empty())
    return errs::Usagef("a %s is addressed by its name and version only", noun);
  switch (mode) {
    case Mode::kList:
      route.Searchable = true;
      // An empty coordinate lists the whole collection with no Rest, and a name alone lists that
      // package's versions. Any version in list mode is refused, whether or not a name comes with
      // it.
      if (ref.Name.empty() && ref.Version.empty()) return {};
      if (ref.Name.empty()) return errs::Usagef("a version needs a %s name", noun);
      if (!ref.Version.empty()) {
        return errs::Usagef("list the versions of a %s without a version; use `show` for one version", noun);
      }
      route.Rest = {ref.Name, "versions"};
      return {};
    case Mode::kTags:
      // Only Helm among the plain formats has a tag list, which is why the message on the next
      // line names a "chart name" directly.
      if (repo_type != kRepoTypeHelm) return errs::Usagef("the panel has no tag list for this format");
      if (ref.Name.empty()) return errs::Usagef("a %s is required for this command", "chart name");
      route.Rest = {ref.Name, "tags"};
      return {};
    case Mode::kShow:
    case Mode::kDelete:
      if (ref.Name.empty()) return errs::Usagef("a %s is required for this command", std::string(noun) + " name");
      // Without a version the route is the package itself. A platform is refused here because it
      // is only ever sent as a query member next to a version.
      if (ref.Version.empty()) {
        if (!ref.Platform.empty()) return errs::Usagef("--platform needs a gem version");
        route.Rest = {ref.Name};
        return {};
      }
      route.Rest = {ref.Name, "versions", ref.Version};
      // Platform reaches this point only for Ruby, as PackageRouteFor enforces. For example,
      // nokogiri 1.16 on x86_64-linux gives Rest nokogiri/versions/1.16 and the query
      // platform=x86_64-linux.
      if (!ref.Platform.empty()) route.Query.Set("platform", ref.Platform);
      return {};
  }
  return {};
}

// Maven: Group is the group id, Name the artifact id.
base::Error MavenRoute(Mode mode, const PackageRef& ref, PackageRoute& route) {
  // Refusals come in a fixed order: parts from other grammars, then tags mode, then parts given
  // without the part they depend on (an artifact needs a group, a version needs an artifact).
  if (!ref.Scope.empty() || !ref.Digest.empty()) {
    return errs::Usagef("a Maven artifact is addressed as group[:artifact[:version]]");
  }
  if (mode == Mode::kTags) return errs::Usagef("the panel has no tag list for Maven");
  if ((!ref.Name.empty() || !ref.Version.empty()) && ref.Group.empty()) {
    return errs::Usagef("a Maven artifact needs its group: group:artifact[:version]");
  }
  if (!ref.Version.empty() && ref.Name.empty()) {
    return errs::Usagef("a Maven version needs its artifact: group:artifact:version");
  }
  if (mode == Mode::kList) {
    route.Searchable = true;
    // With no group, the list covers and searches every artifact. A group alone lists that group.
    if (ref.Group.empty()) return {};
    if (ref.Name.empty()) {
      route.Rest = {ref.Group};
      return {};
    }
    if (!ref.Version.empty()) {
      return errs::Usagef("list the versions of an artifact without a version; use `show` for one version");
    }
    route.Rest = {ref.Group, ref.Name, "versions"};
    return {};
  }
  // Show and delete.
  if (ref.Group.empty()) return errs::Usagef("a %s is required for this command", "Maven group");
  // Show reads a group through the "groups" collection, but delete keeps the format's default
  // collection. The same Rest therefore gives mvn/groups for show and mvn/artifacts for delete.
  if (ref.Name.empty()) {
    route.Rest = {ref.Group};
    if (mode == Mode::kShow) route.Plural = "groups";
    return {};
  }
  route.Rest = {ref.Group, ref.Name};
  if (!ref.Version.empty()) {
    route.Rest.push_back("versions");
    route.Rest.push_back(ref.Version);
  }
  return {};
}

base::Error NPMRoute(Mode mode, const PackageRef& ref, PackageRoute& route) {
  if (!ref.Group.empty() || !ref.Digest.empty()) {
    return errs::Usagef("an npm package is addressed as [@scope/]name[@version]");
  }
  if (!ref.Name.empty()) {
    // A named package sits under <name>, or under the "scopes" collection as
    // <scope>/packages/<name> when it has a scope. Each mode then appends to this base.
    std::vector<std::string> base = {ref.Name};
    if (!ref.Scope.empty()) {
      route.Plural = "scopes";
      base = {ref.Scope, "packages", ref.Name};
    }
    route.Rest = base;
    switch (mode) {
      case Mode::kList:
        // Rest and Plural are already changed when this refusal returns, but PackageRouteFor
        // discards the route on any error.
        if (!ref.Version.empty()) {
          return errs::Usagef("list the versions of a package without a version; use `show` for one version");
        }
        route.Rest.push_back("versions");
        route.Searchable = true;
        return {};
      // Tags are served for any named package, with or without a scope.
      case Mode::kTags: route.Rest.push_back("tags"); return {};
      case Mode::kShow:
      case Mode::kDelete:
        if (!ref.Version.empty()) {
          route.Rest.push_back("versions");
          route.Rest.push_back(ref.Version);
        }
        return {};
    }
    return {};
  }
  // Without a name only listing is possible, and a version has nothing to attach to.
  if (mode != Mode::kList) return errs::Usagef("an npm package name is required for this command");
  if (!ref.Version.empty()) return errs::Usagef("a version needs a package name");
  // A scope alone lists that scope's packages. With neither scope nor name, Rest stays empty and
  // Searchable stays false, so the full npm list is paged but cannot be searched.
  if (!ref.Scope.empty()) {
    route.Plural = "scopes";
    route.Rest = {ref.Scope, "packages"};
    route.Searchable = true;
  }
  // Without a scope the whole npm list cannot be searched.
  return {};
}

// Docker: Name is the image, Version the tag.
base::Error DockerRoute(Mode mode, const PackageRef& ref, PackageRoute& route) {
  if (!ref.Group.empty() || !ref.Scope.empty()) {
    return errs::Usagef("a Docker image is addressed as image[:tag] or image@digest");
  }
  // A tag together with a digest is refused before any mode-specific check.
  if (!ref.Version.empty() && !ref.Digest.empty()) return errs::Usagef("pass a tag or a digest, not both");
  if (mode == Mode::kTags) return errs::Usagef("Docker tags are a paged list: use `tav package list <image>`");
  if (ref.Name.empty()) {
    // Without an image, only a bare list is allowed: any other mode, or a tag or a digest given
    // alone, is refused.
    if (mode != Mode::kList || !ref.Version.empty() || !ref.Digest.empty()) {
      return errs::Usagef("a Docker image name is required for this command");
    }
    route.Searchable = true;
    return {};
  }
  // An image name with "/" cannot be one segment on the panel: it goes in
  // the query instead.
  std::string segment = ref.Name;
  // Example: "team/app" in list mode gives Rest -/tags plus the query image=team/app. An image
  // with a registry host and port goes the same way whenever it has a "/".
  if (ref.Name.find('/') != std::string::npos) {
    segment = "-";
    route.Query.Set("image", ref.Name);
  }
  switch (mode) {
    case Mode::kList:
      route.Searchable = true;
      // A list takes an image, giving its tags, or image:tag, giving that tag's manifests. A
      // digest is refused.
      if (!ref.Digest.empty()) {
        return errs::Usagef("list the tags of an image (image) or the manifests of a tag (image:tag)");
      }
      if (!ref.Version.empty()) {
        route.Rest = {segment, "tags", ref.Version, "manifests"};
      } else {
        route.Rest = {segment, "tags"};
      }
      return {};
    case Mode::kShow:
      // Show prefers a digest, then a tag, then the image itself. Both at once were refused above.
      if (!ref.Digest.empty()) {
        route.Rest = {segment, "manifests", ref.Digest};
      } else if (!ref.Version.empty()) {
        route.Rest = {segment, "tags", ref.Version};
      } else {
        route.Rest = {segment};
      }
      return {};
    case Mode::kDelete:
      if (!ref.Digest.empty()) {
        return errs::Usagef("the panel deletes a Docker image or a tag, not a digest; use image or image:tag");
      }
      if (!ref.Version.empty()) {
        route.Rest = {segment, "tags", ref.Version};
      } else {
        route.Rest = {segment};
      }
      return {};
    // kTags never gets here, because it was refused before the switch.
    case Mode::kTags: break;
  }
  return {};
}

// Go: Name is the module path, which never becomes a segment.
base::Error GoRoute(Mode mode, const PackageRef& ref, PackageRoute& route) {
  if (!ref.Group.empty() || !ref.Scope.empty() || !ref.Digest.empty()) {
    return errs::Usagef("a Go module is addressed as module/path[@version]");
  }
  if (mode == Mode::kTags) return errs::Usagef("the panel has no tag list for Go");
  // Without a module path, only a bare list is allowed, and it searches over all modules.
  if (ref.Name.empty()) {
    if (mode != Mode::kList || !ref.Version.empty())
      return errs::Usagef("a Go module path is required for this command");
    route.Searchable = true;
    return {};
  }
  // The module path always travels as the modulePath query member, so a path full of "/" such as
  // "example.com/m" needs no segment escaping. Every mode below adds to this query.
  route.Query.Set("modulePath", ref.Name);
  switch (mode) {
    case Mode::kList:
      if (!ref.Version.empty()) {
        return errs::Usagef("list the versions of a module without a version; use `delete` for one version");
      }
      route.Rest = {"versions"};
      route.Searchable = true;
      return {};
    case Mode::kShow:
      // Show covers a whole module only, giving Rest info. A version is refused here, although
      // list and delete do handle versions.
      if (!ref.Version.empty()) {
        return errs::Usagef(
            "the panel has no detail for one Go version; use `tav package list <module>` to see the versions");
      }
      route.Rest = {"info"};
      return {};
    case Mode::kDelete:
      // Deleting one version adds the versions segment and a version query member. Without a
      // version Rest stays empty, so the path ends at the repository and modulePath alone picks
      // the module.
      if (!ref.Version.empty()) {
        route.Rest = {"versions"};
        route.Query.Set("version", ref.Version);
      }
      return {};
    case Mode::kTags: break;
  }
  return {};
}

}  // namespace

base::Result<PackageRoute> PackageRouteFor(std::string_view repo_type, RouteMode mode, const PackageRef& ref) {
  // Platform is checked before the format lookup, so an unknown format combined with a platform
  // reports the platform error.
  if (!ref.Platform.empty() && repo_type != kRepoTypeRuby) return errs::Usagef("--platform only applies to Ruby gems");
  const RepoTypeInfo* family = RepoTypeOf(repo_type);
  // The format text is looked up exactly as given: the tests show "npm" in lower case refused as
  // unknown.
  if (family == nullptr) return errs::Usagef("unknown repository format %q", repo_type);

  PackageRoute route;
  // Kind and Plural come from the format's entry. MavenRoute and NPMRoute may replace Plural
  // afterwards.
  route.Kind = std::string(family->RouteKind);
  route.Plural = std::string(family->Plural);
  base::Error err;
  if (repo_type == kRepoTypeMaven) {
    err = MavenRoute(mode, ref, route);
  } else if (repo_type == kRepoTypeNPM) {
    err = NPMRoute(mode, ref, route);
  } else if (repo_type == kRepoTypeDocker) {
    err = DockerRoute(mode, ref, route);
  } else if (repo_type == kRepoTypeGolang) {
    err = GoRoute(mode, ref, route);
  } else {
    // Every known format without its own mapper, such as Helm, PyPI, Ruby, Cargo and NuGet, goes
    // through PlainRoute with the noun from the format's entry.
    err = PlainRoute(repo_type, family->Noun, mode, ref, route);
  }
  if (err) return err;
  // Paged comes from the mode alone, and Searchable survives only on paged routes, so no mapper
  // can mark a non-list route searchable.
  route.Paged = mode == RouteMode::kList;
  route.Searchable = route.Searchable && route.Paged;
  return route;
}

base::Result<std::string> PackageRoute::Path(std::string_view owner, std::string_view repo) const {
  // Example: the tags of Helm chart "web", with owner "acme" and repo "charts", give the segments
  // api, helm, charts, acme, charts, web, tags. The tests show JoinPath escaping "web chart" as
  // web%20chart and refusing ".." with a usage error.
  std::vector<std::string> segments = {"api", Kind, Plural};
  if (!owner.empty()) segments.emplace_back(owner);
  segments.emplace_back(repo);
  segments.insert(segments.end(), Rest.begin(), Rest.end());
  return JoinPath(segments);
}

base::Result<PackageItem> DecodePackageItem(std::string_view body) {
  std::string_view text = base::TrimSpace(body);
  // Only text that starts with "{" or a quote is parsed. Arrays, numbers and anything else fall
  // through to the error below without being parsed.
  if (!text.empty() && (text.front() == '{' || text.front() == '"')) {
    auto value = json::Parse(text);
    if (!value.ok()) return base::Errorf("decoding the answer: %w", value.error());
    PackageItem item;
    // The string is written back out as JSON with AppendString, so "manifest" holds the quoted,
    // escaped string rather than its decoded content.
    if (value->kind() == json::Kind::kString) {
      // A manifest answered as text: kept as that text, as JSON.
      std::string manifest;
      json::AppendString(manifest, *value->String());
      item["manifest"] = RawJSON{std::move(manifest)};
      return item;
    }
    if (base::Error err = FromJSON(*value, item)) return base::Errorf("decoding the answer: %w", err);
    return item;
  }
  // At most 20 characters of the answer are shown.
  return base::Errorf("decoding the answer: expected a JSON object or string, got %q", base::utf8::CutRunes(text, 20));
}

base::Result<std::vector<PackageItem>> DecodePackageTags(std::string_view body) {
  std::string_view text = base::TrimSpace(body);
  std::vector<PackageItem> tags;
  // After trimming, empty text and the literal null both mean no tags rather than an error.
  if (text.empty() || text == "null") return tags;
  auto value = json::Parse(text);
  if (!value.ok()) return base::Errorf("decoding a tag list: %w", value.error());
  // Any other top-level kind is refused by name; an object, for example, gives "cannot unmarshal
  // object into a list".
  if (value->kind() != json::Kind::kArray) {
    return base::Errorf("decoding a tag list: json: cannot unmarshal %s into a list", json::KindName(value->kind()));
  }
  for (const json::Value& e : value->Elements()) {
    PackageItem item;
    // A string element becomes {"tag": <its raw JSON text>} with the quotes included. Any other
    // element must decode as an object, so a single number fails the whole list.
    if (e.kind() == json::Kind::kString) {
      item["tag"] = RawJSON{std::string(e.Raw())};
    } else if (base::Error err = FromJSON(e, item)) {
      return base::Errorf("decoding a tag list: %w", err);
    }
    tags.push_back(std::move(item));
  }
  return tags;
}

}  // namespace tav::api
