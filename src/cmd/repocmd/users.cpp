// `tav repo users`: the collaborators of a repository on Tavrin Cloud and
// their read, write and manage rights.
#include "api/backend.h"
#include "api/cloudapi/backend.h"
#include "api/paging/settings.h"
#include "base/format.h"
#include "base/seq.h"
#include "base/strings.h"
#include "cmd/repocmd/cells.h"
#include "cmd/repocmd/commands.h"
#include "cmdutil/args.h"
#include "cmdutil/cloud.h"
#include "cmdutil/confirm.h"
#include "cmdutil/profilehost.h"
#include "errs/errs.h"
#include "json/fields.h"
#include "render/render.h"

namespace tav::repocmd {

using command::Command;

namespace {

// What grant, set and revoke print.
struct permissionResult {
  std::string Repo;
  std::string Username;
  std::string Permission;
};

// Gives permissionResult its JSON keys repo, username and permission, in that order. The requires
// clause limits this overload to permissionResult records.
template <class V, class R>
requires json::RecordOf<R, permissionResult>
void Fields(V& v, R& r) {
  v("repo", r.Repo);
  v("username", r.Username);
  v("permission", r.Permission);
}

// The rights of a level name typed in any case (blanks are not trimmed).
base::Result<cloudapi::RepoPermission> parseLevel(const std::string& text) {
  // Lower-casing the input lets "Write" and "WRITE" match. Each level also sets every lower right,
  // so manage gives read, write and manage.
  std::string lower = base::ToLower(text);
  cloudapi::RepoPermission p;
  if (lower == "read") {
    p.CanRead = true;
  } else if (lower == "write") {
    p.CanRead = p.CanWrite = true;
  } else if (lower == "manage") {
    p.CanRead = p.CanWrite = p.CanManage = true;
  } else {
    // Anything else, including " read" with a blank, is a usage error that quotes the text exactly
    // as typed.
    return errs::Usagef("--permission must be read, write or manage, got %q", text);
  }
  return p;
}

// Returns the highest right that is set. For example, read=true, write=false, manage=true gives
// "manage", and all false gives "none". Applied to parseLevel's output it gives back the canonical
// lower-case name.
std::string levelOf(bool read, bool write, bool manage) {
  if (manage) return "manage";
  if (write) return "write";
  if (read) return "read";
  return "none";
}

// Table columns for `users list`. An owner is shown as "owner" whatever its read, write and manage
// flags are; other users get levelOf of their rights.
std::vector<render::Column<cloudapi::RepoUser>> userCols() {
  using U = cloudapi::RepoUser;
  return {
      {"USERNAME", [](const U& u) { return u.Username; }},
      {"PERMISSION",
       [](const U& u) { return u.Owner ? std::string("owner") : levelOf(u.CanRead, u.CanWrite, u.CanManage); }},
      {"ADDED", [](const U& u) { return day(u.CreatedAt); }},
  };
}

// The single row printed by grant, set and revoke, built from the command's own inputs.
std::vector<render::Column<permissionResult>> resultCols() {
  return {
      {"REPO", [](const permissionResult& r) { return r.Repo; }},
      {"USERNAME", [](const permissionResult& r) { return r.Username; }},
      {"PERMISSION", [](const permissionResult& r) { return r.Permission; }},
  };
}

// Shared by the Long help of grant and set, so both describe the levels the same way.
const char* const kPermissionHelp =
    "--permission is read (download and read), write (also publish) or manage (also delete\n"
    "and change settings); each includes the ones before it.";

// Why a grant or a change of a permission is confirmed, and how.
std::string grantConfirmationHelp() {
  return cmdutil::ConfirmationHelp("changes nothing", "The user gets access to the repository, so");
}

// `users list` collects every page of users before printing anything, so a paging error prints no
// partial table.
std::unique_ptr<Command> newUsersList(const std::shared_ptr<cmdutil::Factory>& f) {
  auto cmd = std::make_unique<Command>();
  cmd->Use = "list <repo>";
  cmd->Short = "List the users of a repository and their permission";
  cmd->Args = cmdutil::ExactArgs(1);
  cmd->Run = [f](Command& c, const std::vector<std::string>& args) -> base::Error {
    auto r = f->Renderer();
    if (!r.ok()) return r.error();
    // Any error from CloudCapability ends the command before the user list is requested.
    auto users = cmdutil::CloudCapability<cloudapi::RepoUserBackend>(*f, c);
    if (!users.ok()) return users.error();
    auto rows = base::Collect((*users)->ListRepoUsers(c.Context(), args[0], paging::FullPages()));
    if (!rows.ok()) return rows.error();
    return render::Print(c.Context(), *r, *rows, userCols());
  };
  return cmd;
}

// grant and set: one body, told apart by grant.
std::unique_ptr<Command> newChangePermission(const std::shared_ptr<cmdutil::Factory>& f, bool grant) {
  // The permission string is shared by the flag binding and the Run closure, in the same way as
  // the options structs of the other commands.
  auto permission = std::make_shared<std::string>();
  auto cmd = std::make_unique<Command>();
  if (grant) {
    cmd->Use = "grant <repo> <username>";
    cmd->Short = "Give a user access to a repository";
    cmd->Long = std::string(
                    "Give a user access to a repository. A user who already has access is changed with\n"
                    "`tav repo users set`.\n\n") +
                kPermissionHelp + "\n\n" + grantConfirmationHelp();
  } else {
    cmd->Use = "set <repo> <username>";
    cmd->Short = "Change the permission of a user on a repository";
    cmd->Long = std::string("Change the permission of a user who already has access to a repository.\n\n") +
                kPermissionHelp + "\n\n" + grantConfirmationHelp();
  }
  cmd->Args = cmdutil::ExactArgs(2);
  cmd->Flags().StringVar(permission.get(), "permission", "", "read, write or manage (required)");
  // grant is captured by value, so each of the two commands built from this body keeps its own
  // mode.
  cmd->Run = [f, permission, grant](Command& c, const std::vector<std::string>& args) -> base::Error {
    const std::string& repo = args[0];
    const std::string& username = args[1];
    // An omitted --permission and `--permission ""` both get this message, not parseLevel's "got"
    // error.
    if (permission->empty()) return errs::Usagef("--permission is required; use read, write or manage");
    auto set = parseLevel(*permission);
    if (!set.ok()) return set.error();
    // The level is derived again from the parsed rights, so "MANAGE" appears as "manage" in both
    // the prompt and the output.
    std::string level = levelOf(set->CanRead, set->CanWrite, set->CanManage);
    auto r = f->Renderer();
    if (!r.ok()) return r.error();
    auto users = cmdutil::CloudCapability<cloudapi::RepoUserBackend>(*f, c);
    if (!users.ok()) return users.error();
    auto host = cmdutil::ProfileHost(*f);
    if (!host.ok()) return host.error();
    std::string question =
        grant ? base::Sprintf("Give %q %s access to the repository %q on %s?", username, level, repo, *host)
              : base::Sprintf("Set the access of %q to %s on the repository %q on %s?", username, level, repo, *host);
    // Grant and set are both confirmed, at every level including read. An error from Confirm
    // returns before any permission call.
    if (base::Error err = f->Confirm(question)) return err;
    if (grant) {
      // Only the success of the grant is checked. The printed row comes from the inputs, not from
      // the value the server returns.
      auto granted = (*users)->GrantRepoPermission(c.Context(), repo, username, *set);
      if (!granted.ok()) return granted.error();
    } else if (base::Error err = (*users)->UpdateRepoPermission(c.Context(), repo, username, *set)) {
      return err;
    }
    return render::PrintItem(c.Context(), *r, permissionResult{repo, username, level}, resultCols());
  };
  return cmd;
}

std::unique_ptr<Command> newUsersRevoke(const std::shared_ptr<cmdutil::Factory>& f) {
  auto cmd = std::make_unique<Command>();
  cmd->Use = "revoke <repo> <username>";
  cmd->Short = "Remove a user's access to a repository";
  cmd->Long =
      "Remove a user's access to a repository. The user can no longer read it, unless it is\n"
      "public.\n"
      "\n" +
      cmdutil::ConfirmationHelp("changes nothing");
  cmd->Args = cmdutil::ExactArgs(2);
  cmd->Run = [f](Command& c, const std::vector<std::string>& args) -> base::Error {
    const std::string& repo = args[0];
    const std::string& username = args[1];
    auto r = f->Renderer();
    if (!r.ok()) return r.error();
    auto users = cmdutil::CloudCapability<cloudapi::RepoUserBackend>(*f, c);
    if (!users.ok()) return users.error();
    auto host = cmdutil::ProfileHost(*f);
    if (!host.ok()) return host.error();
    if (base::Error err =
            f->Confirm(base::Sprintf("Remove the access of %q to the repository %q on %s?", username, repo, *host))) {
      return err;
    }
    if (base::Error err = (*users)->RevokeRepoPermission(c.Context(), repo, username)) return err;
    // Revoke prints the level as "none", the same word levelOf gives for no rights.
    return render::PrintItem(c.Context(), *r, permissionResult{repo, username, "none"}, resultCols());
  };
  return cmd;
}

}  // namespace

// The subcommands are added as list, grant, set and revoke. grant and set come from the same
// builder, with true and false.
std::unique_ptr<Command> newUsers(const std::shared_ptr<cmdutil::Factory>& f) {
  std::vector<std::unique_ptr<Command>> subs;
  subs.push_back(newUsersList(f));
  subs.push_back(newChangePermission(f, true));
  subs.push_back(newChangePermission(f, false));
  subs.push_back(newUsersRevoke(f));
  return cmdutil::Group("users", "List and change who may use a repository (Tavrin Cloud)", std::move(subs));
}

}  // namespace tav::repocmd
