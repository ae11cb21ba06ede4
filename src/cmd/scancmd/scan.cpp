// The scan group: trigger, show and list.

#include "api/backend.h"
#include "api/paging/settings.h"
#include "api/repotypes.h"
#include "api/segments.h"
#include "base/format.h"
#include "base/seq.h"
#include "base/strings.h"
#include "cmd/scancmd/scancmd.h"
#include "cmd/scancmd/threshold.h"
#include "cmdutil/args.h"
#include "errs/errs.h"
#include "json/fields.h"
#include "render/render.h"
#include "scanflow/scanflow.h"

namespace tav::scancmd {

using command::Command;

// Maps each field of counts to its lower-case JSON key, with total last. These are the counts
// printed by trigger with --wait.
template <class V, class R>
requires json::RecordOf<R, counts>
void Fields(V& v, R& r) {
  v("critical", r.Critical);
  v("high", r.High);
  v("medium", r.Medium);
  v("low", r.Low);
  v("unknown", r.Unknown);
  v("total", r.Total);
}

namespace {

// What `scan trigger` prints.
struct result {
  // The scan id is always emitted; status, error message and counts are left out of JSON when
  // empty. Counts stays nullopt when the scan was not counted, as in a trigger without --wait or a
  // FAILED scan.
  std::string ScanID;
  api::ScanStatus Status;
  std::string ErrorMessage;
  std::optional<counts> Counts;
};

template <class V, class R>
requires json::RecordOf<R, result>
void Fields(V& v, R& r) {
  v("scanId", r.ScanID);
  v("status", r.Status, json::kOmitEmpty);
  v("errorMessage", r.ErrorMessage, json::kOmitEmpty);
  v("counts", r.Counts, json::kOmitEmpty);
}

std::string orDash(const std::string& s) { return s.empty() ? "-" : s; }

// Server text inside one of our stderr lines or messages: no control characters.
std::string clean(const std::string& s) { return base::StripControl(s); }

// Both a missing time and a zero time print as "-", so a scan that hasn't completed shows a dash
// instead of a zero date.
std::string stamp(const std::optional<base::Time>& t) {
  if (!t || t->IsZero()) return "-";
  return base::FormatRFC3339(*t);
}

std::vector<render::Column<result>> resultCols() {
  // count turns a pointer to a counts member into a column getter, so each severity column is one
  // entry. Each cell prints "-" when Counts is absent.
  auto count = [](int64_t counts::*field) {
    return [field](const result& r) { return r.Counts ? std::to_string((*r.Counts).*field) : std::string("-"); };
  };
  return {
      {"SCAN ID", [](const result& r) { return r.ScanID; }},
      {"STATUS", [](const result& r) { return orDash(r.Status); }},
      {"CRITICAL", count(&counts::Critical)},
      {"HIGH", count(&counts::High)},
      {"MEDIUM", count(&counts::Medium)},
      {"LOW", count(&counts::Low)},
      {"TOTAL", count(&counts::Total)},
  };
}

std::vector<render::Column<api::ScanOverview>> overviewCols() {
  // Overview counters are plain integers that are always present, so these cells never print "-".
  auto n = [](int64_t api::ScanOverview::*field) {
    return [field](const api::ScanOverview& o) { return std::to_string(o.*field); };
  };
  return {
      {"SCAN ID", [](const api::ScanOverview& o) { return o.ScanID; }},
      {"STATUS", [](const api::ScanOverview& o) { return o.Status; }},
      {"CRITICAL", n(&api::ScanOverview::CriticalCount)},
      {"HIGH", n(&api::ScanOverview::HighCount)},
      {"MEDIUM", n(&api::ScanOverview::MediumCount)},
      {"LOW", n(&api::ScanOverview::LowCount)},
      {"UNKNOWN", n(&api::ScanOverview::UnknownCount)},
      {"TOTAL", n(&api::ScanOverview::TotalCount)},
      {"LAST COMPLETED", [](const api::ScanOverview& o) { return stamp(o.LastCompletedAt); }},
      {"ERROR", [](const api::ScanOverview& o) { return orDash(o.ErrorMessage); }},
  };
}

// Used both for the rows of `show --history` and `list` and for the single scan of `show --scan`.
std::vector<render::Column<api::Scan>> scanCols() {
  return {
      {"ID", [](const api::Scan& s) { return s.ID; }},
      {"STATUS", [](const api::Scan& s) { return s.Status; }},
      {"HIGHEST", [](const api::Scan& s) { return orDash(s.HighestSeverity); }},
      {"REPO", [](const api::Scan& s) { return orDash(s.RepoName); }},
      {"ARTIFACT", [](const api::Scan& s) { return orDash(s.ArtifactName); }},
      {"VERSION", [](const api::Scan& s) { return orDash(s.ArtifactVersion); }},
      {"CREATED", [](const api::Scan& s) { return base::FormatRFC3339(s.CreatedAt); }},
      {"COMPLETED", [](const api::Scan& s) { return stamp(s.CompletedAt); }},
      {"ERROR", [](const api::Scan& s) { return orDash(s.ErrorMessage); }},
  };
}

// CVSS is printed with one decimal, so 9.8 shows as "9.8" and 5 as "5.0", and "-" when the server
// sent no score.
std::vector<render::Column<api::Finding>> findingCols() {
  return {
      {"CVE", [](const api::Finding& f) { return f.CVEID; }},
      {"SEVERITY", [](const api::Finding& f) { return f.Severity; }},
      {"CVSS",
       [](const api::Finding& f) { return f.CVSSScore ? base::Sprintf("%.1f", *f.CVSSScore) : std::string("-"); }},
      {"PACKAGE", [](const api::Finding& f) { return f.PackageName; }},
      {"INSTALLED", [](const api::Finding& f) { return f.PackageVersion; }},
      {"FIXED IN", [](const api::Finding& f) { return orDash(f.FixedVersion); }},
      {"FIX STATUS", [](const api::Finding& f) { return orDash(f.FixStatus); }},
  };
}

// --- shared flags and helpers --------------------------------------------------

struct waitFlags {
  // The flags that trigger and show share for waiting and judging. Call bind when building the
  // command and validate at the start of Run, after parsing.
  bool wait = false;
  std::string failOn;
  // These initial values match the defaults passed to DurationVar in bind.
  base::Duration timeout = std::chrono::minutes(10);
  base::Duration interval = std::chrono::seconds(2);
  // Stays empty when --fail-on is not given; the callers read empty as "no threshold".
  api::Severity threshold;  // parsed --fail-on

  // Registers the four flags on cmd, pointing them at this struct's fields. The struct must
  // therefore outlive the command, which holds it through the options shared_ptr.
  void bind(Command& cmd) {
    auto& f = cmd.Flags();
    f.BoolVar(&wait, "wait", false, "Wait until the scan is COMPLETED or FAILED");
    f.StringVar(&failOn, "fail-on", "",
                "Exit 5 when a finding has this severity or worse (critical, high, medium, low)");
    f.DurationVar(&timeout, "timeout", std::chrono::minutes(10), "Give up waiting after this long (with --wait)");
    f.DurationVar(&interval, "poll-interval", std::chrono::seconds(2),
                  "First pause between polls; it grows up to 15s (with --wait)");
  }

  // Checks run in order and the first failure wins. --timeout and --poll-interval given without
  // --wait are rejected first, so a value of zero or less only reaches the later checks when
  // --wait is set.
  base::Error validate(Command& cmd) {
    if (cmd.Changed("timeout") && !wait) return errs::Usagef("--timeout only applies with --wait");
    if (cmd.Changed("poll-interval") && !wait) return errs::Usagef("--poll-interval only applies with --wait");
    if (timeout <= base::Duration::zero()) {
      return errs::Usagef("--timeout must be greater than zero; a wait with no end would hang a CI job");
    }
    if (interval <= base::Duration::zero()) return errs::Usagef("--poll-interval must be greater than zero");
    if (!failOn.empty()) {
      auto t = parseThreshold(failOn);
      if (!t.ok()) return t.error();
      // --fail-on is parsed only here, so threshold is valid only after validate has returned with
      // no error.
      threshold = *t;
    }
    return {};
  }
};

// Returns the backend and, through scans, the same object seen as a ScanBackend. scans points into
// the returned shared_ptr's object, so the caller must keep that pointer alive while it uses
// *scans. A backend without scan support is a not-supported error.
base::Result<std::shared_ptr<api::Backend>> scanBackend(cmdutil::Factory& f, api::ScanBackend** scans) {
  auto backend = f.Backend();
  if (!backend.ok()) return backend.error();
  *scans = dynamic_cast<api::ScanBackend*>(backend->get());
  if (!*scans) return errs::NotSupportedf("this Tavrin server does not offer vulnerability scans");
  return *backend;
}

// The positional arguments are repo, artifact and version, in that order; ExactArgs(3) guarantees
// all three are there.
api::ArtifactRef refFromArgs(const std::vector<std::string>& args, const std::string& scope) {
  return api::ArtifactRef{args[0], scope, args[1], args[2]};
}

// Every route segment of the version, refused before anything is sent. An
// npm name with its scope would be asked for as one artifact named
// "@acme/hello", which is not the package: the scope goes in --scope.
base::Error checkRef(const api::ArtifactRef& ref) {
  // For example, "@acme/hello" has its slash at index 5, so the error suggests `--scope acme
  // hello`. For "@/x" the slash is at index 1, this test doesn't apply, and the name is left to
  // the segment checks.
  if (ref.Artifact.size() > 1 && ref.Artifact[0] == '@') {
    if (auto slash = ref.Artifact.find('/'); slash != std::string::npos && slash > 1) {
      return errs::Usagef(
          "%q is an npm name with its scope; tav scan takes the scope apart, without the @: --scope %s %s",
          ref.Artifact, ref.Artifact.substr(1, slash - 1), ref.Artifact.substr(slash + 1));
    }
  }
  // Repo, artifact and version are each checked as one path segment. The scope is checked only
  // when it is set.
  for (const std::string* s : {&ref.Repo, &ref.Artifact, &ref.Version}) {
    if (base::Error err = api::CheckSegment(*s)) return err;
  }
  if (!ref.Scope.empty()) return api::CheckSegment(ref.Scope);
  return {};
}

// A name containing ':' is taken as groupId:artifactId and is not looked up. If GetRepo fails or
// the repository isn't Maven, this returns no error, so a failed lookup never blocks the scan
// command. For example, "app" in a Maven repository is refused with the hint com.acme:app.
base::Error requireMavenCoordinates(const base::Context& ctx, api::Backend& backend, const api::ArtifactRef& ref) {
  if (ref.Artifact.find(':') != std::string::npos) return {};
  auto repo = backend.GetRepo(ctx, ref.Repo);
  if (!repo.ok() || repo->Type != api::kRepoTypeMaven) return {};
  return errs::Usagef(
      "%q is not a Maven artifact name: %s is a Maven repository, and Maven artifacts are named groupId:artifactId "
      "(for example com.acme:%s)",
      ref.Artifact, ref.Repo, ref.Artifact);
}

// The id and the server message are both stripped of control characters before they go into the
// error text.
base::Error failedScanError(const std::string& id, const std::string& message) {
  if (message.empty()) {
    return base::Errorf("scan %s FAILED; the server gave no reason. Try 'tav scan trigger' again", clean(id));
  }
  return base::Errorf("scan %s FAILED: %s", clean(id), clean(message));
}

// Uses the overview's counters when the overview names this same scan and it is COMPLETED.
// Otherwise, including when fetching the overview failed, it reads every page of this scan's
// findings and counts them locally.
base::Result<counts> countsOfScan(const base::Context& ctx, api::ScanBackend& scans, const api::ArtifactRef& ref,
                                  const api::Scan& scan) {
  auto overview = scans.ScanOverview(ctx, ref);
  if (overview.ok() && overview->ScanID == scan.ID && overview->Status == "COMPLETED") {
    return countsOfOverview(*overview);
  }
  auto findings = base::Collect(scans.ScanFindings(ctx, ref.Repo, scan.ID, paging::FullPages()));
  if (!findings.ok()) return base::Errorf("counting the findings of scan %s: %w", clean(scan.ID), findings.error());
  return countFindings(*findings);
}

// Polls GetScan until the scan is final, then prints one result row and, when a threshold is set,
// judges the counts. A FAILED scan prints a row without counts and then returns the failure error.
base::Error followScan(cmdutil::Factory& f, const base::Context& ctx, const render::Renderer& r,
                       api::ScanBackend& scans, const api::ArtifactRef& ref, const std::string& id,
                       const waitFlags& w) {
  api::Scan last;
  scanflow::Poller poller = scanflow::NewPoller(w.timeout, w.interval);
  // Each poll returns a Check holding the cleaned status, whether api::Final counts that status as
  // final, and any fetch error. last keeps the newest scan that was read, and that is what the
  // code after Until uses.
  base::Error err = poller.Until(ctx, "scan " + clean(id), [&](const base::Context& c) {
    auto scan = scans.GetScan(c, ref.Repo, id);
    if (!scan.ok()) return scanflow::Check{{}, false, scan.error()};
    last = *scan;
    return scanflow::Check{clean(scan->Status), api::Final(scan->Status), {}};
  });
  if (err) return err;
  (void)f;
  // The FAILED row is printed before the error is returned, so the output still names the scan and
  // its reason.
  if (last.Status == "FAILED") {
    if (base::Error perr =
            render::PrintItem(ctx, r, result{id, "FAILED", last.ErrorMessage, std::nullopt}, resultCols())) {
      return perr;
    }
    return failedScanError(id, last.ErrorMessage);
  }
  auto c = countsOfScan(ctx, scans, ref, last);
  if (!c.ok()) return c.error();
  if (base::Error perr = render::PrintItem(ctx, r, result{id, last.Status, last.ErrorMessage, *c}, resultCols())) {
    return perr;
  }
  // Without --fail-on the command succeeds once the counts are printed, whatever the findings are.
  if (w.threshold.empty()) return {};
  return checkThreshold(clean(id), *c, w.threshold);
}

const char* const kCoordinatesHelp =
    "--scope is the npm scope without its at sign (scoped npm packages only). In a Maven\n"
    "repository the artifact is groupId:artifactId (for example com.acme:app); the server\n"
    "finds nothing for the bare artifactId, so tav refuses it; other formats take the plain\n"
    "package name.\n";

const char* const kWaitHelp =
    "--wait polls until the scan is COMPLETED or FAILED (the server has no status endpoint):\n"
    "first every --poll-interval, then slower, up to 15 seconds; it gives up after --timeout\n"
    "(default 10m) with a timeout error, which is not the threshold error: it exits 1, says\n"
    "nothing about the findings, and the scan keeps running on the server.\n"
    "\n"
    "--fail-on critical|high|medium|low exits 5 when the scan has a finding at or above that\n"
    "severity; UNKNOWN findings never count. A scan that FAILED, or that is not final yet,\n"
    "cannot be judged: that is an error with exit 1, not a pass.\n"
    "\n"
    "Exit codes: 0 passed, 5 threshold reached, 1 timeout or other failure.\n";

// --- trigger --------------------------------------------------------------------

std::unique_ptr<Command> newTrigger(const std::shared_ptr<cmdutil::Factory>& f) {
  // Options for trigger; the wait flags are bound right after --scope.
  struct options {
    std::string scope;
    waitFlags w;
  };
  auto o = std::make_shared<options>();
  auto cmd = std::make_unique<Command>();
  cmd->Use = "trigger <repo> <artifact> <version>";
  cmd->Short = "Start a vulnerability scan of a package version";
  cmd->Long = std::string(
                  "Start a vulnerability scan of one version of a package. The server answers 202 and scans\n"
                  "in the background, naming the scan in its Location header; tav prints that id. A manual\n"
                  "scan runs whatever the repository's automatic scan setting says, but not when scanning\n"
                  "is switched off on the server (code scannerDisabled).\n"
                  "\n"
                  "With a scanner enabled every upload starts a scan on its own, so a trigger right after\n"
                  "`tav push` meets a running scan (HTTP 409, code scanAlreadyRunning); tav then attaches\n"
                  "to that scan instead of failing: with --wait it waits for it and applies --fail-on,\n"
                  "without --wait it prints the running scan's id and status and exits 0, with a note on\n"
                  "stderr.\n"
                  "\n") +
              kCoordinatesHelp + "\n" + kWaitHelp;
  cmd->Example =
      "  tav scan trigger libs lodash 4.17.21\n"
      "  tav scan trigger maven-releases com.acme:app 1.2.0 --wait --fail-on high";
  cmd->Args = cmdutil::ExactArgs(3);
  cmd->Flags().StringVar(&o->scope, "scope", "", "npm scope, without the @");
  o->w.bind(*cmd);
  cmd->Run = [f, o](Command& c, const std::vector<std::string>& args) -> base::Error {
    // validate runs first, so the threshold is parsed before this check tests it. --fail-on
    // without --wait is then refused.
    if (base::Error err = o->w.validate(c)) return err;
    if (!o->w.threshold.empty() && !o->w.wait) {
      return errs::Usagef("--fail-on needs --wait: without it the command returns before the scan has results");
    }
    api::ArtifactRef ref = refFromArgs(args, o->scope);
    if (base::Error err = checkRef(ref)) return err;
    auto r = f->Renderer();
    if (!r.ok()) return r.error();
    api::ScanBackend* scans = nullptr;
    auto backend = scanBackend(*f, &scans);
    if (!backend.ok()) return backend.error();
    // This check needs the backend for GetRepo, so it comes after scanBackend and before anything
    // starts a scan.
    if (base::Error err = requireMavenCoordinates(c.Context(), **backend, ref)) return err;
    auto started = scanflow::StartOrAttach(c.Context(), *scans, ref);
    if (!started.ok()) return started.error();
    auto ios = f->IOStreams();
    // When an existing scan was joined, a note goes to stderr, so stdout holds only the rendered
    // result.
    if (started->Attached) {
      if (base::Error err = ios->ErrOut->Write(base::Sprintf(
              "A scan of this version is already running (an upload starts one when a scanner is enabled); "
              "attaching to scan %s (%s).\n",
              clean(started->ScanID), clean(started->Status)))) {
        return err;
      }
    }
    // Without --wait, the id and status are printed without counts, so every count column shows
    // "-".
    if (!o->w.wait) {
      return render::PrintItem(c.Context(), *r, result{started->ScanID, started->Status, "", std::nullopt},
                               resultCols());
    }
    // The format string depends on whether a scan was joined or newly started; both take the same
    // two arguments.
    std::string line = started->Attached ? "Waiting for scan %s to finish (timeout %s).\n"
                                         : "Scan %s started; waiting for it to finish (timeout %s).\n";
    if (base::Error err =
            ios->ErrOut->Write(base::Sprintf(line, clean(started->ScanID), base::FormatDuration(o->w.timeout)))) {
      return err;
    }
    return followScan(*f, c.Context(), *r, *scans, ref, started->ScanID, o->w);
  };
  return cmd;
}

// --- show -----------------------------------------------------------------------

// The trigger command that starts a scan of ref, for messages.
std::string triggerCommand(const api::ArtifactRef& ref) {
  // Rebuilds the trigger command line for hint messages, appending --scope only when it is set.
  // The whole line is cleaned once.
  std::string cmd = base::Sprintf("tav scan trigger %s %s %s", ref.Repo, ref.Artifact, ref.Version);
  if (!ref.Scope.empty()) cmd += " --scope " + ref.Scope;
  return clean(cmd);
}

// With --wait, polls the overview until there is no scan at all (empty ScanID) or the newest scan
// is final; without --wait it reads the overview once. It always prints the overview, then judges
// it only when --fail-on is set.
base::Error showOverview(const base::Context& ctx, cmdutil::Factory& f, const render::Renderer& r,
                         api::ScanBackend& scans, const api::ArtifactRef& ref, const waitFlags& w) {
  api::ScanOverview overview;
  if (w.wait) {
    scanflow::Poller poller = scanflow::NewPoller(w.timeout, w.interval);
    base::Error err =
        poller.Until(ctx, "the newest scan of " + ref.Artifact + " " + ref.Version, [&](const base::Context& c) {
          auto got = scans.ScanOverview(c, ref);
          if (!got.ok()) return scanflow::Check{{}, false, got.error()};
          overview = *got;
          // A version that was never scanned has nothing to wait for.
          return scanflow::Check{clean(got->Status), got->ScanID.empty() || api::Final(got->Status), {}};
        });
    if (err) return err;
  } else {
    auto got = scans.ScanOverview(ctx, ref);
    if (!got.ok()) return got.error();
    overview = *got;
  }
  // The overview is printed before any judgement, so it appears even when an error follows.
  if (base::Error err = render::PrintItem(ctx, r, overview, overviewCols())) return err;
  // No scan has ever run. With --fail-on this is an error. With only --wait, a note goes to stderr
  // and the result of that write is returned. With neither, the code falls through and succeeds.
  if (overview.ScanID.empty()) {
    std::string what = base::Sprintf("scan has run for %s %s in the repository %q", clean(ref.Artifact),
                                     clean(ref.Version), clean(ref.Repo));
    if (!w.threshold.empty()) {
      return base::Errorf("no %s, so --fail-on has nothing to judge; start one with '%s'", what, triggerCommand(ref));
    }
    if (w.wait) {
      return f.IOStreams()->ErrOut->Write(
          base::Sprintf("No %s, so there is nothing to wait for; start one with '%s'.\n", what, triggerCommand(ref)));
    }
  }
  if (w.threshold.empty()) return {};
  // A FAILED newest scan can't be judged and returns the failure error. A status that is neither
  // FAILED nor COMPLETED, such as a running scan shown without --wait, gets the "add --wait" error
  // below.
  if (overview.Status == "FAILED") return failedScanError(overview.ScanID, overview.ErrorMessage);
  if (overview.Status == "COMPLETED") {
    return checkThreshold(clean(overview.ScanID), countsOfOverview(overview), w.threshold);
  }
  return base::Errorf("the newest scan %s is %s, so --fail-on cannot judge it yet; add --wait", clean(overview.ScanID),
                      clean(overview.Status));
}

std::unique_ptr<Command> newShow(const std::shared_ptr<cmdutil::Factory>& f) {
  // Options for show; the wait flags are bound last.
  struct options {
    std::string scope;
    bool history = false;
    std::string scan;
    bool findings = false;
    std::string sort;
    int64_t limit = 0;
    waitFlags w;
  };
  auto o = std::make_shared<options>();
  auto cmd = std::make_unique<Command>();
  cmd->Use = "show <repo> <artifact> <version>";
  cmd->Short = "Show the scan results of a package version";
  cmd->Long = std::string(
                  "Without flags, print the overview: the status of the newest scan and the number of\n"
                  "findings per severity of the newest COMPLETED scan (the counters keep their last known\n"
                  "values while a rescan runs).\n"
                  "\n"
                  "  --history        the scan history of the version, newest first\n"
                  "  --scan <id>      one scan; with --findings the findings of that scan\n"
                  "  --findings       the findings of the newest scan, or of --scan\n"
                  "  --sort <p,dir>   sort the findings, for example severity,desc, cvssScore,desc or\n"
                  "                   cveId,asc (Tavrin Cloud sends no cvssScore)\n"
                  "  --limit <n>      stop after n rows, 0 means all\n"
                  "\n") +
              kCoordinatesHelp + "\n" + kWaitHelp +
              "\n"
              "--wait and --fail-on apply to the overview only. Here --wait polls the overview of the\n"
              "version and waits for the newest scan, whichever started it; if the newest scan is an old\n"
              "COMPLETED one, --wait returns at once with its counters, so in CI `tav scan trigger --wait`\n"
              "judges the scan one started.";
  cmd->Example =
      "  tav scan show libs lodash 4.17.21\n"
      "  tav scan show libs lodash 4.17.21 --findings --sort severity,desc --limit 20\n"
      "  tav scan show libs lodash 4.17.21 --wait --fail-on critical";
  cmd->Args = cmdutil::ExactArgs(3);
  auto& fl = cmd->Flags();
  fl.StringVar(&o->scope, "scope", "", "npm scope, without the @");
  fl.BoolVar(&o->history, "history", false, "List the scan history of the version");
  fl.StringVar(&o->scan, "scan", "", "Show this scan instead of the overview");
  fl.BoolVar(&o->findings, "findings", false, "List the findings of the newest scan (or of --scan)");
  fl.StringVar(&o->sort, "sort", "", "Sort the findings by property,asc|desc (cveId, severity, cvssScore, ...)");
  fl.Int64Var(&o->limit, "limit", 0, "Stop after this many rows (0 means all)");
  o->w.bind(*cmd);
  cmd->Run = [f, o](Command& c, const std::vector<std::string>& args) -> base::Error {
    if (base::Error err = o->w.validate(c)) return err;
    // mode is true when any flag other than the overview's is given: --history, --findings or
    // --scan.
    bool mode = o->history || o->findings || !o->scan.empty();
    if (mode && (o->w.wait || !o->w.threshold.empty())) {
      return errs::Usagef("--wait and --fail-on apply to the overview only; drop --history, --scan and --findings");
    }
    if (o->history && (o->findings || !o->scan.empty())) {
      return errs::Usagef("--history cannot be combined with --scan or --findings");
    }
    // --sort is refused unless --findings is set, so --history is paged only by --limit.
    if (!o->sort.empty() && !o->findings) return errs::Usagef("--sort applies to --findings only");
    api::ArtifactRef ref = refFromArgs(args, o->scope);
    if (base::Error err = checkRef(ref)) return err;
    if (!o->scan.empty()) {
      if (base::Error err = api::CheckSegment(o->scan)) return err;
    }
    // --limit and --sort are checked together; the same params serve both --history and
    // --findings.
    auto params = paging::CheckedFullPages(o->limit, o->sort);
    if (!params.ok()) return params.error();
    auto r = f->Renderer();
    if (!r.ok()) return r.error();
    api::ScanBackend* scans = nullptr;
    auto backend = scanBackend(*f, &scans);
    if (!backend.ok()) return backend.error();
    const base::Context& ctx = c.Context();
    // With --scan the Maven check is skipped: GetScan and ScanFindings take only the repository
    // and the scan id, not the artifact name.
    if (o->scan.empty()) {
      if (base::Error err = requireMavenCoordinates(ctx, **backend, ref)) return err;
    }
    // The order of the branches decides the mode: history, then a single scan without --findings,
    // then findings, and the overview last.
    if (o->history) {
      auto rows = base::Collect(scans->ListScans(ctx, ref, *params));
      if (!rows.ok()) return rows.error();
      return render::Print(ctx, *r, *rows, scanCols());
    }
    if (!o->scan.empty() && !o->findings) {
      auto scan = scans->GetScan(ctx, ref.Repo, o->scan);
      if (!scan.ok()) return scan.error();
      return render::PrintItem(ctx, *r, *scan, scanCols());
    }
    if (o->findings) {
      std::string id = o->scan;
      // Without --scan, the findings belong to the overview's newest scan, which may still be
      // running.
      if (id.empty()) {
        auto overview = scans->ScanOverview(ctx, ref);
        if (!overview.ok()) return overview.error();
        if (overview->ScanID.empty()) {
          return base::Errorf(
              "%s %s in the repository %q has not been scanned yet, so it has no findings; start a "
              "scan with 'tav scan trigger'",
              ref.Artifact, ref.Version, ref.Repo);
        }
        id = overview->ScanID;
      }
      auto rows = base::Collect(scans->ScanFindings(ctx, ref.Repo, id, *params));
      if (!rows.ok()) return rows.error();
      return render::Print(ctx, *r, *rows, findingCols());
    }
    return showOverview(ctx, *f, *r, *scans, ref, o->w);
  };
  return cmd;
}

// --- list -----------------------------------------------------------------------

std::unique_ptr<Command> newList(const std::shared_ptr<cmdutil::Factory>& f) {
  // Options for list; none are required, and with none set every scan is listed.
  struct options {
    std::string severity;
    std::string type;
    std::string repo;
    std::string sort;
    int64_t limit = 0;
  };
  auto o = std::make_shared<options>();
  auto cmd = std::make_unique<Command>();
  cmd->Use = "list";
  cmd->Short = "List the vulnerability scans of every repository (administrators)";
  cmd->Long =
      "List the scans across all repositories, newest first (GET /api/security/scans).\n"
      "\n"
      "On Tavrin OS this route is for administrators only; anyone else gets a permission error\n"
      "(HTTP 403, exit 1) and nothing is listed. To read the scans of one version use\n"
      "`tav scan show`.\n"
      "\n"
      "--severity keeps the scans whose highest severity is that one, --type one format (" +
      api::RepoTypeNamesWrapped(1) +
      "), --repo the repositories whose name\n"
      "contains the text (without regard to case); --sort is createdAt,asc or createdAt,desc\n"
      "(Tavrin OS).";
  cmd->Args = cmdutil::NoArgs();
  auto& fl = cmd->Flags();
  fl.StringVar(&o->severity, "severity", "", "Only scans whose highest severity is this one");
  fl.StringVar(&o->type, "type", "", "Only repositories of this format");
  fl.StringVar(&o->repo, "repo", "", "Only repositories whose name contains this text");
  fl.StringVar(&o->sort, "sort", "", "Sort by createdAt,asc|desc");
  fl.Int64Var(&o->limit, "limit", 0, "Stop after this many scans (0 means all)");
  cmd->Run = [f, o](Command& c, const std::vector<std::string>&) -> base::Error {
    api::ScanFilter filter;
    // --severity and --type are parsed only when given. The repo filter is passed unchanged, even
    // when empty.
    if (!o->severity.empty()) {
      auto s = parseSeverity(o->severity);
      if (!s.ok()) return s.error();
      filter.Severity = *s;
    }
    if (!o->type.empty()) {
      auto t = parseListType(o->type);
      if (!t.ok()) return t.error();
      filter.Type = *t;
    }
    filter.RepoName = o->repo;
    auto params = paging::CheckedFullPages(o->limit, o->sort);
    if (!params.ok()) return params.error();
    auto r = f->Renderer();
    if (!r.ok()) return r.error();
    api::ScanBackend* scans = nullptr;
    auto backend = scanBackend(*f, &scans);
    if (!backend.ok()) return backend.error();
    auto rows = base::Collect(scans->ListAllScans(c.Context(), filter, *params));
    // A 403 gets the administrator explanation, wrapped with %w. Every other error goes through
    // WithSessionOnlyHint, which points to `tav scan show`.
    if (!rows.ok()) {
      base::Error err = rows.error();
      auto api_err = errs::AsAPIError(err);
      if (api_err && api_err->Status == 403) {
        return base::Errorf(
            "listing the scans of every repository needs an administrator of the Tavrin server, and this credential "
            "is not one (use 'tav scan show' for one package version): %w",
            err);
      }
      return errs::WithSessionOnlyHint(err, "`tav scan list`",
                                       "`tav scan show` for one package version works with a "
                                       "token.");
    }
    return render::Print(c.Context(), *r, *rows, scanCols());
  };
  return cmd;
}

}  // namespace

// The scan group has three subcommands: trigger, show and list, added in that order.
std::unique_ptr<Command> New(const std::shared_ptr<cmdutil::Factory>& factory) {
  std::vector<std::unique_ptr<Command>> subs;
  subs.push_back(newTrigger(factory));
  subs.push_back(newShow(factory));
  subs.push_back(newList(factory));
  return cmdutil::Group("scan", "Trigger vulnerability scans and read their results", std::move(subs));
}

}  // namespace tav::scancmd
