/*
 * Applier::Apply checks the path, format, mutations and context, then resolves symbolic links
 * through Resolve and reads the old bytes. Render computes the new bytes, and the change is shown
 * as a diff or as the whole new content. Confirm asks unless told not to. Write then re-checks the
 * file with CheckUnchanged, keeps the old bytes with Backup, and renames a temporary file over the
 * target. All file access goes through the FileSystem member and all time through the clock
 * function, so tests can substitute both. The free Apply supplies the operating system's files,
 * the system clock and Drivers(), and Preview runs Render over empty input.
 */
#include "mergefile/engine.h"

#include "base/format.h"
#include "base/path.h"
#include "base/strings.h"
#include "errs/errs.h"
#include "mergefile/diff.h"
#include "selector/selector.h"

namespace tav::mergefile {

namespace {

// Passed to ReadLine as the longest answer accepted.
constexpr std::size_t kMaxAnswer = 64;

void Say(const Streams& s, const std::string& msg) {
  // With no ErrOut the message is dropped; write failures are ignored.
  if (s.ErrOut) (void)s.ErrOut->Write(msg);
}

std::string Redacted(const Streams& s, std::string_view text) { return s.Redact ? s.Redact(text) : std::string(text); }

// Asks before the write: true when the answer agrees. The answer is one
// line of at most 64 bytes; the end of input, a failed read and a longer
// line are no. selector::ErrCancelled when ctx ends first.
base::Result<bool> Confirm(const base::Context& ctx, const Streams& s, const std::string& target) {
  // The question ends without a line feed, so the answer is typed on the same line.
  Say(s, base::Sprintf("Write these changes to %s? [y/N] ", target));
  // No input stream counts as no.
  if (!s.In) return false;
  auto line = selector::ReadLine(ctx, s.In, kMaxAnswer);
  if (!line.ok()) {
    // Only cancellation is passed on; every other read failure counts as no.
    if (!base::Is(line.error(), selector::ErrCancelled)) return false;
    // The cursor is still after the question.
    Say(s, "\n");
    return line.error();
  }
  return selector::IsYes(*line);
}

// The first failure closes the file; otherwise Close's result.
base::Error WriteAndClose(File& f, std::string_view data) {
  // The mode is set to 0600 before any data goes in, whatever mode the file was created with.
  base::Error err = f.Chmod(0600);
  if (!err) {
    auto n = f.Write(data);
    if (!n.ok()) err = n.error();
  }
  if (!err) err = f.Sync();
  // Close still runs on failure, but its result is dropped so the first error is reported.
  if (err) {
    (void)f.Close();
    return err;
  }
  return f.Close();
}

std::string BackupTime(const base::Time& t) {
  base::Time::Civil c = t.UTC();
  // Fixed-width, zero-padded UTC fields, such as YYYYMMDDTHHMMSSZ, so backup names sort in time
  // order.
  return base::Sprintf("%04d%02d%02dT%02d%02d%02dZ", c.year, c.month, c.day, c.hour, c.minute, c.second);
}

}  // namespace

Streams StreamsFrom(const std::shared_ptr<iostreams::IOStreams>& ios) {
  Streams s;
  s.In = ios->In;
  s.Out = ios->Out;
  s.ErrOut = ios->ErrOut;
  // The lambda holds its own reference to ios, so the redactor stays usable as long as any copy of
  // the Streams.
  s.Redact = [ios](std::string_view text) { return ios->Redact(text); };
  // Sampled once, at this call.
  s.CanPrompt = ios->CanPrompt();
  return s;
}

base::Result<std::string> Render(const Driver& driver, std::string_view old_bytes,
                                 const std::vector<Mutation>& mutations) {
  // At most the old and the new text, one document and the new bytes are
  // alive at a time: each is dropped as soon as it is no longer needed. The
  // applied document goes to the driver's reading of its own output, which
  // may reuse what the document knows of that text.
  std::string out;
  std::shared_ptr<Document> applied_doc;
  {
    auto doc = driver.Parse(old_bytes);
    if (!doc.ok()) return base::Errorf("parsing: %w", doc.error());
    // A file the driver cannot round-trip byte for byte is refused before any change is applied.
    auto same = driver.SerializesTo(**doc, old_bytes);
    if (!same.ok()) return base::Errorf("serialising: %w", same.error());
    if (!*same) {
      return base::Errorf(
          "the file cannot be reproduced unchanged by the editor, so tav will not edit it; edit it by hand");
    }
    // The parsed document is handed over, since Apply may change it in place.
    auto applied = driver.Apply(std::move(*doc), mutations);
    if (!applied.ok()) return base::Errorf("applying the changes: %w", applied.error());
    auto serialized = driver.Serialize(**applied);
    if (!serialized.ok()) return base::Errorf("serialising: %w", serialized.error());
    out = std::move(*serialized);
    // Leaving this block frees the old parse and the intermediate results before the second pass.
    applied_doc = std::move(*applied);
  }
  auto again = driver.ParseSerialized(std::move(applied_doc), out);
  if (!again.ok()) return base::Errorf("parsing the result: %w", again.error());
  // Applying the same mutations to the reparsed output must leave the bytes unchanged.
  // SerializesTo checks this, possibly without building a copy.
  auto twice = driver.Apply(std::move(*again), mutations);
  if (!twice.ok()) return base::Errorf("applying the changes again: %w", twice.error());
  auto unchanged = driver.SerializesTo(**twice, out);
  if (!unchanged.ok()) return base::Errorf("serialising: %w", unchanged.error());
  if (!*unchanged) {
    return base::Errorf("internal error: the change is not idempotent, so nothing was written; please report this");
  }
  return out;
}

base::Result<std::string> Preview(const std::string& path, const Format& format,
                                  const std::vector<Mutation>& mutations) {
  auto it = Drivers().find(format);
  if (it == Drivers().end()) return base::Errorf("previewing %s: no driver for format %q", path, format);
  if (base::Error err = ValidateMutations(mutations)) return base::Errorf("previewing %s: %w", path, err);
  // Drivers must accept empty input, so this computes what the mutations make of a new file.
  auto out = Render(*it->second, "", mutations);
  if (!out.ok()) return base::Errorf("previewing %s: %w", path, out.error());
  return out;
}

std::pair<Result, base::Error> Apply(const base::Context& ctx, const Streams& streams, bool dry_run, bool print,
                                     bool yes, const std::string& path, const Format& format,
                                     const std::vector<Mutation>& mutations) {
  // The clock is read only when a backup name is made.
  Applier a(
      NewOSFileSystem(), [] { return base::Time::Now(); }, Drivers());
  return a.Apply(ctx, streams, dry_run, print, yes, path, format, mutations);
}

base::Error Applier::CheckParent(const std::string& path) const {
  std::string dir = base::DirName(path);
  auto info = fs_->Stat(dir);
  if (!info.ok()) {
    // A missing parent is accepted because Write creates it with MkdirAll. Only the immediate
    // parent is examined here.
    if (base::Is(info.error(), ErrNotExist)) return {};
    return base::Errorf("reading %s: %w", dir, info.error());
  }
  if (!info->IsDir) return base::Errorf("%s is not a directory; cannot create %s", dir, path);
  return {};
}

base::Result<Applier::Resolved> Applier::Resolve(const std::string& path) const {
  // Lstat sees the link itself rather than what it points to. A missing path means a new file with
  // exists false.
  auto info = fs_->Lstat(path);
  if (!info.ok()) {
    if (base::Is(info.error(), ErrNotExist)) {
      if (base::Error err = CheckParent(path)) return err;
      return Resolved{path, false};
    }
    return base::Errorf("reading %s: %w", path, info.error());
  }
  std::string target = path;
  FileInfo facts = *info;
  if (facts.IsSymlink) {
    auto resolved = fs_->EvalSymlinks(path);
    // A dangling link fails here instead of being treated as a new file.
    if (!resolved.ok()) {
      return base::Errorf("%s is a symlink that cannot be resolved (%w); fix or remove the link and run again", path,
                          resolved.error());
    }
    target = *resolved;
    auto st = fs_->Stat(target);
    if (!st.ok()) return base::Errorf("reading %s: %w", target, st.error());
    facts = *st;
  }
  if (!facts.IsRegular) return base::Errorf("%s is not a regular file; refusing to edit it", target);
  // Only the owner's write bit is consulted.
  if ((facts.Mode & 0200) == 0) {
    return base::Errorf("%s is read-only; make it writable (chmod u+w) to let tav edit it", target);
  }
  return Resolved{target, true};
}

base::Error Applier::CheckUnchanged(const std::string& target, bool exists, std::string_view old_bytes) const {
  if (exists) {
    // The whole file is read again and compared with the bytes the edit was based on.
    auto now = fs_->ReadFile(target);
    if (!now.ok()) return base::Errorf("reading %s: %w", target, now.error());
    if (*now != old_bytes) {
      return base::Errorf("%s changed while tav was editing it; nothing was written, run again", target);
    }
    return {};
  }
  auto info = fs_->Lstat(target);
  // For a new file, any successful Lstat, or any error other than not-exist, counts as the path
  // having appeared.
  if (info.ok() || !base::Is(info.error(), ErrNotExist)) {
    return base::Errorf("%s appeared while tav was editing it; nothing was written, run again", target);
  }
  return {};
}

base::Result<std::string> Applier::Backup(const std::string& target, std::string_view old_bytes) const {
  std::string base_name = target + ".tav-backup-" + BackupTime(clock_());
  // Tries the timestamped name, then -001 to -999, creating each exclusively. Only an
  // already-existing name moves on to the next; any other failure stops at once.
  for (int i = 0; i < 1000; ++i) {
    std::string name = i == 0 ? base_name : base::Sprintf("%s-%03d", base_name, i);
    auto f = fs_->CreateExclusive(name, 0600);
    if (!f.ok()) {
      if (base::Is(f.error(), ErrExist)) continue;
      return base::Errorf("backing up %s: %w", target, f.error());
    }
    if (base::Error err = WriteAndClose(**f, old_bytes)) {
      (void)fs_->Remove(name);
      return base::Errorf("backing up %s: %w", target, err);
    }
    return name;
  }
  return base::Errorf("backing up %s: too many backups named %s*; remove old ones", target, base_name);
}

std::pair<std::string, base::Error> Applier::Write(const std::string& target, bool exists, std::string_view old_bytes,
                                                   std::string_view new_bytes) const {
  // Steps run in order: re-check the file, back up an existing file or create the parent of a new
  // one, write a temporary file, then rename it over the target.
  if (base::Error err = CheckUnchanged(target, exists, old_bytes)) return {"", err};
  std::string dir = base::DirName(target);
  std::string backup;
  if (exists) {
    auto b = Backup(target, old_bytes);
    if (!b.ok()) return {"", b.error()};
    backup = *b;
    (void)fs_->SyncDir(dir);
  } else if (base::Error err = fs_->MkdirAll(dir, 0700)) {
    return {"", base::Errorf("creating %s: %w", dir, err)};
  }
  // The temporary file sits in the target's directory under a dot name, so Rename replaces the
  // target in one step within one directory.
  auto tmp = fs_->CreateTemp(dir, "." + base::BaseName(target) + ".tav-tmp-*");
  if (!tmp.ok()) return {backup, base::Errorf("writing %s: %w", target, tmp.error())};
  std::string tmp_name = (*tmp)->Name();
  base::Error err = WriteAndClose(**tmp, new_bytes);
  if (!err) err = fs_->Rename(tmp_name, target);
  if (err) {
    (void)fs_->Remove(tmp_name);
    // The backup name is returned even on failure, so the caller can point to the original
    // content.
    return {backup, base::Errorf("writing %s: %w", target, err)};
  }
  (void)fs_->SyncDir(dir);
  return {backup, {}};
}

std::pair<Result, base::Error> Applier::Apply(const base::Context& ctx, const Streams& streams, bool dry_run,
                                              bool print, bool yes, const std::string& path, const Format& format,
                                              const std::vector<Mutation>& mutations) const {
  Result res;
  res.Path = path;
  // Refuses empty and relative paths before any file is touched.
  if (path.empty() || path[0] != '/') return {res, base::Errorf("editing %s: the path must be absolute", path)};
  auto it = drivers_.find(format);
  if (it == drivers_.end()) return {res, base::Errorf("editing %s: no driver for format %q", path, format)};
  if (base::Error err = ValidateMutations(mutations)) return {res, base::Errorf("editing %s: %w", path, err)};
  // A context that has already ended stops the run before any file access.
  if (base::Error err = ctx.Err()) return {res, err};

  auto resolved = Resolve(path);
  if (!resolved.ok()) return {res, resolved.error()};
  const std::string& target = resolved->target;
  bool exists = resolved->exists;
  res.Target = target;

  // A new file starts from empty old bytes.
  std::string old_bytes;
  if (exists) {
    auto read = fs_->ReadFile(target);
    if (!read.ok()) return {res, base::Errorf("reading %s: %w", target, read.error())};
    old_bytes = std::move(*read);
  }
  auto rendered = Render(*it->second, old_bytes, mutations);
  if (!rendered.ok()) return {res, base::Errorf("editing %s: %w", target, rendered.error())};
  const std::string& new_bytes = *rendered;
  // With no change, nothing is shown or written, and Changed stays false.
  if (new_bytes == old_bytes) {
    Say(streams, base::Sprintf("%s is already up to date\n", target));
    return {res, {}};
  }
  res.Changed = true;
  if (target != path) Say(streams, base::Sprintf("%s is a symlink; editing its target %s\n", path, target));
  // In print mode, the redacted new content replaces the diff and nothing is written.
  if (print) {
    if (streams.Out) (void)streams.Out->Write(Redacted(streams, new_bytes));
    return {res, {}};
  }
  // A new file's diff uses /dev/null as the old label.
  std::string diff = UnifiedDiff(exists ? target : "/dev/null", target, old_bytes, new_bytes);
  if (streams.Out) (void)streams.Out->Write(Redacted(streams, diff));
  if (dry_run) return {res, {}};
  if (!yes) {
    // Without a terminal, or with input disabled, writing needs --yes, and this returns a usage
    // error.
    if (!streams.CanPrompt) {
      return {res, errs::Usagef("%s is required but prompting is disabled (--no-input or stdin is not a terminal); "
                                "pass %s",
                                "confirmation to write " + target, "--yes")};
    }
    auto agreed = Confirm(ctx, streams, target);
    if (!agreed.ok()) return {res, agreed.error()};
    // A refusal is not an error: Changed is true and Written stays false.
    if (!*agreed) {
      Say(streams, base::Sprintf("%s was not changed\n", target));
      return {res, {}};
    }
  }
  // The context is checked again, since it may have ended during the question.
  if (base::Error err = ctx.Err()) return {res, err};
  auto [backup, err] = Write(target, exists, old_bytes, new_bytes);
  if (err) {
    // The error mentions the backup only when one was made; the Result carries it too.
    if (backup.empty()) return {res, err};
    res.Backup = backup;
    return {res, base::Errorf("%w; the backup %s holds the original content", err, backup)};
  }
  res.Written = true;
  res.Backup = backup;
  Say(streams, base::Sprintf("Wrote %s\n", target));
  // New files have no backup. The restore hint shell-quotes both paths.
  if (!backup.empty()) {
    Say(streams, base::Sprintf("Backup: %s (restore it with: cp %s %s)\n", backup, base::ShellQuote(backup),
                               base::ShellQuote(target)));
  }
  return {res, {}};
}

}  // namespace tav::mergefile
