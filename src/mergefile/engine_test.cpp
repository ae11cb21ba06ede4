/*
 * Tests for the engine that applies a list of mutations to a config file on disk through
 * `Applier::Apply`, and for `Preview`. Each test builds an `Env`, which provides a fresh temporary
 * directory, a hookable real file system, a fixed clock and captured output and error streams.
 * Those pieces let the tests check exact messages, backup names, file modes and directory
 * listings. The tests cover refusals made before any read, new files and directories, symlinks,
 * backups, the write prompt and its answers, dry runs and printing, redaction, and files changed
 * by another writer mid-edit. They also check that a driver's reading of its own output agrees
 * with a fresh reading.
 */
#include "mergefile/engine.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/io.h"
#include "base/strings.h"
#include "errs/errs.h"
#include "iostreams/iostreams.h"
#include "selector/selector.h"
#include "testutil/hookinput.h"
#include "testutil/tempdir.h"

namespace tav::mergefile {
namespace {

namespace fs = std::filesystem;

// The real file system, with hooks to make one call fail or to change a file
// at a chosen moment.
class HookFS : public FileSystem {
 public:
  // Every override forwards to this real file system; only `Rename` and `CreateExclusive` can be
  // intercepted first.
  std::shared_ptr<FileSystem> os = NewOSFileSystem();
  // When set and it returns an error, `Rename` fails with that error and the real rename never
  // runs; a null error lets the call through.
  std::function<base::Error(const std::string&, const std::string&)> on_rename;
  // Same contract as `on_rename`, for exclusive creation; `TooManyBackups` uses it to make every
  // candidate backup name look taken.
  std::function<base::Error(const std::string&)> on_create_exclusive;
  // Names of the temp files created, so a test can check afterwards that a failed write removed
  // its temp file.
  std::vector<std::string> temps;

  base::Result<std::unique_ptr<File>> CreateExclusive(const std::string& path, uint32_t mode) override {
    if (on_create_exclusive) {
      if (base::Error err = on_create_exclusive(path)) return err;
    }
    return os->CreateExclusive(path, mode);
  }
  base::Result<std::unique_ptr<File>> CreateTemp(const std::string& dir, const std::string& pattern) override {
    auto f = os->CreateTemp(dir, pattern);
    // Only successful creations are recorded, so a count of one means exactly one temp file
    // existed.
    if (f.ok()) temps.push_back((*f)->Name());
    return f;
  }
  base::Result<std::string> EvalSymlinks(const std::string& p) override { return os->EvalSymlinks(p); }
  base::Result<FileInfo> Lstat(const std::string& p) override { return os->Lstat(p); }
  base::Error MkdirAll(const std::string& p, uint32_t m) override { return os->MkdirAll(p, m); }
  base::Result<std::string> ReadFile(const std::string& p) override { return os->ReadFile(p); }
  base::Error Remove(const std::string& p) override { return os->Remove(p); }
  base::Error Rename(const std::string& a, const std::string& b) override {
    if (on_rename) {
      if (base::Error err = on_rename(a, b)) return err;
    }
    return os->Rename(a, b);
  }
  base::Result<FileInfo> Stat(const std::string& p) override { return os->Stat(p); }
  base::Error SyncDir(const std::string& p) override { return os->SyncDir(p); }
};

// Standard input holding text, buffered as the program's is.
std::shared_ptr<iostreams::Input> InputOf(std::string text) {
  // Only the input of the test streams is kept, so answers go through the same line buffering as
  // real standard input.
  return iostreams::IOStreams::Test(std::move(text)).ios->In;
}

// One test's world; a test that needs empty captured output for a second run builds another `Env`,
// while files written in the first one stay on disk.
struct Env {
  testutil::TempDir dir;
  std::shared_ptr<HookFS> fs = std::make_shared<HookFS>();
  // The engine's clock returns this fixed time, which keeps backup names predictable and makes two
  // runs fall within the same second.
  base::Time now = base::Time::Date(2026, 12, 13, 20, 15, 30);
  std::shared_ptr<base::StringWriter> out = std::make_shared<base::StringWriter>();
  std::shared_ptr<base::StringWriter> err = std::make_shared<base::StringWriter>();
  Streams streams;

  Env() {
    streams.Out = out;
    streams.ErrOut = err;
    streams.In = InputOf("");
    // Prompting is on by default, so runs with `yes=false` ask the question unless a test turns it
    // off.
    streams.CanPrompt = true;
  }
  // Replaces standard input, so the next run reads this text as the answer to the write question.
  void Answer(std::string text) { streams.In = InputOf(std::move(text)); }
  Applier applier() {
    // The clock lambda captures this `Env`, so the `Env` must outlive the `Applier`; a new
    // `Applier` per call picks up any hooks or clock set since the last one.
    return Applier(
        fs, [this] { return now; }, Drivers());
  }
  std::pair<Result, base::Error> Run(const std::string& path, const std::string& format,
                                     const std::vector<Mutation>& muts, bool yes = true, bool dry_run = false,
                                     bool print = false) {
    // `Apply` takes `dry_run`, `print`, `yes` in that order, while `Run` takes `yes` first so that
    // most tests can leave the rest defaulted.
    return applier().Apply(base::Context::Background(), streams, dry_run, print, yes, path, format, muts);
  }
  std::string Read(const std::string& path) const {
    std::ifstream in(path, std::ios::binary);
    // Reads raw bytes; a file that cannot be opened reads as an empty string.
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  void Write(const std::string& path, const std::string& content, fs::perms mode = fs::perms(0644)) const {
    // Permissions are set after the content is written, so a read-only file such as 0444 can still
    // be given content first.
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << content;
    fs::permissions(path, mode);
  }
  std::vector<std::string> Listing() const {
    std::vector<std::string> names;
    // Collects base names from the whole tree, so any stray backup or temp file anywhere under the
    // directory changes the listing.
    for (const auto& e : fs::recursive_directory_iterator(dir.path())) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
};

unsigned ModeOf(const std::string& p) {
  struct stat st;
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  // The mask keeps the permission bits (including setuid, setgid and sticky) and drops the
  // file-type bits; `EXPECT` is used because `ASSERT` cannot return from a function that yields a
  // value.
  return st.st_mode & 07777;
}

const std::vector<Mutation> kSetToken = {Set({Node("//r/:_authToken")}, "tok-secret-1")};

TEST(EngineTest, RefusesBeforeReading) {
  Env e;
  auto [r1, err1] = e.Run("rel/.npmrc", "npmrc", kSetToken);
  EXPECT_EQ(err1.Message(), "editing rel/.npmrc: the path must be absolute");
  auto [r2, err2] = e.Run("/x/.npmrc", "ini2", kSetToken);
  EXPECT_EQ(err2.Message(), "editing /x/.npmrc: no driver for format \"ini2\"");
  auto [r3, err3] = e.Run("/x/.npmrc", "npmrc", {Append({Node("a")}, "")});
  EXPECT_EQ(err3.Message(), "editing /x/.npmrc: mutation 1 (append a): append needs a value");
  // The context is cancelled before `Apply` runs, and the path is a valid absolute one, so only
  // the cancellation can stop the edit.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  auto [r4, err4] = e.applier().Apply(ctx, e.streams, false, false, true, e.dir.Join("f"), "npmrc", kSetToken);
  EXPECT_TRUE(base::Is(err4, base::ErrCanceled));
  // None of the four refusals may print a diff or a status line.
  EXPECT_EQ(e.out->str() + e.err->str(), "");
}

TEST(EngineTest, NewFileInMissingDirectories) {
  Env e;
  std::string path = e.dir.Join("a/b/.npmrc");
  auto [res, err] = e.Run(path, "npmrc", kSetToken);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_TRUE(res.Changed);
  EXPECT_TRUE(res.Written);
  EXPECT_EQ(res.Backup, "");
  EXPECT_EQ(res.Target, path);
  // A new file is diffed against `/dev/null` with an empty old range: -0,0 against +1,1 for one
  // added line.
  EXPECT_EQ(e.out->str(), "--- /dev/null\n+++ " + path + "\n@@ -0,0 +1,1 @@\n+//r/:_authToken=tok-secret-1\n");
  EXPECT_EQ(e.err->str(), "Wrote " + path + "\n");
  EXPECT_EQ(e.Read(path), "//r/:_authToken=tok-secret-1\n");
  // A newly created file gets 0600 and each directory created for it gets 0700, whatever the
  // process umask allows for the parent.
  EXPECT_EQ(ModeOf(path), 0600u);
  EXPECT_EQ(ModeOf(e.dir.Join("a")), 0700u);
  EXPECT_EQ(ModeOf(e.dir.Join("a/b")), 0700u);

  // The second run changes nothing.
  Env again;
  auto [res2, err2] = again.Run(path, "npmrc", kSetToken);
  ASSERT_FALSE(err2);
  EXPECT_FALSE(res2.Changed);
  EXPECT_EQ(again.out->str(), "");
  EXPECT_EQ(again.err->str(), path + " is already up to date\n");
}

TEST(EngineTest, ParentIsAFile) {
  Env e;
  e.Write(e.dir.Join("file"), "x");
  std::string path = e.dir.Join("file/.npmrc");
  auto [res, err] = e.Run(path, "npmrc", kSetToken);
  // The message names the regular file that blocks the directory, not only the requested path.
  EXPECT_EQ(err.Message(), e.dir.Join("file") + " is not a directory; cannot create " + path);
}

TEST(EngineTest, SymlinkEditsItsTargetAndStaysALink) {
  Env e;
  std::string target = e.dir.Join("real/npmrc");
  e.Write(target, "registry=https://r/\n");
  std::string link = e.dir.Join("home/.npmrc");
  fs::create_directories(e.dir.Join("home"));
  fs::create_symlink(target, link);
  auto [res, err] = e.Run(link, "npmrc", kSetToken);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(res.Target, target);
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(e.Read(target), "registry=https://r/\n//r/:_authToken=tok-secret-1\n");
  // The backup sits beside the link's target rather than beside the link, and its suffix comes
  // from the fixed clock.
  std::string backup = target + ".tav-backup-20261213T201530Z";
  EXPECT_EQ(res.Backup, backup);
  EXPECT_EQ(e.Read(backup), "registry=https://r/\n");
  EXPECT_EQ(ModeOf(backup), 0600u);
  // Standard error holds the symlink notice, the write and the backup line in that order; the
  // restore command single-quotes both paths.
  EXPECT_EQ(e.err->str(), link + " is a symlink; editing its target " + target + "\nWrote " + target +
                              "\nBackup: " + backup + " (restore it with: cp '" + backup + "' '" + target + "')\n");
  // Only the first diff header line is checked; it names the resolved target.
  EXPECT_EQ(e.out->str().substr(0, e.out->str().find('\n')), "--- " + target);
}

TEST(EngineTest, RefusedFiles) {
  Env e;
  std::string dangling = e.dir.Join(".npmrc");
  // The link points to a name that does not exist, so it cannot be resolved.
  fs::create_symlink(e.dir.Join("nowhere"), dangling);
  auto [r1, err1] = e.Run(dangling, "npmrc", kSetToken);
  EXPECT_TRUE(base::HasPrefix(err1.Message(), dangling + " is a symlink that cannot be resolved (")) << err1.Message();
  EXPECT_TRUE(base::HasSuffix(err1.Message(), "); fix or remove the link and run again"));

  std::string ro = e.dir.Join("ro");
  // The mode is set after writing, so the file has content and is not writable by its owner.
  e.Write(ro, "a=1\n", fs::perms(0444));
  auto [r2, err2] = e.Run(ro, "npmrc", kSetToken);
  EXPECT_EQ(err2.Message(), ro + " is read-only; make it writable (chmod u+w) to let tav edit it");

  // The temporary directory itself is given as the file to edit.
  auto [r3, err3] = e.Run(e.dir.path(), "npmrc", kSetToken);
  EXPECT_EQ(err3.Message(), e.dir.path() + " is not a regular file; refusing to edit it");
  // The three refusals print nothing, and the read-only file keeps its content.
  EXPECT_EQ(e.out->str() + e.err->str(), "");
  EXPECT_EQ(e.Read(ro), "a=1\n");
}

TEST(EngineTest, EmptyExistingFileIsBackedUp) {
  Env e;
  std::string path = e.dir.Join("config.toml");
  // The existing file is empty, unlike a missing one, so the diff names the path instead of
  // `/dev/null` and a backup is still made.
  e.Write(path, "");
  auto [res, err] = e.Run(path, "toml", {Set({Node("a")}, "b")});
  ASSERT_FALSE(err);
  EXPECT_EQ(e.out->str(), "--- " + path + "\n+++ " + path + "\n@@ -0,0 +1,1 @@\n+a = \"b\"\n");
  EXPECT_EQ(e.Read(res.Backup), "");
  EXPECT_FALSE(res.Backup.empty());
}

TEST(EngineTest, PrintAndDryRunWriteNothing) {
  Env e;
  std::string path = e.dir.Join(".npmrc");
  e.Write(path, "a=1\n");
  // Replaces each occurrence of the token; 12 is its length, and the replacement does not contain
  // the token, so the loop ends.
  e.streams.Redact = [](std::string_view t) {
    std::string s(t);
    for (std::size_t at; (at = s.find("tok-secret-1")) != std::string::npos;) s.replace(at, 12, "[REDACTED]");
    return s;
  };
  // With `print`, the whole new content goes to standard output in place of the diff, redacted.
  auto [r1, err1] = e.Run(path, "npmrc", kSetToken, /*yes=*/false, /*dry_run=*/true, /*print=*/true);
  ASSERT_FALSE(err1);
  EXPECT_EQ(e.out->str(), "a=1\n//r/:_authToken=[REDACTED]\n");
  EXPECT_FALSE(r1.Written);
  Env d;
  d.streams.Redact = e.streams.Redact;
  // Prompting is off and `yes` is false, yet the dry run succeeds: it shows the diff and asks
  // nothing.
  d.streams.CanPrompt = false;
  auto [r2, err2] = d.Run(path, "npmrc", kSetToken, /*yes=*/false, /*dry_run=*/true);
  ASSERT_FALSE(err2);
  EXPECT_EQ(d.out->str(), "--- " + path + "\n+++ " + path + "\n@@ -1,1 +1,2 @@\n a=1\n+//r/:_authToken=[REDACTED]\n");
  EXPECT_EQ(d.err->str(), "");
  EXPECT_EQ(e.Read(path), "a=1\n");
  // Neither dry run left a backup or temp file beside the file.
  EXPECT_EQ(e.Listing(), std::vector<std::string>{".npmrc"});

  // print of an unchanged file prints nothing to standard output.
  Env u;
  // Positional flags are `yes=false`, `dry_run=false`, `print=true`; setting `a` to its current
  // value 1 changes nothing, so nothing is printed and no question is asked.
  auto [r3, err3] = u.Run(path, "npmrc", {Set({Node("a")}, "1")}, false, false, true);
  ASSERT_FALSE(err3);
  EXPECT_EQ(u.out->str(), "");
  EXPECT_EQ(u.err->str(), path + " is already up to date\n");
}

// The diff is shown first, then the run fails as a usage error instead of writing without consent.
TEST(EngineTest, NoTerminalIsAUsageErrorAfterTheDiff) {
  Env e;
  e.streams.CanPrompt = false;
  std::string path = e.dir.Join(".npmrc");
  auto [res, err] = e.Run(path, "npmrc", kSetToken, /*yes=*/false);
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::IsKind<errs::UsageError>(err));
  EXPECT_EQ(err.Message(), "confirmation to write " + path +
                               " is required but prompting is disabled (--no-input or stdin is not a terminal); pass "
                               "--yes");
  EXPECT_FALSE(e.out->str().empty());
  EXPECT_FALSE(fs::exists(path));
}

TEST(EngineTest, Answers) {
  struct Row {
    std::string input;
    bool yes;
  };
  // Y, yes and YES are accepted with surrounding blanks and without a line end. An empty line, no
  // input, other words and a `y` after 70 leading spaces all count as no.
  std::vector<Row> rows = {{"Y\n", true}, {"  yes \n", true}, {"YES", true},     {"\n", false},
                           {"", false},   {"no\n", false},    {"yess\n", false}, {std::string(70, ' ') + "y\n", false}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.input);
    Env e;
    std::string path = e.dir.Join(".npmrc");
    e.Answer(r.input);
    auto [res, err] = e.Run(path, "npmrc", kSetToken, /*yes=*/false);
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(res.Written, r.yes);
    EXPECT_EQ(fs::exists(path), r.yes);
    std::string q = "Write these changes to " + path + "? [y/N] ";
    // The question is followed on standard error by either the write line or the "not changed"
    // line.
    EXPECT_EQ(e.err->str(), q + (r.yes ? "Wrote " + path + "\n" : path + " was not changed\n"));
  }
}

TEST(EngineTest, AnswerReadsNoFurtherThanItsLine) {
  Env e;
  auto in = InputOf("y\nnext answer\n");
  e.streams.In = in;
  auto [res, err] = e.Run(e.dir.Join(".npmrc"), "npmrc", kSetToken, /*yes=*/false);
  ASSERT_FALSE(err);
  // The engine read only the answer's line, so the next line is still there for the next reader,
  // line end included.
  auto next = in->ReadLine();
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(*next, "next answer\n");
}

// An input whose read of a line starts by running a function (the interrupt
// arriving while the question waits), then waits until it is let go before
// it gives its answer "y"; at most ten seconds.
class GateInput : public iostreams::Input {
 public:
  // `on_read` runs on the first `ReadLine` only.
  explicit GateInput(std::function<void()> on_read) : on_read_(std::move(on_read)) {}
  // Only `ReadLine` gives an answer; a plain read reports end of input at once.
  base::Result<std::size_t> Read(char*, std::size_t) override { return base::ErrEOF; }
  base::Result<std::string> ReadLine(std::size_t) override {
    // `std::exchange` clears the function before calling it, so later reads do not cancel again,
    // and the call comes before the wait.
    if (on_read_) std::exchange(on_read_, nullptr)();
    std::unique_lock<std::mutex> lock(mu_);
    // The predicate guards against spurious wakeups; after ten seconds the read goes ahead and
    // answers "y" even if `Open` was never called.
    cv_.wait_for(lock, std::chrono::seconds(10), [this] { return open_; });
    return std::string("y\n");
  }
  // -1 tells callers that this input has no file descriptor.
  int Fd() const override { return -1; }
  // Lets a blocked `ReadLine` return its answer.
  void Open() {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::function<void()> on_read_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// The interrupt at the question ends the edit at once with the cancellation:
// nothing is written or backed up, the answer typed with it or after it is
// not taken, and nothing but a line end follows the question.
TEST(EngineTest, AnInterruptAtTheQuestionEndsTheEdit) {
  struct Row {
    std::string what;
    std::optional<std::string> before;  // the file's content; none: absent
  };
  const std::vector<Row> rows = {{"new file", std::nullopt}, {"existing file", "color=false\n"}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    Env e;
    std::string path = e.dir.Join(".npmrc");
    if (r.before) e.Write(path, *r.before);
    auto listing = e.Listing();
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    // The cancel function is copied into the hook, so the first read of the answer cancels the
    // context.
    auto in = std::make_shared<GateInput>([cancel = cancel] { cancel(); });
    e.streams.In = in;
    // `Open` is called only after `Apply` returns. For the test to pass, `Apply` must end on the
    // cancellation while the read is still blocked, not after the answer "y".
    auto [res, err] = e.applier().Apply(ctx, e.streams, false, false, false, path, "npmrc", kSetToken);
    in->Open();
    // The cancellation surfaces as `selector::ErrCancelled`, not the `base::ErrCanceled` seen when
    // the context is cancelled before the run.
    EXPECT_TRUE(base::Is(err, selector::ErrCancelled)) << err.Message();
    EXPECT_TRUE(res.Changed);
    EXPECT_FALSE(res.Written);
    EXPECT_EQ(res.Backup, "");
    // Only a line end follows the question: no status line such as "not changed".
    EXPECT_EQ(e.err->str(), "Write these changes to " + path + "? [y/N] \n");
    EXPECT_EQ(e.Listing(), listing);
    if (r.before) {
      EXPECT_EQ(e.Read(path), *r.before);
    } else {
      EXPECT_FALSE(fs::exists(path));
    }
  }
}

TEST(EngineTest, FileChangedBeforeTheWrite) {
  Env e;
  std::string path = e.dir.Join(".npmrc");
  e.Write(path, "a=1\n");
  // The input's hook writes other content to the file while the question is being answered, after
  // the engine has read it.
  e.streams.In = std::make_shared<testutil::HookInput>("y\n", [&] { e.Write(path, "a=2\n"); });
  auto [res, err] = e.Run(path, "npmrc", kSetToken, /*yes=*/false);
  EXPECT_EQ(err.Message(), path + " changed while tav was editing it; nothing was written, run again");
  // The other writer's content survives, and no backup or temp file is left behind.
  EXPECT_EQ(e.Read(path), "a=2\n");
  EXPECT_EQ(e.Listing(), std::vector<std::string>{".npmrc"});
}

TEST(EngineTest, FileAppearedBeforeTheWrite) {
  Env e;
  std::string path = e.dir.Join(".npmrc");
  e.streams.In = std::make_shared<testutil::HookInput>("y\n", [&] { e.Write(path, "a=2\n"); });
  auto [res, err] = e.Run(path, "npmrc", kSetToken, /*yes=*/false);
  EXPECT_EQ(err.Message(), path + " appeared while tav was editing it; nothing was written, run again");
  // A file created during the question is treated like a change and is not overwritten.
  EXPECT_EQ(e.Read(path), "a=2\n");
}

TEST(EngineTest, BackupsWithinOneSecondAndModes) {
  Env e;
  std::string path = e.dir.Join("settings.xml");
  // Starts at 0644; after the edits the file is 0600.
  e.Write(path, "<settings/>\n", fs::perms(0644));
  auto [r1, err1] = e.Run(path, "xml", {Set({Node("settings"), Node("a")}, "1")});
  ASSERT_FALSE(err1) << err1.Message();
  auto [r2, err2] = e.Run(path, "xml", {Set({Node("settings"), Node("a")}, "2")});
  ASSERT_FALSE(err2) << err2.Message();
  std::string base = path + ".tav-backup-20261213T201530Z";
  EXPECT_EQ(r1.Backup, base);
  // Both runs fall in the same clock second, so the second backup takes the next free name with
  // the suffix -001.
  EXPECT_EQ(r2.Backup, base + "-001");
  EXPECT_EQ(e.Read(base), "<settings/>\n");
  // The second backup holds the first run's result, not the original.
  EXPECT_EQ(e.Read(base + "-001"), "<settings>\n  <a>1</a>\n</settings>\n");
  EXPECT_EQ(e.Read(path), "<settings>\n  <a>2</a>\n</settings>\n");
  EXPECT_EQ(ModeOf(path), 0600u);
}

TEST(EngineTest, TooManyBackups) {
  Env e;
  std::string path = e.dir.Join(".npmrc");
  e.Write(path, "a=1\n");
  // Every exclusive creation reports that the name exists, so every candidate backup name looks
  // taken until the engine gives up.
  e.fs->on_create_exclusive = [](const std::string&) { return ErrExist; };
  auto [res, err] = e.Run(path, "npmrc", kSetToken);
  // The message names the backup pattern with `*`, since each numbered variant was tried.
  EXPECT_EQ(err.Message(), "backing up " + path + ": too many backups named " + path +
                               ".tav-backup-20261213T201530Z*; remove old ones");
  EXPECT_EQ(e.Read(path), "a=1\n");
}

TEST(EngineTest, FailureAfterTheBackupNamesIt) {
  Env e;
  std::string path = e.dir.Join(".npmrc");
  e.Write(path, "a=1\n");
  // Every rename fails, including the final replacement of the file by the temp file.
  e.fs->on_rename = [](const std::string&, const std::string&) { return base::Error::New("disk on fire"); };
  auto [res, err] = e.Run(path, "npmrc", kSetToken);
  std::string backup = path + ".tav-backup-20261213T201530Z";
  // The backup was already made, so the error names it as the place where the original content is
  // kept.
  EXPECT_EQ(err.Message(), "writing " + path + ": disk on fire; the backup " + backup + " holds the original content");
  EXPECT_EQ(res.Backup, backup);
  EXPECT_FALSE(res.Written);
  EXPECT_EQ(e.Read(path), "a=1\n");
  // Exactly one temp file was made, and the failed write removed it.
  ASSERT_EQ(e.fs->temps.size(), 1u);
  EXPECT_FALSE(fs::exists(e.fs->temps[0]));
}

TEST(EngineTest, RenderErrorsNameTheTarget) {
  Env e;
  std::string path = e.dir.Join("c.json");
  e.Write(path, "{\"a\": 1}");
  // The existing value is a number, so setting it to a string is refused.
  auto [res, err] = e.Run(path, "json", {Set({Node("a")}, "x")});
  EXPECT_EQ(err.Message(), "editing " + path +
                               ": applying the changes: set a: the value at the path is not a string (a number or a "
                               "boolean), so tav will not replace it; edit the file by hand");
  // The file is made unparsable to check the parse error's wording.
  e.Write(path, "{");
  auto [res2, err2] = e.Run(path, "json", {Set({Node("a")}, "x")});
  EXPECT_EQ(err2.Message(), "editing " + path +
                                ": parsing: the file is not valid JSON: expected an object key at line 1; fix it and "
                                "run again");
}

TEST(EngineTest, Preview) {
  // `Preview` works on the given path and format without touching the disk and returns the new
  // content.
  auto out = Preview("/h/.gem/credentials", "yaml", {Set({Node(":tavrin_api_key")}, "k")});
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(*out, ":tavrin_api_key: k\n");
  EXPECT_EQ(Preview("/p", "nope", kSetToken).error().Message(), "previewing /p: no driver for format \"nope\"");
  // An empty mutation list is refused rather than previewed as unchanged.
  EXPECT_EQ(Preview("/p", "npmrc", {}).error().Message(), "previewing /p: no mutations to apply");
  EXPECT_EQ(Preview("/p", "npmrc", {Append({Node("k")}, "v")}).error().Message(),
            "previewing /p: applying the changes: append k: .npmrc has no lists to append to");
}

// A driver's reading of its own output may reuse what the applied document
// knows; it must behave as a fresh reading, and fall back to one for other
// bytes.
TEST(EngineTest, ReadingTheOutputAgreesWithAFreshReading) {
  // Each row has a format, its input, the mutations applied and `broken` bytes, each of which must
  // fail to parse.
  struct Row {
    Format format;
    std::string input;
    std::vector<Mutation> muts;
    std::string broken;
  };
  // Most formats have one row that changes the value and one that sets it to what it already is.
  // The XML rows add a leading byte-order mark and an empty input, and the later TOML and YAML
  // rows start from empty input with an append.
  const std::vector<Row> rows = {
      {"json", "{\"a\": {\"b\": \"1\"}}\n", {Set({Node("a"), Node("b")}, "2")}, "{"},
      {"json", "{\"a\": {\"b\": \"1\"}}\n", {Set({Node("a"), Node("b")}, "1")}, "{"},
      {"xml", "\xEF\xBB\xBF<s>\n  <a>1</a>\n</s>\n", {Set({Node("s"), Node("a")}, "2")}, "<s>"},
      {"xml", "<s>\n  <a>1</a>\n</s>\n", {Set({Node("s"), Node("a")}, "1")}, "\xFF\xFE<"},
      {"xml", "", {Set({Node("s"), Node("a")}, "1")}, "<s><a></s>"},
      {"toml", "[a]\nb = \"1\"\n", {Set({Node("a"), Node("b")}, "2"), Remove({Node("a"), Node("c")})}, "a = "},
      {"toml", "[a]\nb = \"1\"\n", {Set({Node("a"), Node("b")}, "1")}, "[a]\nb = 1\nb = 2\n"},
      {"toml", "", {Append({Node("a"), Node("l")}, "x")}, "a.b = 1\na = 2\n"},
      {"yaml", "a:\n  b: '1'\n", {Set({Node("a"), Node("b")}, "2")}, "a: ["},
      {"yaml", "a:\n  b: '1'\n", {Set({Node("a"), Node("b")}, "1")}, "a: 1\rb: 2\n"},
      {"yaml", "", {Append({Node("a"), Node("l")}, "x")}, "a: 1\n---\nb: 2\n"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.format + ": " + r.input);
    const Driver& d = *Drivers().at(r.format);
    // Parses and applies with `EXPECT` rather than `ASSERT`, because the lambda must return a
    // value.
    auto apply = [&](std::string_view text) {
      auto doc = d.Parse(text);
      EXPECT_TRUE(doc.ok());
      auto applied = d.Apply(*doc, r.muts);
      EXPECT_TRUE(applied.ok());
      return *applied;
    };
    auto applied = apply(r.input);
    std::string out = *d.Serialize(*applied);
    // The applied document is paired with the very bytes it serialised to, so the driver may reuse
    // what it already knows.
    auto reused = d.ParseSerialized(applied, out);
    ASSERT_TRUE(reused.ok()) << reused.error().Message();
    // The reused document must still serialise to exactly those bytes.
    EXPECT_TRUE(*d.SerializesTo(**reused, out));
    auto fresh = d.Parse(out);
    ASSERT_TRUE(fresh.ok());
    // The same mutations applied to the reused and the fresh reading must give the same bytes.
    auto again_reused = d.Apply(*reused, r.muts);
    auto again_fresh = d.Apply(*fresh, r.muts);
    ASSERT_TRUE(again_reused.ok() && again_fresh.ok());
    EXPECT_EQ(*d.Serialize(**again_reused), *d.Serialize(**again_fresh));
    // Bytes the document was not made into are read afresh, errors included.
    auto other = d.ParseSerialized(apply(r.input), r.broken);
    auto want = d.Parse(r.broken);
    ASSERT_FALSE(want.ok());
    ASSERT_FALSE(other.ok());
    EXPECT_EQ(other.error().Message(), want.error().Message());
  }
}

}  // namespace
}  // namespace tav::mergefile
