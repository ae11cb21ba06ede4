/*
 * Plans and performs a Maven push. planRelease takes the coordinates from the options or from the
 * single POM among the files, validates them, checks and names each file, refuses duplicate remote
 * names and sorts the files by uploadOrder rank; every refusal happens there, before any request.
 * Format::Push then PUTs the files one at a time under the groupId segments, artifactId and
 * version, and stops at the first failure. A failure on the first file is returned as it is; a
 * later one becomes a PartialError listing what was stored and what was not sent.
 */
#include <algorithm>

#include "api/segments.h"
#include "base/format.h"
#include "base/path.h"
#include "base/strings.h"
#include "errs/errs.h"
#include "format/maven/maven.h"
#include "format/maven/xmltexts.h"
#include "format/pushkit/options.h"
#include "format/pushkit/partial.h"
#include "format/pushkit/pushkit.h"
#include "format/transfer.h"
#include "platform/openfile.h"

namespace tav::maven {
namespace {

// A POM is a file named exactly pom.xml or any name ending in .pom in any letter case; the
// directory part of the path is ignored.
bool IsPomPath(const std::string& path) {
  std::string base = base::BaseName(path);
  return base == "pom.xml" || isPom(base);
}

}  // namespace

std::vector<format::PushOption> Format::PushOptions() const {
  // All three options default to empty, which planRelease treats as not given, so the POM's value
  // is used instead.
  return {{"group-id", "Maven groupId (default: read from the .pom among the files)", false, ""},
          {"artifact-id", "Maven artifactId (default: read from the .pom among the files)", false, ""},
          {"version", "Maven version (default: read from the .pom among the files)", false, ""}};
}

bool isChecksum(const std::string& name) {
  // Only the text after the last dot is compared, and case-sensitively: "x.jar.SHA1" and
  // "x.jar.sha1x" are not checksums, while "x.pom.asc.md5" is.
  std::size_t dot = name.rfind('.');
  if (dot == std::string::npos) return false;
  std::string_view ext = std::string_view(name).substr(dot);
  return ext == ".md5" || ext == ".sha1" || ext == ".sha256" || ext == ".sha512";
}

bool isPom(const std::string& name) { return base::HasSuffix(base::ToLower(name), ".pom"); }

int uploadOrder(const std::string& name) {
  // Checksums are tested first, so "lib.pom.md5" ranks 4 and not 0.
  if (isChecksum(name)) return 4;
  if (isPom(name)) return 0;
  // For a signature, the last four characters are cut off and the rest tested: "lib-1.0.POM.ASC"
  // leaves "lib-1.0.POM", a POM, so rank 1; "lib-1.0.jar.asc" ranks 3.
  if (base::HasSuffix(base::ToLower(name), ".asc")) return isPom(name.substr(0, name.size() - 4)) ? 1 : 3;
  return 2;
}

std::vector<std::string> release::dirSegments() const {
  // groupId "org.example", artifactId "lib" and version "1.0" give org, example, lib, 1.0. An
  // empty piece from ".." is kept here, and JoinPath rejects it later.
  std::vector<std::string> out = base::Split(GroupID, ".");
  out.push_back(ArtifactID);
  out.push_back(Version);
  return out;
}

base::Result<pomProject> readPomCoordinates(const std::string& path) {
  auto f = platform::OpenRead(path);
  // A file that cannot be opened is reported as a usage error that names the reason.
  if (!f.ok()) return errs::Usagef("cannot open %q: %v", path, platform::ReasonOf(f.error()));
  // The paths are relative to the document element whatever its name, so a groupId under
  // dependencies or an artifactId under build does not match.
  static const std::set<std::string> kPaths = {"groupId", "artifactId", "version", "parent/groupId", "parent/version"};
  auto texts = ReadTexts(*f, kPomCap, kPaths);
  // Faults of the document itself become usage errors that point to the three options; any other
  // read failure is wrapped as an ordinary error.
  if (!texts.ok()) {
    if (base::As<XMLError>(texts.error())) {
      return errs::Usagef("%q is not a readable POM (%v); fix it, or pass --%s, --%s and --%s", path, texts.error(),
                          "group-id", "artifact-id", "version");
    }
    return base::Errorf("reading %q: %w", path, texts.error());
  }
  pomProject pom;
  // If an element repeats, the later text overwrites the earlier one.
  for (const auto& t : *texts) {
    if (t.Path == "groupId") pom.GroupID = t.Text;
    if (t.Path == "artifactId") pom.ArtifactID = t.Text;
    if (t.Path == "version") pom.Version = t.Text;
    if (t.Path == "parent/groupId") pom.Parent.GroupID = t.Text;
    if (t.Path == "parent/version") pom.Parent.Version = t.Text;
  }
  pomProject out;
  // Each value is trimmed before its fallback is tried, so " org.example " becomes "org.example"
  // and a blank groupId falls back to the parent's. artifactId has no parent fallback.
  out.GroupID = base::TrimSpace(pom.GroupID);
  if (out.GroupID.empty()) out.GroupID = base::TrimSpace(pom.Parent.GroupID);
  out.Version = base::TrimSpace(pom.Version);
  if (out.Version.empty()) out.Version = base::TrimSpace(pom.Parent.Version);
  out.ArtifactID = base::TrimSpace(pom.ArtifactID);
  // A partial result is never returned: either all three values or the error.
  if (out.GroupID.empty() || out.ArtifactID.empty() || out.Version.empty()) {
    return errs::Usagef(
        "%q does not name groupId, artifactId and version (a parent supplies groupId and version); pass --%s, --%s "
        "and --%s",
        path, "group-id", "artifact-id", "version");
  }
  return out;
}

base::Error requireCoordinates(const std::string& group, const std::string& artifact, const std::string& version) {
  // Every missing option is collected so that one message names them all, for example
  // "--artifact-id" alone when group and version are given.
  std::vector<std::string> missing;
  if (group.empty()) missing.push_back("--group-id");
  if (artifact.empty()) missing.push_back("--artifact-id");
  if (version.empty()) missing.push_back("--version");
  if (!missing.empty()) {
    return errs::Usagef(
        "cannot tell the coordinates of the release: pass %s, or include the .pom (or pom.xml) among "
        "the files",
        base::Join(missing, ", "));
  }
  // Coord holds references to the arguments and lives only inside this call.
  struct Coord {
    const std::string& value;
    const char* label;
    const char* option;
  } coords[] = {
      {group, "groupId", "group-id"}, {artifact, "artifactId", "artifact-id"}, {version, "version", "version"}};
  for (const auto& c : coords) {
    // Slashes, backslashes, spaces and line breaks are refused, and so is any "${" left over from
    // an unresolved property such as ${revision}.
    if (c.value.find_first_of("/\\ \t\r\n") != std::string::npos || c.value.find("${") != std::string::npos) {
      return errs::Usagef(
          "the %s %q is not usable (a Maven coordinate has no slash or space and no unresolved ${property}); pass --%s",
          c.label, c.value, c.option);
    }
  }
  // A trial release is built only to test that the segments join into a repository path; "g..h"
  // splits into an empty segment and fails here.
  release r{group, artifact, version, {}};
  if (auto path = api::JoinPath(r.dirSegments()); !path.ok()) {
    return errs::Usagef("the coordinates %s:%s:%s do not make a repository path (%v); check --%s, --%s and --%s", group,
                        artifact, version, path.error(), "group-id", "artifact-id", "version");
  }
  return {};
}

base::Result<releaseFile> planFile(const std::string& path, const std::string& group, const std::string& artifact,
                                   const std::string& version) {
  // rank starts at 0 and is set at the end from the final remote name.
  releaseFile f{path, base::BaseName(path), 0};
  // CheckFile refuses missing, empty and non-regular files; the size it returns is not used.
  if (auto size = pushkit::CheckFile(path); !size.ok()) return size.error();
  // pom.xml is renamed before the checks below so that it passes the prefix check: artifact lib
  // and version 1.0 give lib-1.0.pom.
  if (f.remote == "pom.xml") f.remote = artifact + "-" + version + ".pom";
  std::string lower = base::ToLower(f.remote);
  // The comparison is done in lower case, so "Maven-Metadata.xml.sha1" is refused too.
  if (lower == "maven-metadata.xml" || base::HasPrefix(lower, "maven-metadata.xml.")) {
    return errs::Usagef(
        "%q is maven-metadata.xml or one of its checksums or signatures: the server keeps it up to date from the POM, "
        "so tav does not upload it",
        path);
  }
  // Only an exact trailing "-SNAPSHOT" is cut. Version 1.0-SNAPSHOT gives the stem lib-1.0, which
  // admits timestamped snapshot file names; 1.0-snapshot stays whole, and those names then fail.
  std::string stem = artifact + "-" + std::string(base::TrimSuffix(version, "-SNAPSHOT"));
  if (!base::HasPrefix(f.remote, stem)) {
    return errs::Usagef(
        "%q does not belong to %s:%s:%s: a file of this version is named %s-%s[-classifier].<extension>; check the "
        "file or --%s/--%s/--%s",
        path, group, artifact, version, artifact, version, "group-id", "artifact-id", "version");
  }
  // The remote name on its own must form a valid single path segment.
  if (auto p = api::JoinPath({f.remote}); !p.ok()) {
    return errs::Usagef("the file name %q is not usable in a repository path: %v", f.remote, p.error());
  }
  f.rank = uploadOrder(f.remote);
  return f;
}

base::Result<release> planRelease(const std::vector<std::string>& paths,
                                  const std::map<std::string, std::string>& options) {
  // The options are read first; an empty value means the option was not given.
  std::string group = pushkit::StringOption(options, "group-id");
  std::string artifact = pushkit::StringOption(options, "artifact-id");
  std::string version = pushkit::StringOption(options, "version");
  const std::string* pom = nullptr;
  // Every path is scanned for POMs before any file is checked, so a second POM is refused even if
  // some other file is also bad.
  for (const auto& p : paths) {
    if (!IsPomPath(p)) continue;
    if (pom) {
      return errs::Usagef("two POMs were given (%s and %s); a push is one release, push the other version separately",
                          *pom, p);
    }
    pom = &p;
  }
  // Options override the POM's values one by one. An unreadable POM is tolerated only when all
  // three options are given; otherwise its error is returned.
  if (pom) {
    auto coords = readPomCoordinates(*pom);
    if (coords.ok()) {
      if (group.empty()) group = coords->GroupID;
      if (artifact.empty()) artifact = coords->ArtifactID;
      if (version.empty()) version = coords->Version;
    } else if (group.empty() || artifact.empty() || version.empty()) {
      return coords.error();
    }
  }
  // This runs whichever source the values came from, so a ${revision} version read from a POM is
  // refused here.
  if (base::Error err = requireCoordinates(group, artifact, version)) return err;
  release r{group, artifact, version, {}};
  for (const auto& p : paths) {
    auto f = planFile(p, group, artifact, version);
    if (!f.ok()) return f.error();
    // Duplicates are found by remote name with a pairwise scan; the same base name from two
    // directories collides.
    for (const auto& earlier : r.Files) {
      if (earlier.remote == f->remote) {
        return errs::Usagef("%s and %s would both be uploaded as %s", earlier.local, p, f->remote);
      }
    }
    r.Files.push_back(*f);
  }
  // Within a rank, names sort by byte order: "lib-1.0-sources.jar" comes before "lib-1.0.jar"
  // because '-' sorts before '.'.
  std::stable_sort(r.Files.begin(), r.Files.end(), [](const releaseFile& a, const releaseFile& b) {
    return a.rank != b.rank ? a.rank < b.rank : a.remote < b.remote;
  });
  return r;
}

base::Result<format::PushResult> Format::Push(const base::Context& ctx, const format::PushRequest& req) const {
  std::vector<std::string> paths = req.Files;
  // A request without Files falls back to its single Path.
  if (paths.empty()) paths.push_back(req.Path);
  auto plan = planRelease(paths, req.Options);
  if (!plan.ok()) return plan.error();
  // dir and name are computed once; each file's URL path is dir plus its remote name.
  const std::vector<std::string> dir = plan->dirSegments();
  const std::string name = plan->GroupID + ":" + plan->ArtifactID;
  format::PushResult result;
  for (std::size_t i = 0; i < plan->Files.size(); ++i) {
    const releaseFile& f = plan->Files[i];
    std::vector<std::string> segments = dir;
    segments.push_back(f.remote);
    auto path = api::JoinPath(segments);
    // A path that fails to join is handled like a failed upload of that file.
    base::Error err = path.ok() ? base::Error() : path.error();
    if (!err) {
      auto sent = pushkit::Send(ctx, {.Target = req.Target,
                                      .Method = "PUT",
                                      .Path = *path,
                                      .File = f.local,
                                      .Headers = {{"Content-Type", "application/octet-stream"}}});
      if (!sent.ok()) err = sent.error();
    }
    if (err) {
      // When the first file fails, the plain error is returned as it is; the tests show it stays
      // an APIError.
      if (i == 0) return err;
      // Files before i were stored and files after i were never sent; the failing file is named on
      // its own. Artifacts holds only the stored files, and Err keeps the cause reachable.
      auto partial = std::make_shared<pushkit::PartialError>();
      partial->Release = plan->GroupID + ":" + plan->ArtifactID + ":" + plan->Version;
      partial->Failed = f.remote;
      for (std::size_t j = 0; j < i; ++j) partial->Stored.push_back(plan->Files[j].remote);
      for (std::size_t j = i + 1; j < plan->Files.size(); ++j) partial->NotSent.push_back(plan->Files[j].remote);
      partial->Err = err;
      partial->Artifacts = result.Artifacts;
      return base::Error(partial);
    }
    // An artifact is recorded only after its PUT succeeds, so the list matches what was stored.
    result.Artifacts.push_back({name, plan->Version, f.local});
  }
  return result;
}

}  // namespace tav::maven
