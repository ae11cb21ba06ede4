// Sample data for the stand-alone panel.
#include <random>

#include "base/format.h"
#include "panel/panel.h"

namespace tav::panel {

namespace {

// Each call draws 16 characters from a fresh std::random_device, so passwords differ from run to
// run. Only the signed-in account's password is handed back, in Sample.
std::string RandomWord() {
  std::random_device rd;
  // The set holds 32 characters, so rd() % 32 always indexes inside it. The letters l and o and
  // the digits 0 and 1 are not in it.
  static const char* kChars = "abcdefghijkmnpqrstuvwxyz23456789";
  std::string s;
  for (int i = 0; i < 16; ++i) s += kChars[rd() % 32];
  return s;
}

// These are fixed times that differ only by day, so the seeded repositories keep a set order of
// creation times. day must be a valid day of that month.
base::Time At(int day) { return base::Time::Date(2026, 3, day, 9, 30); }

}  // namespace

// Seeds accounts, repositories, packages and scan findings for the panel's edition, then issues a
// token. The returned Sample holds the signed-in username, its password and the token, and in
// Cloud it also holds the owner.
Sample SeedSample(Panel& panel, int extra_repos) {
  Sample s;
  s.Password = RandomWord();
  std::vector<StorageItem> contents = {
      {"", "left-pad", true, 0, At(2)},
      {"", "README.md", false, 1234, At(2)},
      {"left-pad", "left-pad-1.3.0.tgz", false, 4311, At(3)},
  };
  bool cloud = panel.edition() == Edition::kCloud;
  if (cloud) {
    s.Username = s.Owner = "alice";
    panel.AddAccount({.Username = "alice", .Email = "alice@example.test", .Password = s.Password});
    panel.AddAccount({.Username = "bob", .Email = "bob@example.test", .Password = RandomWord()});
    panel.AddAccount({.Username = "acme", .Email = "ops@acme.example.test", .Password = RandomWord()});
  } else {
    s.Username = "admin";
    // Under OS the signed-in account is an admin, so Reaches and Manages hold for every
    // repository, dev's included.
    panel.AddAccount({.Username = "admin", .Password = s.Password, .Admin = true});
    panel.AddAccount({.Username = "dev", .Password = RandomWord()});
  }
  // The signed-in account's own repositories, alike on both editions.
  panel.AddRepo({.Owner = s.Username,
                 .Name = "libs",
                 .Description = "npm packages",
                 .Type = "NPM",
                 .DiskUsage = 5545,
                 .CreatedAt = At(1),
                 .Contents = contents});
  // Its DiskUsage equals the size of the single tag seeded for it further down.
  panel.AddRepo({.Owner = s.Username,
                 .Name = "images",
                 .Description = "container images",
                 .Type = "DOCKER",
                 .Private = true,
                 .DiskUsage = 73400320,
                 .CreatedAt = At(4)});
  panel.AddRepo(
      {.Owner = s.Username, .Name = "wheels", .Description = std::nullopt, .Type = "PYPI", .CreatedAt = At(5)});
  if (cloud) {
    // alice reaches acme's repository through her Users entry. Whether she may manage it depends
    // on that Permission's CanManage flag.
    panel.AddRepo({.Owner = "acme",
                   .Name = "shared",
                   .Description = "shared by acme",
                   .Type = "MAVEN",
                   .DiskUsage = 1048576,
                   .CreatedAt = At(6),
                   .Users = {{"alice", Permission{true, true, false}}}});
    // alice has no entry here, so RouteRepo answers her with 404 for bob/tools and ListRepos
    // leaves it out.
    panel.AddRepo({.Owner = "bob",
                   .Name = "tools",
                   .Description = "bob's own",
                   .Type = "CARGO",
                   .Private = true,
                   .CreatedAt = At(7)});
  } else {
    panel.AddRepo({.Owner = "dev",
                   .Name = "shared",
                   .Description = "shared with admin",
                   .Type = "MAVEN",
                   .DiskUsage = 1048576,
                   .CreatedAt = At(6)});
  }
  // Packages to browse and what a triggered scan finds.
  panel.With([&](State& st) {
    // FindRepo may return null, and each block is then skipped.
    if (Repo* libs = st.FindRepo(s.Username, "libs")) {
      libs->Packages["npm/packages"] = nlohmann::json::array(
          {{{"name", "left-pad"}, {"latestVersion", "1.3.0"}, {"updatedAt", "2026-03-03T09:30:00Z"}}});
      libs->Packages["npm/packages/left-pad/versions"] =
          nlohmann::json::array({{{"version", "1.3.0"}, {"size", 4311}, {"publishedAt", "2026-03-03T09:30:00Z"}}});
      libs->Packages["npm/packages/left-pad"] = {{"name", "left-pad"}, {"description", "String left pad"}};
      libs->Packages["npm/packages/left-pad/tags"] = nlohmann::json::array({"latest"});
    }
    if (Repo* images = st.FindRepo(s.Username, "images")) {
      images->Packages["docker/images"] = nlohmann::json::array({{{"name", "team/app"}, {"tagCount", 1}}});
      images->Packages["docker/images/-/tags?image=team/app"] =
          nlohmann::json::array({{{"tag", "1.0"}, {"digest", "sha256:0f1e2d"}, {"size", 73400320}}});
    }
    // The findings are held once on State rather than on a repository.
    st.ScanFindings = {{{"cveId", "CVE-2026-0001"},
                        {"severity", "HIGH"},
                        {"packageName", "left-pad"},
                        {"packageVersion", "1.3.0"},
                        {"fixedVersion", "1.3.1"},
                        {"cvssScore", 7.5}}};
  });
  // Only a positive count adds repositories, and they are all owned by the signed-in account.
  if (extra_repos > 0) panel.AddRepos(extra_repos, s.Username);
  // The token is issued last, once every repository and package is in place, for the signed-in
  // account with kAllScopes.
  s.Token = panel.IssueToken(s.Username, kAllScopes, "sample");
  return s;
}

}  // namespace tav::panel
