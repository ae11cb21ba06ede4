// What the help of every command tells its user. Each row names a command
// and the phrases its help must hold, in the order they stand there: the
// facts a user needs (what is sent, what is asked, the exit codes, the
// examples) and the texts that are fixed word for word. White space is
// folded on both sides, so a text may be wrapped anew without a change here.
#include <atomic>
#include <exception>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/strings.h"
#include "e2e/fixture.h"

namespace tav {
namespace {

using V = std::vector<std::string>;

// One expectation per command: the command words to run with --help, and the phrases its output
// must contain, in order. Rows() holds them, Missing() checks one against a help text, and the two
// row-based tests below read them.
struct Row {
  // Empty for the root command, so the first row of Rows() runs plain "tav --help". Any other row
  // runs the words in this order, e.g. {"repo", "users", "grant"} runs "tav repo users grant
  // --help".
  V path;     // the words after "tav"
  // Each phrase is matched as a substring after both sides are folded, so it may be a fragment of
  // a sentence, such as "100 per request". It need not be a whole paragraph. Later phrases must be
  // found after the end of earlier ones.
  V phrases;  // in the order they stand in the help
};

// Every run of white space as one blank, so that line breaks do not count.
std::string Fold(const std::string& text) {
  // Built character by character. A run of blanks is not copied; it only sets a flag, and one
  // space is written just before the next visible character.
  std::string out;
  // True while a run of blanks has been seen since the last copied character and something was
  // already copied.
  bool blank = false;
  for (char c : text) {
    // Only space, newline and tab count as blanks here. A carriage return or any other white space
    // is copied like a visible character, so text that differs only in those still differs after
    // folding.
    if (c == ' ' || c == '\n' || c == '\t') {
      // Set to false while out is still empty, so leading blanks vanish. Trailing blanks also
      // vanish, because the space is written only when another visible character follows. For
      // example "  a \n\t b  " folds to "a b", and an all-blank text folds to "".
      blank = !out.empty();
      continue;
    }
    // The pending blank run becomes exactly one space, however long it was. "a\n\n   b" and "a b"
    // therefore fold to the same text.
    if (blank) out += ' ';
    blank = false;
    out += c;
  }
  // The folded text never starts or ends with a space and never holds two spaces in a row. An
  // empty input gives an empty result.
  return out;
}

// The lines every confirmation paragraph ends with, by what is not done.
std::string Confirmation(const std::string& nothing) {
  // The fixed sentence is built around the given tail. For example Confirmation("deletes nothing")
  // ends in "the command exits 2 and deletes nothing.". The full stop comes from here, so callers
  // pass the tail without one. The result contains "asks for confirmation", so each row that uses
  // it is also picked up by ConfirmationParagraphsRunOn.
  return "tav asks for confirmation on a terminal; in a script pass --yes. With --no-input or without a terminal, and "
         "no --yes, the command exits 2 and " +
         nothing + ".";
}

// Each package row ends with these lines in this order. The help of every package command must
// therefore print the coordinate table after the command's own phrases, with the rows of the table
// in this sequence. Folding lets the table's column padding be any run of blanks.
const char* const kCoordinates[] = {
    "Coordinates per format:",
    "maven group[:artifact[:version]] com.acme:app:1.2.0",
    "npm [@scope/]name[@version] @acme/ui@2.0.0 (@acme alone names a scope)",
    R"(docker image[:tag] or image@digest team/app:1.0 (image may contain "/"))",
    "go module/path[@version] team/mod@v1.2.3",
    "cargo, helm, nuget, pypi, ruby name[@version]",
    "The format is read from the repository; pass --format to skip that request.",
};

// A package command: its own phrases, then the coordinate table.
Row Package(const std::string& cmd, V phrases) {
  // Appended after the command's own phrases, so Missing() requires the command-specific text to
  // come first and the whole table to follow it.
  phrases.insert(phrases.end(), std::begin(kCoordinates), std::end(kCoordinates));
  // Gives the path "package <cmd>", e.g. Package("show", ...) checks the output of "tav package
  // show --help".
  return {{"package", cmd}, std::move(phrases)};
}

// One sentence shared by "scan trigger" and "scan show". It is listed at the end of the first
// block of their phrases, so in both helps it must precede the wait and threshold text.
const char* const kScanCoordinates =
    "--scope is the npm scope without its at sign (scoped npm packages only). In a Maven repository the artifact is "
    "groupId:artifactId (for example com.acme:app); the server finds nothing for the bare artifactId, so tav refuses "
    "it; other formats take the plain package name.";

// The polling, timeout, threshold and exit-code sentences that "scan trigger" and "scan show"
// share. Both rows splice this list between their own phrases with Concat, so both helps must give
// these sentences in this order at that point.
const V kScanWait = {
    "--wait polls until the scan is COMPLETED or FAILED (the server has no status endpoint)",
    "first every --poll-interval, then slower, up to 15 seconds",
    "gives up after --timeout (default 10m) with a timeout error, which is not the threshold error: it exits 1, says "
    "nothing about the findings, and the scan keeps running on the server.",
    "--fail-on critical|high|medium|low exits 5 when the scan has a finding at or above that severity; UNKNOWN "
    "findings never count.",
    "A scan that FAILED, or that is not final yet, cannot be judged: that is an error with exit 1, not a pass.",
    "Exit codes: 0 passed, 5 threshold reached, 1 timeout or other failure.",
};

// Joins several phrase lists into one, keeping each list's order and the order of the lists.
// Missing() checks order, so the position of a shared block in the argument list is part of the
// expectation. An empty argument list gives an empty vector.
V Concat(std::initializer_list<V> parts) {
  V all;
  // Copies every element. The shared constants are left unchanged for the next row that uses them.
  for (const V& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// The selection and keep rules, required word for word in both "repo retention set" and "repo
// retention preview". In each row it comes after that command's own phrases.
const char* const kRetentionRules =
    "A run considers the versions of the packages whose whole name matches --package-regex (with --prerelease-only, "
    "only prereleases and Maven SNAPSHOT builds). Of those it keeps the --keep-last newest of each package and "
    "deletes any other that is older than --keep-days and does not match --keep-version-regex. A package never loses "
    "its last version, and an npm version that a dist-tag points to is kept. Patterns are RE2 regular expressions.";

// The sentence ends in "so" and is not complete on its own. In each row that uses it, the next
// phrase is a Confirmation(...) sentence starting with "tav asks", so the help must print the two
// as one running sentence.
const char* const kUpstream =
    "An upstream decides what the repository serves: a package it does not hold is fetched from the upstreams in "
    "their order. Adding or changing one changes your supply chain, so";

// The plan requirement sentence, expected in each "docker cleanup" row except "policy" after its
// own text. In "enable", "run" and "unused" it precedes the confirmation sentence.
const char* const kPlan =
    "On Tavrin Cloud this needs a paid plan of the repository's owner; on the Free plan the server refuses it (code "
    "planUpgradeRequired).";

// Shared by "repo users grant" and "repo users set". In both it must come after the opening
// sentence and before the confirmation text.
const char* const kPermission =
    "--permission is read (download and read), write (also publish) or manage (also delete and change settings); each "
    "includes the ones before it.";

// Shared by "webhook create" and "webhook rotate", as the last phrase of each row.
const char* const kWebhookKey =
    "The key is shown once, when the webhook is created or its key rotated: on standard output only with "
    "--show-secret (the bare key) or a structured --output or --jq. Store it in the receiver right away.";

// The setup help of a format: the paragraphs every setup command shares,
// with the format's scope table and the sentence on its token reference,
// then the note of the formats that have one.
Row Setup(const std::string& name, const std::string& scopes, const std::string& reference, V note = {}) {
  // The eight shared paragraphs, with name and scopes filled in. For Setup("npm", "user (.npmrc),
  // project (.npmrc)", ...) the help must say "npm supports: user (.npmrc), project (.npmrc). An
  // unsupported scope is an error...". The reference sentence is put after "The token is NOT
  // written to the file by default.", so whichever of Reference() or kNoReference is passed must
  // follow that sentence directly, apart from folded white space.
  V phrases = {
      "Configure the " + name + " client to use a Tavrin repository.",
      "tav edits the client's own configuration file; it never replaces it. Every file that would change is shown as "
      "a diff first, you confirm each write (--yes skips the question), and the original is kept next to it as a "
      "timestamped backup. A second run changes nothing.",
      "--scope selects what is written. The default is user (your home directory). " + name + " supports: " + scopes +
          ". An unsupported scope is an error; tav never writes somewhere else instead.",
      "The token is NOT written to the file by default. " + reference,
      "--embed-token writes the plain token instead; the file then holds a secret, and tav warns about it. Use it "
      "only when the client cannot read the environment.",
      "With --repo, tav first checks that the repository exists (one request, also with --dry-run and --print) and "
      "stops with an error before it writes anything when it does not.",
      "--dry-run shows the diff and writes nothing; --print shows the complete new file (secrets redacted) and writes "
      "nothing. Neither runs a command.",
      "If you answer no to a question, that change is skipped and tav still exits 0; the messages on stderr say what "
      "was not done.",
  };
  // Format-specific paragraphs go after the shared ones, so a format's own note must come last in
  // its help. With the default empty note, nothing is added and only the shared text is checked.
  phrases.insert(phrases.end(), note.begin(), note.end());
  // The path puts the format first: Setup("go", ...) checks "tav go setup --help", not "tav setup
  // go".
  return {{name, "setup"}, std::move(phrases)};
}

// The sentence on the token reference of a format whose file can name a
// variable, and of one whose file cannot.
std::string Reference(const std::string& ref) {
  // Puts the format's own variable syntax into the sentence. Reference("$TAVRIN_TOKEN") gives "tav
  // writes a reference, $TAVRIN_TOKEN, so that the client reads the token from the environment
  // variable TAVRIN_TOKEN when it runs.".
  return "tav writes a reference, " + ref +
         ", so that the client reads the token from the environment variable TAVRIN_TOKEN when it runs.";
}
// Passed instead of Reference() for the formats whose rows say their file cannot name a variable:
// cargo, pypi and ruby.
const char* const kNoReference =
    "This client cannot read the token from the environment in its file, so setup needs --embed-token.";

// Both row-based tests read the same table through this function, so an expectation is written
// once and checked by both.
const std::vector<Row>& Rows() {
  // Built on the first call; C++ makes the initialization of a function-local static happen once,
  // even if tests ran on several threads. The vector is allocated with new and never deleted, so
  // no destructor runs at program exit. Row order decides only the order of the checks and of
  // failure messages. Within a row, phrase order is the order the help must print them in.
  static const auto& rows = *new std::vector<Row>{
      {{},
       {"tav needs Tavrin OS 26.11.0 or newer. Before the first panel API request to a Tavrin OS host, tav asks it for "
        "its version (GET /api/info, no credential) and refuses an older server with exit code 2; the answer is kept "
        "in the profile for a day. A snapshot or development build cannot be compared and only gets a warning. "
        "Tavrin Cloud is not checked.",
        // The global flags, in the order the help sorts them.
        "--api-url string Panel API URL of the profile, overrides the stored value",
        "--ca-file string PEM file with extra trusted CA certificates",
        "--debug Print debug output with secrets redacted",
        "--hostname string Tavrin host to use instead of the current profile",
        "--insecure Do not verify TLS certificates (unsafe; plain http is chosen with the URL, not with this flag)",
        "--insecure-storage Keep credentials in a plain 0600 file instead of the OS keyring (unsafe; a warning is "
        "printed once per command)",
        "--jq string Filter JSON output with a jq expression (implies --output json)",
        "--no-color Disable colored output", "--no-input Never prompt; fail when input is needed",
        "--output table|json|yaml Output format: table, json or yaml (default table; json when --jq is given)",
        "--owner string Owner segment of Cloud URLs (default: your account, or the one account that shares a "
        "repository of that name with you); --owner= means none",
        "--registry-url string Protocol host URL of the profile, overrides the stored value",
        "--type os|cloud Product of the host, overrides detection",
        "--web-url string Panel UI URL of the profile (where /cli/auth lives), overrides the stored value",
        "--yes Answer yes to confirmation prompts"}},

      {{"api"},
       {"signed with the credential of the profile (see `tav auth status`); no token is ever passed",
        "For scripts, AI agents and routes that have no command of their own.", "use setup, push and download",
        "such as /api/repos; a full URL is refused. Choose the server with --hostname or --api-url.",
        "{owner} is the owner segment of a Tavrin Cloud profile; on Tavrin OS and on a Tavrin Cloud custom domain it "
        "is nothing and the segment is dropped, so one command works on every edition. {repo} is the value of --repo.",
        "The method is GET, or POST when fields or --input are given",
        "With GET and HEAD the fields go into the query; otherwise they are sent as one JSON object.",
        "true, false, null and integers become JSON values, @file the content of a file and @- standard input",
        "Field keys are flat; --input sends a file (- for standard input) as the body, for nested documents.",
        "The answer is printed as received, unless --output json|yaml or --jq parse it as JSON.",
        "--paginate reads every page (page and size are set by tav, 100 per page) and prints one JSON array; an "
        "endpoint that is not paged is printed as it is, and paging stops with an error when announced pages never "
        "arrive.",
        "Errors are the server's problem details (exit 1; exit 4 when the credential is missing or rejected).",
        "Examples:", "tav api /api/repos --paginate --jq '.[].name'",
        "tav api /api/repos/{owner}/{repo}/settings --repo my-repo", "tav api -X DELETE /api/repos/{owner}/old-repo",
        "tav api /api/repos -f name=demo -f type=MAVEN",
        "tav api /api/repos --input repo.json -H 'Accept: application/json'"}},

      {{"auth"},
       {"starts a login when the profile has no credential and shows the status when it has one; a login in a "
        "terminal asks how to sign in.",
        "--hostname, then TAVRIN_HOST, then current_host.",
        "from TAVRIN_TOKEN when it is set (then no stored credential is read or written), else from the OS keyring, "
        "or from a plain 0600 file when the keyring is unusable or --insecure-storage is given."}},
      {{"auth", "login"},
       {"with a web browser, or by entering an access token",
        "Pick with the arrow keys and Enter, or press 1 or 2; where the terminal cannot do that, a numbered line "
        "prompt asks instead.",
        "The question is skipped with --no-browser, with --with-token, while TAVRIN_TOKEN is set, without a terminal "
        "or with --no-input, and when the profile has no web URL.",
        "valid 24 hours and not renewed, to a loopback port", "a new login replaces it",
        "When no browser opens, the address is printed and tav waits 5 minutes",
        "A failed browser login suggests entering a token instead and never switches flows by itself.",
        "Entering a token prints no address.",
        "When the profile has no web URL, tav asks for a user name and password.",
        "After 24 hours commands answer 401; CI jobs should use a personal access token in TAVRIN_TOKEN.",
        "is first asked which edition it runs (once per run), and the answer is stored.",
        R"(echo "$TOKEN" | tav auth login --with-token)",
        "The token is verified with the server before it is stored. Login is refused while TAVRIN_TOKEN is set."}},
      {{"auth", "status"},
       {"its own, or the one of the default profile of the same server",
        "the access-token endpoint for an access token, the profile endpoint for a session",
        "The token itself is never printed.", "Exit code 4 when there is no credential or the server rejects it."}},
      {{"auth", "logout"},
       {"A login session is also ended on the server; an access token is only forgotten here and stays valid until "
        "you revoke it in the panel.",
        "The local credential is removed even when the server cannot be reached.",
        "Refused while TAVRIN_TOKEN is set."}},
      {{"auth", "token"},
       {"followed by a newline, for scripts", "TOKEN=$(tav auth token)",
        "This is the one command that prints a secret; on a terminal it warns on stderr first.",
        "A login session about to expire is refreshed first.", "--output and --jq are not supported.",
        "Exit code 4 when there is no credential."}},

      {{"config", "get"},
       {"Print the effective value of a setting: what tav would use now, after flags, environment variables, the "
        "stored profile and the defaults derived from the host. Profile settings belong to the selected host "
        "(--hostname, TAVRIN_HOST or current_host).",
        "Keys: current_host, update_notice, product, api_url, registry_url, web_url, owner"}},
      {{"config", "set"},
       {"Store a setting in config.yml (current_host, update_notice) or in the profile of the selected host in "
        "hosts.yml. An empty value clears product and the URLs; for owner an empty value means \"no owner segment\". "
        "update_notice is true or false: false turns the daily \"a new version of tav is available\" notice off, "
        "like TAVRIN_NO_UPDATE_NOTICE=1.",
        "Keys: current_host, update_notice, product, api_url, registry_url, web_url, owner"}},
      {{"completion"},
       {"Print a completion script for a shell to stdout.",
        "bash (needs the bash-completion package):", "source <(tav completion bash) # this session",
        "tav completion bash > /etc/bash_completion.d/tav # all sessions (Linux)",
        "zsh:", R"(tav completion zsh > "${fpath[1]}/_tav" # then start a new shell)",
        "fish:", "tav completion fish > ~/.config/fish/completions/tav.fish",
        "powershell:", "tav completion powershell | Out-String | Invoke-Expression"}},

      Package(
          "list",
          {"100 per request",
           "With coordinates it lists the next level down: the versions of a package, the "
           "artifacts of a Maven group, the tags of a Docker image, the manifests of a tag given as image:tag.",
           "--search keeps the names that contain the text, without regard to case; a few lists have no such "
           "filter and say so.",
           "--limit stops after that many rows; 0 (the default) reads them all.",
           "(npm and Helm tags) are under `tav package tags`.", "--output json prints the API fields of each row."}),
      Package("tags", {"The server does not page these lists, so one answer is read.",
                       "Only npm (dist-tags) and Helm (OCI tags) have such a list; the tags of a Docker image are a "
                       "paged list under `tav package list <image>`."}),
      Package("show", {"with a version, that version", "A Maven group alone shows the group summary.",
                       "For Docker, image shows the image, image:tag the tag and image@digest the stored manifest.",
                       "The table is a FIELD/VALUE list; --output json prints the API object."}),
      Package("delete",
              {"Delete a package (every version of it), or a version when the coordinates carry one.",
               "A Maven group alone deletes the whole group.",
               "For Docker, image deletes the image and image:tag the tag; a digest cannot be deleted from the panel.",
               "The delete cannot be undone.", Confirmation("deletes nothing")}),

      {{"profile", "add"},
       {"The edition and the API, registry and web URLs are classified and derived from the host, then stored as "
        "they are; --type, --api-url, --registry-url, --web-url and --owner override them.",
        "A host that is not one of the known Tavrin Cloud hosts and has no --type is asked which edition it runs (an "
        "unauthenticated request to its login route carrying only an empty form); when it cannot tell, tav warns and "
        "classifies the host by name (Tavrin OS).",
        "A Cloud custom domain needs --api-url and --registry-url as well.", "Environment variables are not stored.",
        "The first profile becomes the current one; --use does it for later ones.",
        "A host without a scheme means https."}},
      {{"profile", "doctor"},
       {"the API host, the registry host and the web (panel) URL of the current profile", "TLS, proxy and DNS problems",
        "On Cloud with --repo",
        "whether registry URLs carry the owner segment (/<owner>/<repo>/... or /<repo>/...) by "
        "asking for the repository on the index path of every format.",
        "The result is stored in hosts.yml (the owner variant when found, and the outcome of each check); a profile "
        "not stored yet is created with just its edition and this result.",
        "Doctor sends no credentials and prints none.",
        "Exit code 1 when any check has the status \"failed\" (a host that cannot be reached, a TLS error, a 404 where "
        "a Tavrin answer is expected, or a 5xx), otherwise 0; a \"warning\" or \"skipped\" check does not fail the "
        "run.",
        "An owner check that cannot decide (an empty Go repository, a repository that does not exist) is a warning.",
        "The report is the only output, also with --output json, and no error is printed after it."}},

      {{"repo", "list"},
       {"List the repositories you can see, 100 per request.",
        "--format keeps the repositories of one format (maven, npm, pypi, docker, cargo, nuget, go, helm, ruby); "
        "--search keeps those whose name contains the text, without regard to case.",
        "--limit stops after that many repositories; 0 (the default) reads them all.",
        "On Tavrin Cloud the first column is the owner of the repository, and the list holds your own repositories "
        "and those of the accounts you collaborate with.",
        "--output json prints the API fields: owner (Tavrin Cloud only), name, description, type, privateRepo, "
        "diskUsage, createdAt."}},
      {{"repo", "create"},
       {"A new repository is private; --public makes it readable without credentials.",
        "--format is required: maven, npm, pypi, docker, cargo, nuget, go, helm or ruby.",
        "On Tavrin OS only an administrator can create repositories.",
        "On Tavrin Cloud the repository belongs to your own account (the owner is not a parameter of create)."}},
      {{"repo", "update"},
       {"Rename a repository (--name) and/or change its description (--description; an empty one clears it). What is "
        "not named keeps its value.",
        "A rename moves the repository's URLs: every client, CI job and build file that uses the old name stops "
        "working.",
        "tav asks for confirmation on a terminal; in a script pass --yes. With --no-input or without a terminal, and "
        "no --yes, a rename exits 2 and changes nothing. A description change needs no confirmation."}},
      {{"repo", "settings"},
       {"Only the settings named change; the others keep their value. Each flag takes true or false "
        "(--releases=false)",
        "--private=false makes the repository readable by anyone without credentials, and --allow-override=true lets "
        "a published version be replaced: tav asks for confirmation before either (in a script pass --yes; otherwise "
        "the command exits 2 and nothing changes).",
        "--releases and --snapshots apply to Maven and NuGet repositories only.",
        "--pgp-verify-all and --pgp-keyserver-lookup are the signature checks of a Maven repository; turning "
        "--pgp-verify-all off asks for confirmation."}},
      {{"repo", "delete"},
       {"Delete a repository and the artifacts in it. The delete cannot be undone.", Confirmation("deletes nothing")}},
      {{"repo", "users", "grant"},
       {"Give a user access to a repository. A user who already has access is changed with `tav repo users set`.",
        kPermission, "The user gets access to the repository, so", Confirmation("changes nothing")}},
      {{"repo", "users", "set"},
       {"Change the permission of a user who already has access to a repository.", kPermission,
        Confirmation("changes nothing")}},
      {{"repo", "users", "revoke"},
       {"Remove a user's access to a repository. The user can no longer read it, unless it is public.",
        Confirmation("changes nothing")}},
      {{"repo", "retention", "get"},
       {"A repository that never had a policy gets a disabled default policy on the first read; nothing is deleted "
        "until it is enabled.",
        "--output json prints the API fields: enabled, cadence, packageRegex, keepVersionRegex, keepLastN, keepDays, "
        "prereleaseOnly, lastRunAt, nextRunAt."}},
      {{"repo", "retention", "set"},
       {"Only the flags given change.",
        "The server takes rules only for an enabled policy (400 retentionPolicyDisabled), so run `tav repo retention "
        "enable` first.",
        "The change applies from the next run on; `tav repo retention preview` shows what the rules would delete.",
        kRetentionRules}},
      {{"repo", "retention", "enable"},
       {"A run is due at once, with the rules the policy has now, and then on its cadence; every run deletes the "
        "versions the rules match.",
        "Check them first with `tav repo retention get` and `tav repo retention preview`.",
        Confirmation("changes nothing")}},
      {{"repo", "retention", "disable"}, {"No run starts until it is enabled again; the rules are kept."}},
      {{"repo", "retention", "preview"},
       {"List the versions a run would delete if it started now, oldest first, at most as many as one run deletes.",
        "Without flags it previews the rules of the policy; the flags change them for the preview only.",
        "Nothing is deleted or saved, and the policy need not be enabled.", kRetentionRules,
        "The table lists the versions and standard error the total; --output json prints the API fields: "
        "versionCount, totalBytes, versions."}},
      {{"repo", "retention", "run"},
       {"The server deletes the versions its rules match in the background; the policy must be enabled (400 "
        "retentionPolicyDisabled).",
        "`tav repo retention runs` shows the outcome.", Confirmation("changes nothing")}},
      {{"repo", "retention", "runs"},
       {"newest first. The server keeps them for 90 days by default.",
        "--output json prints the API fields: id, manual, status, deletedVersions, failedVersions, freedBytes, "
        "errorMessage, startedAt, finishedAt."}},

      {{"scan", "trigger"},
       Concat({{"The server answers 202 and scans in the background, naming the scan in its Location header; tav "
                "prints that id.",
                "A manual scan runs whatever the repository's automatic scan setting says, but not when scanning is "
                "switched off on the server (code scannerDisabled).",
                "a trigger right after `tav push` meets a running scan (HTTP 409, code scanAlreadyRunning); tav then "
                "attaches to that scan instead of failing: with --wait it waits for it and applies --fail-on, without "
                "--wait it prints the running scan's id and status and exits 0, with a note on stderr.",
                kScanCoordinates},
               kScanWait,
               {"Examples:", "tav scan trigger libs lodash 4.17.21",
                "tav scan trigger maven-releases com.acme:app 1.2.0 --wait --fail-on high"}})},
      {{"scan", "show"},
       Concat({{"the status of the newest scan and the number of findings per severity of the newest COMPLETED scan "
                "(the counters keep their last known values while a rescan runs).",
                "--history the scan history of the version, newest first",
                "--scan <id> one scan; with --findings the findings of that scan",
                "--findings the findings of the newest scan, or of --scan",
                "--sort <p,dir> sort the findings, for example severity,desc, cvssScore,desc or cveId,asc (Tavrin "
                "Cloud sends no cvssScore)",
                "--limit <n> stop after n rows, 0 means all", kScanCoordinates},
               kScanWait,
               {"--wait and --fail-on apply to the overview only. Here --wait polls the overview of the version and "
                "waits for the newest scan, whichever started it; if the newest scan is an old COMPLETED one, --wait "
                "returns at once with its counters, so in CI `tav scan trigger --wait` judges the scan one started.",
                "Examples:", "tav scan show libs lodash 4.17.21",
                "tav scan show libs lodash 4.17.21 --findings --sort severity,desc --limit 20",
                "tav scan show libs lodash 4.17.21 --wait --fail-on critical"}})},
      {{"scan", "list"},
       {"List the scans across all repositories, newest first (GET /api/security/scans).",
        "On Tavrin OS this route is for administrators only; anyone else gets a permission error (HTTP 403, exit 1) "
        "and nothing is listed. To read the scans of one version use `tav scan show`.",
        "--severity keeps the scans whose highest severity is that one, --type one format (maven, npm, pypi, docker, "
        "cargo, nuget, go, helm, ruby), --repo the repositories whose name contains the text (without regard to "
        "case); --sort is createdAt,asc or createdAt,desc (Tavrin OS)."}},

      {{"token"},
       {"A personal access token is bound to you: it signs panel API calls (and tav itself) with the scopes given to "
        "it, whatever the repository. Every token command without --repo works on personal access tokens.",
        "Managing them works with the browser sign-in of `tav auth login` or with a personal access token (also one "
        "in TAVRIN_TOKEN) that holds the scopes involved.",
        "A deploy token is bound to one repository: a username and token pair for package clients to push or pull in "
        "that repository only; it cannot call the panel API. Every token command with --repo <name> works on the "
        "deploy tokens of that repository.",
        "A new secret is shown once, when it is created or rotated. tav prints it on stdout only when asked with "
        "--show-secret or a structured --output (json, yaml or --jq), and otherwise refuses to create the token so "
        "that the secret is not lost. A secret is never read from a flag, and a list never contains a secret."}},
      {{"token", "list"},
       {"List your personal access tokens, or with --repo the deploy tokens of that repository, 100 per request.",
        "A list never contains a secret.", "--limit stops after that many tokens; 0 (the default) reads them all."}},
      {{"token", "create"},
       {"show its secret once",
        "Without --repo the token is a personal access token with the scopes of --scope (repeat the flag or separate "
        "the scopes with commas; default repo:read; repo:read also reads scan results).",
        "It lives 365 days unless --expires-in is shorter.",
        "Its name must differ, ignoring case, from your other tokens that are neither revoked nor expired; the server "
        "refuses a taken name (409 accessTokenNameInUse, ticket TVX-2655).",
        "With --repo <name> the token is a deploy token bound to that repository.",
        "--username sets the username of the pair (generated by the server when empty), --read-only limits it to "
        "pulls, and --scope does not apply.",
        "tav prints the id of the new token and puts it in the structured output as \"id\" (empty when the server "
        "does not tell it).",
        "--expires-in takes a day count (30d) or a duration (720h), at most 365 days",
        "The secret of the new token is shown once. It goes to stdout only when asked for: --show-secret prints the "
        "bare secret, a structured --output (json, yaml or --jq) prints the whole record with it. Without either the "
        "command refuses to create the token, so that the secret is not lost.",
        "Everything else tav prints goes to stderr.",
        "Examples:", "TOKEN=$(tav token create --name ci --scope repo:write --show-secret)",
        "tav token create --name ci --repo libs --read-only --output json --jq .token"}},
      {{"token", "rotate"},
       {"show the new secret once. The old secret stops working at once.",
        "Without --repo the new personal access token keeps the name, scopes and expiry of the old one (an expired "
        "token comes back with 365 days from now) but has a new id, which tav prints and puts in the structured "
        "output.",
        "Rotating works with a login, a browser sign-in or a personal access token (also one in TAVRIN_TOKEN, ticket "
        "TVX-2440); a token whose scopes the credential in use does not cover is refused (403) and nothing changes.",
        "With --repo <name> a deploy token is rotated. The server answers only the new secret, so the structured "
        "output has an empty username (the username of the token does not change).",
        "Tavrin Cloud gives the token a new id while Tavrin OS keeps it; tav prints the id the token has now, or says "
        "that the server did not tell it.",
        "on stdout only with --show-secret or a structured --output (json, yaml or --jq).",
        Confirmation("rotates nothing"), "Examples:", "NEW=$(tav token rotate <token-id> --yes --show-secret)",
        "tav token rotate <token-id> --repo libs --yes --output json --jq .token"}},
      {{"token", "revoke"},
       {"revoked at once and this cannot be undone: every client that uses the token stops working.",
        Confirmation("revokes nothing"),
        "Revoking the personal access token that tav itself signs with makes the next tav command fail with exit "
        "code 4; log in again with `tav auth`."}},

      {{"webhook", "list"}, {"List the webhooks of a repository. A list never contains a signing key."}},
      {{"webhook", "create"},
       {"the service posts the repository's events to --url, a web address (the service refuses private, loopback "
        "and metadata addresses).",
        "A webhook signs each delivery with its key, in the X-Tavrin-Signature header", kWebhookKey}},
      {{"webhook", "update"},
       {"only the flags given change. The URL cannot be changed: delete the webhook and create another.",
        "--tls-check=false sends deliveries to a server whose certificate is not checked, so tav asks for "
        "confirmation; in a script pass --yes."}},
      {{"webhook", "rotate"},
       {"The old key stops at once, so the receiver rejects every delivery until it has the new key; tav asks for "
        "confirmation (in a script pass --yes).",
        kWebhookKey}},
      {{"webhook", "delete"}, {"Delete a webhook; its events are no longer posted.", Confirmation("deletes nothing")}},

      {{"proxy", "list"},
       {"List the upstreams of a repository in the order they are tried. A password is never shown."}},
      {{"proxy", "add"},
       {"Add an upstream (--url) to a repository; it is tried after the others.", kUpstream,
        Confirmation("changes nothing")}},
      {{"proxy", "update"},
       {"only the flags given change. The URL of an upstream cannot change: remove it and add another.", kUpstream,
        Confirmation("changes nothing")}},
      {{"proxy", "order"},
       {"name every upstream id of the repository, first tried first.", kUpstream, Confirmation("changes nothing")}},
      {{"proxy", "remove"}, {"the repository no longer fetches from it.", Confirmation("removes nothing")}},
      {{"proxy", "settings"},
       {"Turn the proxy of a repository on (--enabled=true) or off (--enabled=false). The upstreams are kept."}},
      {{"cache", "settings"},
       {"Keep what the upstreams served (--enabled=true) or fetch it every time (--enabled=false)."}},
      {{"cache", "clear"},
       {"What is gone is fetched from the upstreams again when asked for; the server clears the cache in the "
        "background.",
        Confirmation("clears nothing")}},

      {{"docker", "cleanup", "policy"},
       {"only the flags you give change.",
        "The policy deletes the tags that match --name-regex, except the --keep-last newest, those younger than "
        "--keep-days and those that match --keep-regex, every --cadence (daily, weekly, biweekly, monthly or "
        "quarterly).",
        "It does not turn the policy on or off; 'tav docker cleanup enable' does.", kPlan}},
      {{"docker", "cleanup", "enable"},
       {"on (--enabled=true) or off (--enabled=false).",
        "it deletes tags on its schedule, so turning it on asks for "
        "confirmation",
        kPlan, Confirmation("changes nothing")}},
      {{"docker", "cleanup", "run"},
       {"The server deletes the tags it matches in the background.", kPlan, Confirmation("changes nothing")}},
      {{"docker", "cleanup", "unused"},
       {"Delete the manifests no tag points at, then the layers no manifest uses. An image that is pulled only by its "
        "digest, without a tag, stops working.",
        kPlan, Confirmation("changes nothing")}},

      {{"maven", "keystore", "servers"}, {"An ID from this list is what 'tav maven keystore add --key-server' takes."}},
      {{"maven", "keystore", "add"},
       {"Trust a key server (--key-server, an ID that 'tav maven keystore servers' lists) or a public key "
        "(--public-key-file, a file holding an ASCII-armored OpenPGP public key; - reads standard input). Give "
        "exactly one.",
        "A trusted key decides which signatures the repository accepts, so", Confirmation("changes nothing")}},
      {{"maven", "keystore", "remove"},
       {"Stop trusting a linked key server (--key-server, the ID that 'tav maven keystore list' shows) or a public "
        "key (--public-key). Give exactly one. Artifacts signed only with keys from there no longer verify.",
        Confirmation("removes nothing")}},

      Setup("cargo", "user (.cargo/config.toml), project (.cargo/config.toml)", kNoReference),
      Setup("docker", "user (.docker/config.json)", Reference("$TAVRIN_TOKEN"),
            {"Docker: only the entry of the registry host of the profile is written to config.json. By default it is "
             "credHelpers[<host>] = \"tavrin\", so Docker runs the credential helper docker-credential-tavrin on "
             "every request and the token never lands on disk. The helper must be on PATH; setup fails with the fix "
             "if it is not. Entries of other hosts, auths and credsStore are left as they are. --embed-token instead "
             "writes auths[<host>] (base64 of user:token, plain text) and removes credHelpers[<host>], because Docker "
             "asks the helper first."}),
      Setup("go", "user (.netrc)", Reference("$TAVRIN_TOKEN"),
            {"Go: tav runs \"go env -w GOPROXY=<repository URL>,off\" and prints the steps it cannot do for you.",
             "One is the checksum database: Tavrin has none, so go needs GONOSUMDB for the module paths of the "
             "repository.",
             "never GONOSUMDB=* (it switches checksum verification off for every module), and not GOPRIVATE (it also "
             "makes go skip the proxy)."}),
      Setup("helm", "user (.config/helm/repositories.yaml)", Reference("$TAVRIN_TOKEN"),
            {"Helm has two modes. --mode classic (the default) runs \"helm repo add\" for the chart repository and "
             "needs --repo.",
             "so classic mode needs --embed-token; the token goes to helm on stdin, never on the command line.",
             "--mode oci edits the registry config of Helm (registry/config.json, or HELM_REGISTRY_CONFIG): only "
             "credHelpers[<host>] = \"tavrin\" is written",
             "With --embed-token, oci mode runs \"helm registry login\" instead (Helm keeps the login in plain text) "
             "and removes credHelpers[<host>], because Helm asks the helper first.",
             "Commands run after you confirm them (--yes skips the question); --dry-run and --print only list them."}),
      Setup("maven", "user (.m2/settings.xml)", Reference("${env.TAVRIN_TOKEN}")),
      Setup("npm", "user (.npmrc), project (.npmrc)", Reference("${TAVRIN_TOKEN}")),
      Setup("nuget", "user (.nuget/NuGet/NuGet.Config), project (nuget.config)", Reference("%TAVRIN_TOKEN%")),
      Setup("pypi", "user (.pypirc)", kNoReference),
      Setup("ruby", "user (.gem/credentials)", kNoReference),

      {{"push"},
       {"Upload artifacts to a Tavrin repository: tav push <format> <file>... --repo <name>.",
        "The credential is the one tav uses everywhere: TAVRIN_TOKEN, else the stored credential of the profile.",
        "so it must be a deploy token of the repository or a personal access token; a login session cannot upload.",
        "Files are streamed from disk and sent once; tav never retries an upload.",
        "If the server refuses it (a plan quota, a size limit, a duplicate version), its answer is shown as sent.",
        "Docker (tav push docker <archive-or-layout> --repo <name>) is the exception to \"files, basic "
        "authentication, one request\"",
        "A blob that breaks in transit continues where the registry stopped; a layer the registry already holds is "
        "skipped."}},
      {{"download"},
       {"Download an artifact from a Tavrin repository: tav download <format> <name> --repo <name>.",
        "Files come from the repository host (the protocol host of the profile), not from the panel API. A public "
        "repository is read anonymously.",
        "a deploy token or a personal access token works, a login session does not.",
        "so the destination never holds a partial file, also after Ctrl-C. A file whose format publishes no digest "
        "is stored but reported as not verified.",
        "Downloads cannot be resumed", "there is no --continue",
        "For a very large file, such as a Docker layer, a broken connection costs the whole file."}},
      {{"download", "cargo"},
       {"Download the .crate file of a crate version from a Cargo registry.",
        "The index publishes the SHA-256 of every crate, and the download is verified against it.",
        "Without --version tav takes the highest release that is not yanked, else the highest pre-release that is "
        "not yanked.",
        "so tav download cargo my-crate finds the crate published as my_crate.",
        "as the scheme --auth-scheme names (basic, bearer, raw)."}},
      {{"download", "docker"},
       {"Download a Docker image into an OCI image layout directory, <image>-<tag> under --dir (for example "
        "team_app-1.0), without a Docker daemon.",
        "Every blob is checked against the digest of the manifest before it is stored.",
        "A digest (team/app@sha256:...) pins the manifest.",
        "Read the layout with skopeo, crane or 'tav push docker'."}},
      {{"download", "go"},
       {"Download a module version from a Go proxy (GOPROXY) repository.", "(MyOrg becomes !my!org in the URL).",
        "The proxy publishes no checksum (there is no checksum database)", "Nothing is stored unless all three pass."}},
      {{"download", "helm"},
       {"Download a chart archive. --mode classic (the default) reads index.yaml of a CLASSIC chart repository",
        "--mode oci pulls the chart from the OCI registry like 'helm pull'",
        "The archive is stored as <chart>-<version>.tgz."}},
      {{"download", "maven"},
       {"Download one file of an artifact: <groupId>:<artifactId> names it",
        "a file with no published checksum is stored but reported as not verified.",
        "--download-token takes the short-lived token the web panel hands to a browser for ONE file (Maven is the "
        "only format that has them).",
        "sends no other credential, and never prints the token."}},
      {{"download", "npm"},
       {"Download the tarball of a package version: tav reads the packument (GET <repo>/<package>)",
        "a scope is not part of the file name, as in npm.",
        "tav fetches the same file from the repository host by its canonical path instead of sending credentials "
        "anywhere else."}},
      {{"download", "nuget"},
       {"Download the .nupkg of a package version. tav does what a NuGet client does",
        "(the address is never built by tav)", "1.0 and 1.0.0 are the same version.",
        "A repository whose service index has no PackageBaseAddress resource is refused with a message that names "
        "it."}},
      {{"download", "pypi"},
       {"Download a wheel or a source distribution from a PyPI repository.",
        "tav asks for the PEP 503 normalized name, which is what the server stores.",
        "you pick one with --file <name>, or narrow it down with --type wheel or --type sdist. tav does not match "
        "wheels to a platform."}},
      {{"download", "ruby"},
       {"Download the .gem file of a gem version. tav reads the compact index of the gem (GET <repo>/info/<gem>)",
        "is read through the legacy index, specs.4.8.gz, instead.",
        "A yanked version is not listed by the index, so tav does not offer it."}},

      {{"mcp"},
       {"so that an AI agent's client can use the registry through tav", "configure it to run `tav mcp`",
        "--hostname or TAVRIN_HOST", "TAVRIN_TOKEN when it is set, else the credential stored by `tav auth login`.",
        "Standard output carries the protocol only: nothing else is printed there, there are no prompts, and standard "
        "input is read only for protocol messages.",
        "Messages for a person go to standard error. The server ends when the client closes standard input.",
        "a login session all of them; an access token needs repo:write for trigger_scan and repo:manage for every "
        "other one; a repo:read token gets only the read tools.",
        "The server checks the credential again while it runs and tells the client when the list changes. "
        "--read-only hides every such tool.",
        "The seven tools",
        "are plain write tools; every other one is annotated destructive and repeats its target in "
        "a confirm argument.",
        "The collaborator, webhook and proxy-upstream tools work on Tavrin Cloud only.",
        "(create_deploy_token, rotate_deploy_token, create_access_token, rotate_access_token, create_webhook and "
        "rotate_webhook_secret) enters the conversation and the client's transcript; a personal access token created "
        "this way keeps working after the conversation.",
        "`tav mcp tools` lists the tools; the reference page \"MCP tools\" describes them.",
        "Requests carry \"mcp\" in their user agent."}},
      {{"mcp", "tools"},
       {"List the tools of tav mcp: name, whether it reads, writes or destroys (with the token scope such a tool "
        "needs; a login session may use every one), and its title. --output json adds the description and the "
        "arguments of each tool (name, type, required, description), as a client sees them in tools/list.",
        "It sends no request and needs no profile."}},

      {{"update"},
       {"Update tav to the latest release of the default release channel, or to the release that --version names.",
        "tav reads latest.json, downloads the archive of this platform and checksums.txt, verifies the signature of "
        "checksums.txt with cosign when cosign is installed (against the identity of the release workflow of that "
        "version, as the installer script does), checks the SHA-256 of the archive, and replaces tav and "
        "docker-credential-tavrin next to the running tav with a rename.",
        "A tav installed by Homebrew, Scoop, a deb or rpm package, the Docker image or go install belongs to that "
        "tool: tav update refuses and names the command that upgrades it.",
        "tav prints a one-line notice at most once a day when a newer release exists.",
        "never more than once a day and never delays a command",
        "shown only on a terminal, never in CI, with --no-input, or with --output json or yaml or --jq.",
        "Turn it off with TAVRIN_NO_UPDATE_NOTICE=1 or 'tav config set update_notice false'.",
        "Examples:", "tav update --check", "tav update", "tav update --version 0.3.1 --require-signature"}},
      {{"version"}, {"Print the version, commit, build date and toolchain version"}},
  };
  // The reference stays valid for the rest of the program, because the object is never freed.
  return rows;
}

// The first phrase of the row that the help does not hold after the ones
// before it; empty when it holds them all.
std::string Missing(const Row& row, const std::string& help) {
  // The help is folded once. Each phrase is folded at its use, so a wrapped help line and a
  // one-line phrase compare equal.
  std::string text = Fold(help);
  // Search position in the folded help. It only moves forward, which is what enforces the order of
  // the phrases.
  std::size_t at = 0;
  for (const std::string& phrase : row.phrases) {
    // Only the text after the previous match is searched. For phrases {"A", "B"} and help "B ...
    // A", A is found, and B is then looked for only after A.
    std::size_t found = text.find(Fold(phrase), at);
    if (found == std::string::npos) {
      // On failure the whole help is searched again to tell the two cases apart. Text present
      // somewhere earlier gives "out of order: ", text not present at all gives "missing: ". The
      // phrase is reported unfolded, as it is written in the row.
      return text.find(Fold(phrase)) == std::string::npos ? "missing: " + phrase : "out of order: " + phrase;
    }
    // The cursor moves past the whole match, so two phrases never share text. A phrase listed
    // twice in a row needs two separate occurrences in the help. An empty phrase matches at the
    // cursor without moving it.
    at = found + Fold(phrase).size();
  }
  // An empty string means success, which is what the test compares against. A row with no phrases
  // always passes.
  return "";
}

// Both tests and the help-command test run tav through Tav() as provided by the e2e::HomeTest
// fixture. Each use reads exit_code, out and err from the testutil::RunResult it returns.
class Help : public e2e::HomeTest {};

// Each row's help, read from the built tav. The runs go side by side: one
// start of tav per command is most of this test's time.
TEST_F(Help, EveryCommandTellsWhatItsUserNeeds) {
  // Taken once by reference; workers and the check loop index the same vector.
  const std::vector<Row>& rows = Rows();
  // One pre-sized slot per row. A worker writes only the slot of the index it claimed, so no two
  // threads write the same element and no lock is needed. The vector is never resized while the
  // workers run.
  std::vector<testutil::RunResult> runs(rows.size());
  // Shared work counter. Each post-increment is atomic, so every row index is handed to exactly
  // one worker.
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> workers;
  // A fixed pool of four threads, whatever the number of rows; each worker claims rows until none
  // are left.
  for (int i = 0; i < 4; ++i) {
    // Captures by reference: rows, runs and next outlive the threads, because every thread is
    // joined before this scope ends.
    workers.emplace_back([&] {
      // The claim and the bound check use the same fetched value. When n reaches rows.size() the
      // worker stops. The counter may end up to four past the size, one overrun per worker, which
      // touches no slot.
      for (std::size_t n; (n = next++) < rows.size();) {
        V args = rows[n].path;
        // The help flag goes after the command words, so the root row with an empty path runs "tav
        // --help".
        args.push_back("--help");
        // A failure to start tav (a busy machine out of processes) is that
        // row's failure: thrown out of a worker, it would end the program.
        try {
          // Stores this row's whole result into its own slot.
          runs[n] = Tav(args);
        } catch (const std::exception& e) {
          // The exception text is kept in err, so it is printed with this row's assertion, next to
          // its command line.
          runs[n].err = e.what();
        }
      }
    });
  }
  // Every worker is joined before any result is read. The join also makes the slot writes of each
  // thread visible to this thread.
  for (std::thread& w : workers) w.join();
  // Results are checked on the main thread in row order, so failures are reported in table order
  // regardless of which worker ran which row.
  for (std::size_t n = 0; n < rows.size(); ++n) {
    V words = {"tav"};
    words.insert(words.end(), rows[n].path.begin(), rows[n].path.end());
    // The command as a user would type it, used only in failure messages; the root row gives just
    // "tav".
    std::string command = base::Join(words, " ");
    // ASSERT ends the test at the first row whose help did not exit 0. The rows after it are not
    // checked.
    ASSERT_EQ(runs[n].exit_code, 0) << command << ": " << runs[n].err;
    // EXPECT lets the loop go on, so one run can report every row whose phrases are missing or out
    // of order. The whole unfolded help is printed to show where a phrase went.
    EXPECT_EQ(Missing(rows[n], runs[n].out), "") << command << " --help:\n" << runs[n].out;
  }
}

// The paragraphs of a help's long text (above "Usage:") that say it "asks
// for confirmation", each as its lines.
std::vector<V> ConfirmationParagraphs(const std::string& help) {
  // Each found paragraph is kept as its raw lines, indentation included. The line-length check in
  // ConfirmationParagraphsRunOn measures those lines as printed.
  std::vector<V> found;
  V paragraph;
  // Only the long text before the first "\nUsage:" line is split. Without such a line, find gives
  // npos and substr keeps the whole help. A paragraph is collected only when a blank line follows
  // it. The added newline is there to end the last paragraph of the long text the same way.
  for (const std::string& line : base::Split(help.substr(0, help.find("\nUsage:")) + "\n", "\n")) {
    // A line counts as blank when trimming leaves nothing, so a line of spaces also separates
    // paragraphs.
    if (!base::TrimSpace(line).empty()) {
      paragraph.push_back(line);
      continue;
    }
    // The lines are joined and folded before the search, so "asks for" at the end of one line and
    // "confirmation" at the start of the next still match. Consecutive blank lines give an empty
    // paragraph, which never matches.
    if (Fold(base::Join(paragraph, "\n")).find("asks for confirmation") != std::string::npos) {
      found.push_back(paragraph);
    }
    // Cleared after every blank line, whether or not the paragraph matched, so each paragraph is
    // judged on its own lines only.
    paragraph.clear();
  }
  // Paragraphs are returned in the order they appear in the help. The result is empty when the
  // long text never mentions asking for confirmation.
  return found;
}

// The reason to ask and the confirmation sentence are one paragraph: no
// line of it breaks off early, where the next word would still have fitted
// well within the width ("The user gets access to the repository, so" on a
// line of its own).
TEST_F(Help, ConfirmationParagraphsRunOn) {
  // The width of a help line for this check, counted in bytes by size(), not in display columns.
  constexpr std::size_t kShort = 80;
  // Unlike the first test, the commands run one after another on this thread; only rows that
  // promise a confirmation cause a run.
  for (const Row& row : Rows()) {
    bool asks = false;
    for (const std::string& phrase : row.phrases) {
      // A row qualifies if any of its phrases mentions asking. That covers each Confirmation(...)
      // row and rows that state the question in their own words, such as "repo update" or "webhook
      // rotate".
      asks |= Fold(phrase).find("asks for confirmation") != std::string::npos;
    }
    // Rows without such a phrase are skipped, so a help that gains a confirmation paragraph is
    // checked here only once its row says so.
    if (!asks) continue;
    const std::string command = "tav " + base::Join(row.path, " ");
    V args = row.path;
    args.push_back("--help");
    testutil::RunResult r = Tav(args);
    // A help that fails to run ends the test here, because its paragraphs could not be judged.
    ASSERT_EQ(r.exit_code, 0) << command << ": " << r.err;
    std::vector<V> paragraphs = ConfirmationParagraphs(r.out);
    // The row promises a confirmation, so its long text must have at least one paragraph that says
    // so. Otherwise the loop below checks nothing for this command.
    EXPECT_FALSE(paragraphs.empty()) << command;
    for (const V& lines : paragraphs) {
      // Every line except the last of a paragraph is judged. The last line may be as short as it
      // likes.
      for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
        std::string_view next = base::TrimSpace(lines[i + 1]);
        // The first word of the following line, after trimming its indentation. If that line has
        // no space, find gives npos and the whole trimmed line is the word.
        std::string_view word = next.substr(0, next.find(' '));
        // The line, one space and that word together must go past 80. For a 60-byte line followed
        // by "tav", 60 + 1 + 3 = 64 is not above 80, so the break came too early and the test
        // fails. The measured line keeps its indentation, which counts toward its length.
        EXPECT_GT(lines[i].size() + 1 + word.size(), kShort) << command << ": a line ends early:\n"
                                                             << lines[i] << "\n"
                                                             << lines[i + 1];
      }
    }
  }
}

// `tav help <command>` is the same help as `tav <command> --help`.
TEST_F(Help, HelpCommandShowsTheSameText) {
  // Two commands: "version", which has a short help, and "token", "create", which has a long one
  // with examples.
  for (const V& path : {V{"version"}, V{"token", "create"}}) {
    // Builds "tav help <words>", e.g. "tav help token create".
    V help = {"help"};
    help.insert(help.end(), path.begin(), path.end());
    // Builds the same words followed by "--help", e.g. "tav token create --help".
    V flag = path;
    flag.push_back("--help");
    testutil::RunResult a = Tav(help);
    testutil::RunResult b = Tav(flag);
    // Only the help-command form must exit 0. The flag form is compared through its output alone.
    EXPECT_EQ(a.exit_code, 0) << a.err;
    // The outputs must be identical byte for byte. Nothing is folded here, so even a change of
    // white space between the two forms fails.
    EXPECT_EQ(a.out, b.out);
    // The usage line names the command with two spaces of indentation right after "Usage:", e.g.
    // "Usage:\n  tav token create". This shows the help is the command's own and not the root
    // help.
    EXPECT_NE(a.out.find("Usage:\n  tav " + base::Join(path, " ")), std::string::npos) << a.out;
  }
}

}  // namespace
}  // namespace tav
