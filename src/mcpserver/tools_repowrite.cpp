// Tools that change repositories and delete packages. Every check of a tool
// runs before its first request, so a refused call sends nothing.
#include "api/packageref.h"
#include "api/repotypes.h"
#include "mcpserver/internal.h"

namespace tav::mcpserver {

namespace {

// Sends one settings change to the owner's repository.
base::Error updateSettings(const base::Context& ctx, const Deps& deps, const json& args,
                           const api::RepoSettingsUpdate& update) {
  // The owner argument selects the backend. UpdateRepoSettings returns only an error, so callers
  // report success with changedJSON rather than with the repository detail.
  auto backend = deps.backend(ctx, strArg(args, "owner"));
  if (!backend.ok()) return backend.error();
  return (*backend)->UpdateRepoSettings(ctx, strArg(args, "repo"), update);
}

// Sends one change of the repository repo and gives it as it is now.
base::Result<json> changeRepo(const base::Context& ctx, const Deps& deps, const json& args, const std::string& repo,
                              const api::RepoUpdate& update) {
  // Both update_repo and rename_repo pass the repo argument as repo, and each reads the owner from
  // args here.
  auto backend = deps.backend(ctx, strArg(args, "owner"));
  if (!backend.ok()) return backend.error();
  // UpdateRepo returns the repository after the change, so the caller sees the new name or
  // description in the result.
  auto detail = (*backend)->UpdateRepo(ctx, repo, update);
  if (!detail.ok()) return detail.error();
  return recordJSON(*detail);
}

// Turns away a deletion target of the wrong kind (given its parsed
// coordinates and the value as given) before anything is deleted.
using refuseTarget = base::Error (*)(const api::PackageRef& ref, const std::string& value);

// A package deletion: confirm must repeat the argument named target, the
// coordinates of what goes; format fixes the format (empty: the format
// argument, or the repository's).
base::Result<json> deleteTarget(const Deps& deps, const base::Context& ctx, const json& args, const char* target,
                                const char* format, refuseTarget refuse) {
  // value is the argument named by target: coordinates for package deletions and group for
  // delete_maven_group.
  std::string repo = strArg(args, "repo");
  std::string value = strArg(args, target);
  // The confirm check compares strings only, so a mismatched confirm returns before
  // resolvePackage, refuse or DeletePackage run.
  if (base::Error err = requireConfirm(strArg(args, "confirm"), value, target)) return err;
  // *format tests the first character of format: an empty format takes the caller's format
  // argument, while delete_maven_group passes "maven" and ignores that argument.
  auto pkg = resolvePackage(ctx, deps, strArg(args, "owner"), repo, *format ? format : strArg(args, "format"), value);
  if (!pkg.ok()) return pkg.error();
  // refuse sees the parsed ref, to judge its kind, and the raw value, to quote it in the error.
  if (base::Error err = refuse(pkg->ref, value)) return err;
  if (base::Error err = pkg->packages->DeletePackage(ctx, pkg->repo, pkg->format, pkg->ref)) return err;
  // doneJSON echoes the repository, the argument name and its value along with the "deleted"
  // result.
  return doneJSON(repo, target, value, "deleted");
}

base::Result<json> createRepo(const Deps& deps, const base::Context& ctx, const json& args) {
  api::RepoCreate create;
  create.Name = strArg(args, "name");
  // An empty name is rejected locally before the format is parsed or the backend is resolved.
  if (create.Name.empty()) return errs::Usagef("invalid argument name: it is empty");
  auto type = api::ParseRepoType(strArg(args, "format"));
  if (!type.ok()) return type.error();
  create.Type = *type;
  create.Description = strArg(args, "description");
  // public is optional and defaults to false, which makes Private true. For example, public
  // omitted gives Private true, and public=true gives Private false.
  create.Private = !boolArg(args, "public").value_or(false);
  // An empty owner is passed, as in list_repos.
  auto backend = deps.backend(ctx, "");
  if (!backend.ok()) return backend.error();
  auto detail = (*backend)->CreateRepo(ctx, create);
  if (!detail.ok()) return detail.error();
  return recordJSON(*detail);
}

Tool createRepoTool(const Deps& deps) {
  return {
      .name = "create_repo",
      .title = "Create a repository",
      .description =
          "Create a repository, private unless public is true. On Tavrin OS only an administrator "
          "can; on Tavrin Cloud it belongs to the account of the credential. A name that is taken is "
          "an error, nothing is overwritten.",
      .annotations = writeAnnotations(false, false),
      .args = {{"name", "string", true, "the name of the new repository"},
               {"format", "string", true, api::RepoTypeNames(", ", " or ")},
               {"description", "string", false, "a description of the repository"},
               {"public", "boolean", false, "true makes the repository readable without credentials; default private"}},
      .outputSchema = repoDetailSchema(),
      .handler = handlerOf(deps, createRepo)};
}

base::Result<json> updateRepo(const Deps& deps, const base::Context& ctx, const json& args) {
  api::RepoUpdate update;
  // Only Description is set, and it is sent even when it is empty; the tool's description says an
  // empty one clears it. The name is not changed.
  update.Description = strArg(args, "description");
  return changeRepo(ctx, deps, args, strArg(args, "repo"), update);
}

Tool updateRepoTool(const Deps& deps) {
  return {
      .name = "update_repo",
      .title = "Change a repository's description",
      .description = "Change the description of a repository; an empty description clears it. rename_repo renames it.",
      .annotations = writeAnnotations(false, true),
      .args = {ownerArg(), repoArg(), {"description", "string", true, "the new description; empty clears it"}},
      .outputSchema = repoDetailSchema(),
      .handler = handlerOf(deps, updateRepo)};
}

base::Result<json> updateRepoSettings(const Deps& deps, const base::Context& ctx, const json& args) {
  api::RepoSettingsUpdate update;
  // Each setting is an optional bool: an absent argument stays unset and is not sent. A present
  // false still counts, so snapshots=false alone passes the check below.
  update.Releases = boolArg(args, "releases");
  update.Snapshots = boolArg(args, "snapshots");
  update.SecurityScanEnabled = boolArg(args, "security_scan");
  if (!update.Releases && !update.Snapshots && !update.SecurityScanEnabled) {
    return errs::Usagef("nothing to change; give releases, snapshots or security_scan");
  }
  if (base::Error err = updateSettings(ctx, deps, args, update)) return err;
  return changedJSON(strArg(args, "repo"), "settings");
}

Tool updateRepoSettingsTool(const Deps& deps) {
  return {.name = "update_repo_settings",
          .title = "Change repository settings",
          .description =
              "Change the settings named; the others keep their value. Making a repository public is "
              "update_repo_visibility, allowing a version to be overwritten set_repo_allow_override.",
          .annotations = writeAnnotations(false, true),
          .args = {ownerArg(),
                   repoArg(),
                   {"releases", "boolean", false, "Maven: accept release versions"},
                   {"snapshots", "boolean", false, "Maven: accept snapshot versions"},
                   {"security_scan", "boolean", false, "scan every uploaded version for vulnerabilities"}},
          .outputSchema = changedSchema(),
          .handler = handlerOf(deps, updateRepoSettings)};
}

base::Result<json> setRepoAllowOverride(const Deps& deps, const base::Context& ctx, const json& args) {
  std::string repo = strArg(args, "repo");
  // confirm must repeat the repository name before anything is sent.
  if (base::Error err = requireConfirm(strArg(args, "confirm"), repo, "repo")) return err;
  // A missing allow_override falls back to false, and false is then sent as the new setting.
  bool allow = boolArg(args, "allow_override").value_or(false);
  api::RepoSettingsUpdate update;
  update.AllowOverride = allow;
  if (base::Error err = updateSettings(ctx, deps, args, update)) return err;
  // The summary records the value written, for example "allowOverride=false".
  return changedJSON(repo, std::string("allowOverride=") + (allow ? "true" : "false"));
}

Tool setRepoAllowOverrideTool(const Deps& deps) {
  return {.name = "set_repo_allow_override",
          .title = "Allow or refuse overwriting versions",
          .description =
              "Let an upload replace a version that already exists in the repository, or refuse it "
              "again. With true, a published version can change under the clients that use it. confirm "
              "must repeat repo.",
          .annotations = writeAnnotations(true, true),
          .args = {ownerArg(),
                   repoArg(),
                   {"allow_override", "boolean", true,
                    "true lets an upload replace a version that exists; false refuses it"},
                   confirmArg("the repository name")},
          .outputSchema = changedSchema(),
          .handler = handlerOf(deps, setRepoAllowOverride)};
}

base::Result<json> updateRepoVisibility(const Deps& deps, const base::Context& ctx, const json& args) {
  std::string repo = strArg(args, "repo");
  std::string visibility = strArg(args, "visibility");
  // Only the exact lowercase words public and private pass; anything else fails before confirm is
  // checked.
  if (visibility != "public" && visibility != "private") {
    return errs::Usagef("invalid argument visibility: it must be public or private, got %q", visibility);
  }
  if (base::Error err = requireConfirm(strArg(args, "confirm"), repo, "repo")) return err;
  api::RepoSettingsUpdate update;
  // Private is the only setting sent, so every other setting of the repository is left as it was.
  update.Private = visibility == "private";
  if (base::Error err = updateSettings(ctx, deps, args, update)) return err;
  return changedJSON(repo, visibility);
}

Tool updateRepoVisibilityTool(const Deps& deps) {
  return {
      .name = "update_repo_visibility",
      .title = "Make a repository public or private",
      .description =
          "Make a repository public, so that anyone can read and download its packages without "
          "credentials, or private again. Call it only when the user asked for this repository in "
          "this conversation. confirm must repeat repo.",
      .annotations = writeAnnotations(true, true),
      .args = {ownerArg(),
               repoArg(),
               {"visibility", "string", true, "public (anyone can read the repository without credentials) or private"},
               confirmArg("the repository name")},
      .outputSchema = changedSchema(),
      .handler = handlerOf(deps, updateRepoVisibility)};
}

base::Result<json> renameRepo(const Deps& deps, const base::Context& ctx, const json& args) {
  std::string repo = strArg(args, "repo");
  std::string newName = strArg(args, "new_name");
  // Both an empty new name and one equal to the current name are refused before confirm is
  // checked.
  if (newName.empty() || newName == repo) {
    return errs::Usagef("invalid argument new_name: give a name other than the current one");
  }
  // confirm repeats the current name, not new_name.
  if (base::Error err = requireConfirm(strArg(args, "confirm"), repo, "repo")) return err;
  api::RepoUpdate update;
  update.Name = newName;
  // The rename goes through UpdateRepo with only Name set, so the result shows the repository
  // under its new name.
  return changeRepo(ctx, deps, args, repo, update);
}

Tool renameRepoTool(const Deps& deps) {
  return {.name = "rename_repo",
          .title = "Rename a repository",
          .description =
              "Rename a repository. Every client, build and CI job that uses the old name stops finding "
              "it until it is changed. confirm must repeat repo, the current name.",
          .annotations = writeAnnotations(true, false),
          .args = {ownerArg(),
                   repoArg(),
                   {"new_name", "string", true, "the new name of the repository"},
                   confirmArg("the current repository name")},
          .outputSchema = repoDetailSchema(),
          .handler = handlerOf(deps, renameRepo)};
}

// The handler signature differs from the others: confirmThen, bound below on "repo", supplies the
// backend and the confirmedCall whose repo field is used here.
base::Result<json> deleteRepo(const base::Context& ctx, api::Backend& backend, const confirmedCall& c) {
  if (base::Error err = backend.DeleteRepo(ctx, c.repo)) return err;
  // nullptr for the target name leaves the argument name out of the result; the same nullptr is
  // passed to doneSchema below.
  return doneJSON(c.repo, nullptr, "", "deleted");
}

Tool deleteRepoTool(const Deps& deps) {
  return {.name = "delete_repo",
          .title = "Delete a repository",
          .description =
              "Delete a repository with every package in it. It cannot be undone from tav, and every "
              "client that uses the repository fails. Call it only when the user asked to delete this "
              "repository in this conversation. confirm must repeat repo.",
          .annotations = writeAnnotations(true, false),
          .args = {ownerArg(), repoArg(), confirmArg("the repository name")},
          .outputSchema = doneSchema(nullptr, nullptr, "deleted", "true: the repository is gone"),
          .handler = confirmThen(deps, "repo", deleteRepo)};
}

base::Error wholePackage(const api::PackageRef& ref, const std::string& coordinates) {
  // Any version or digest in the parsed coordinates refuses the call: if the parse of the
  // coordinates gives Version "1.0", the whole-package tool stops here.
  if (!ref.Version.empty() || !ref.Digest.empty()) {
    return errs::Usagef("invalid argument coordinates: %q names a version; delete_package_version deletes one version",
                        coordinates);
  }
  // A ref with no Name, which the message says a Maven group yields, is refused and pointed to
  // delete_maven_group.
  if (ref.Name.empty()) {
    return errs::Usagef("invalid argument coordinates: %q names no package (a Maven group is delete_maven_group)",
                        coordinates);
  }
  return {};
}

base::Result<json> deletePackage(const Deps& deps, const base::Context& ctx, const json& args) {
  // Format is left empty, so the caller's format argument or the repository's applies.
  return deleteTarget(deps, ctx, args, "coordinates", "", wholePackage);
}

Tool deletePackageTool(const Deps& deps) {
  return {.name = "delete_package",
          .title = "Delete a package",
          .description = std::string("Delete a whole package, every version of it (for Docker, the image with every "
                                     "tag). It cannot be undone. One version is delete_package_version, a Maven "
                                     "group delete_maven_group. confirm must repeat coordinates.") +
                         " " + kCoordinatesSentence,
          .annotations = writeAnnotations(true, false),
          .args = {ownerArg(),
                   repoArg(),
                   {"coordinates", "string", true,
                    "one package without a version: maven group:artifact, npm [@scope/]name, docker image, others "
                    "name"},
                   {"format", "string", false, ""},
                   confirmArg("the coordinates")},
          .outputSchema = doneSchema("coordinates", "what was deleted", "deleted", "true: every version is gone"),
          .handler = handlerOf(deps, deletePackage)};
}

base::Error oneVersion(const api::PackageRef& ref, const std::string& coordinates) {
  // The ref must carry a Version and no Digest. A parse giving Version "1.0" and no digest passes,
  // while any Digest, as for an image@digest, is refused.
  if (ref.Version.empty() || !ref.Digest.empty()) {
    return errs::Usagef(
        "invalid argument coordinates: %q names no single version (or Docker tag); this tool deletes one "
        "version only",
        coordinates);
  }
  return {};
}

base::Result<json> deletePackageVersion(const Deps& deps, const base::Context& ctx, const json& args) {
  return deleteTarget(deps, ctx, args, "coordinates", "", oneVersion);
}

Tool deletePackageVersionTool(const Deps& deps) {
  return {.name = "delete_package_version",
          .title = "Delete a package version",
          .description = std::string("Delete one version of a package (for Docker, one tag). It cannot be undone, "
                                     "and clients that pin the version can no longer download it. To delete every "
                                     "version, use delete_package. confirm must repeat coordinates.") +
                         " " + kCoordinatesSentence,
          .annotations = writeAnnotations(true, false),
          .args = {ownerArg(),
                   repoArg(),
                   {"coordinates", "string", true,
                    "one version: maven group:artifact:version, npm [@scope/]name@version, docker image:tag, others "
                    "name@version"},
                   {"format", "string", false, ""},
                   confirmArg("the coordinates")},
          .outputSchema = doneSchema("coordinates", "what was deleted", "deleted", "true: the version is gone"),
          .handler = handlerOf(deps, deletePackageVersion)};
}

// Passes only a ref with a Group and with no Name or Version, so a group:artifact value is sent
// back to delete_package.
base::Error groupAlone(const api::PackageRef& ref, const std::string& group) {
  if (ref.Group.empty() || !ref.Name.empty() || !ref.Version.empty()) {
    return errs::Usagef("invalid argument group: %q is not a group alone; delete_package deletes an artifact", group);
  }
  return {};
}

// The format is fixed: the repository is not read for it.
base::Result<json> deleteMavenGroup(const Deps& deps, const base::Context& ctx, const json& args) {
  // deleteTarget is given "maven" here, so the format argument is never read for this tool.
  return deleteTarget(deps, ctx, args, "group", "maven", groupAlone);
}

Tool deleteMavenGroupTool(const Deps& deps) {
  return {
      .name = "delete_maven_group",
      .title = "Delete a Maven group",
      .description =
          "Delete a Maven group with every artifact and version in it. It cannot be undone. Call it "
          "only when the user asked to delete this group in this conversation. confirm must repeat "
          "group.",
      .annotations = writeAnnotations(true, false),
      .args = {ownerArg(),
               repoArg(),
               {"group", "string", true, "the Maven group id, such as com.example"},
               confirmArg("the group")},
      .outputSchema = doneSchema("group", "the deleted group", "deleted", "true: every artifact of the group is gone"),
      .handler = handlerOf(deps, deleteMavenGroup)};
}

base::Result<json> setRepoPgpSettings(const Deps& deps, const base::Context& ctx, const json& args) {
  std::string repo = strArg(args, "repo");
  api::RepoSettingsUpdate update;
  // Both flags are optional bools, as in update_repo_settings: each is sent only when given.
  update.PgpVerifyAll = boolArg(args, "verify_all");
  update.PgpKeyServerLookup = boolArg(args, "key_server_lookup");
  // At least one flag must be present, and this is checked before confirm, so an empty call fails
  // with a usage error whatever confirm holds.
  if (!update.PgpVerifyAll && !update.PgpKeyServerLookup) {
    return errs::Usagef("nothing to change; give verify_all or key_server_lookup");
  }
  if (base::Error err = requireConfirm(strArg(args, "confirm"), repo, "repo")) return err;
  if (base::Error err = updateSettings(ctx, deps, args, update)) return err;
  // The summary names "signature checks" rather than the values written.
  return changedJSON(repo, "signature checks");
}

Tool setRepoPgpSettingsTool(const Deps& deps) {
  return {.name = "set_repo_pgp_settings",
          .title = "Change a Maven repository's signature checks",
          .description =
              "Turn the signature checks of a Maven repository on or off: whether every signature of an "
              "upload must verify, and whether a signer's key is looked up on the linked key servers. "
              "Turning verification off accepts uploads that are not signed by a trusted key. confirm "
              "must repeat repo.",
          .annotations = writeAnnotations(true, true),
          .args = {ownerArg(),
                   repoArg(),
                   {"verify_all", "boolean", false,
                    "true refuses an upload unless every signature verifies; false accepts it"},
                   {"key_server_lookup", "boolean", false,
                    "true looks a signer's public key up on the repository's key servers"},
                   confirmArg("the repository name")},
          .outputSchema = changedSchema(),
          .handler = handlerOf(deps, setRepoPgpSettings)};
}

}  // namespace

// All eleven write tools are built through makeTools from the same deps, in the order listed.
std::vector<Tool> repoWriteTools(const Deps& deps) {
  return makeTools(deps, {createRepoTool, updateRepoTool, updateRepoSettingsTool, setRepoAllowOverrideTool,
                          updateRepoVisibilityTool, renameRepoTool, deleteRepoTool, deletePackageTool,
                          deletePackageVersionTool, deleteMavenGroupTool, setRepoPgpSettingsTool});
}

}  // namespace tav::mcpserver
